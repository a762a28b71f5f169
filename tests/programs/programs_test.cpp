// The program cases, one runner over every root that holds them: the
// bundled examples (examples/NAME.pl0), the end-to-end table here
// (FEATURE/NAME.pl0), each beside NAME.out and NAME.in (if any), and the
// programs others wrote, with outputs confirmed outside the project, in the
// corpus folder (ours/NAME.pl0, expected/NAME.out and .in; a .wide file says
// the numbers need 32-bit cells, so no DOS form), read where they lie:
// QUARN_CORPUS, else the folder beside the checkout; without it there are
// no corpus cases.
//
// Each case runs as a user runs it: `quarn NAME -i` in a fresh folder, with
// NAME.in as standard input, must print the banners and NAME.out byte for
// byte, end with status 0 and leave only NAME.pl0 behind. Its code also runs
// in-process on every engine of the interpreter: the JIT must behave as the
// reference engine (in proven mode in what can be seen, in exact mode to the
// last cell), and the programs that read a procedure variable before
// writing it must run in exact mode. Where NAME.out has a DOS form (its
// numbers fit 16 bits), `quarn NAME -e` builds the program for MS-DOS and,
// with -2, for OS/2, runs it and must print that form, leaving NAME.exe and
// NAME.map beside the source and nothing else; the executable then runs
// in-process on every engine of the DOS runner (the translating engine, the
// interpreter core, Unicorn), and the DOS half of the OS/2 program too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/failure.h"
#include "dosrun/dosrun.h"
#include "interpreter/interpreter.h"
#include "tests/interpreter/harness.h"
#include "tests/support/dosform.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using testsupport::slurp;

namespace {

struct Case {
    std::string name;  // for the test's name, unique within its root
    fs::path source, input, expected;
    bool wide = false;  // no DOS form, whatever the numbers printed
};

bool bysource(const Case& a, const Case& b) { return a.source < b.source; }

Case beside(const fs::path& root, const fs::path& source) {
    fs::path in = source, out = source;
    return {fs::relative(source, root).replace_extension().string(), source, in.replace_extension(".in"),
            out.replace_extension(".out")};
}

// Every FEATURE/NAME.pl0 of the table.
std::vector<Case> findtable() {
    std::vector<Case> found;
    for (const auto& e : fs::recursive_directory_iterator(PROGRAMS_DIR))
        if (e.path().extension() == ".pl0") found.push_back(beside(PROGRAMS_DIR, e.path()));
    std::sort(found.begin(), found.end(), bysource);
    return found;
}

// The examples with an output; those with an error listing instead are the
// driver's (tests/driver/examples_test.cpp).
std::vector<Case> findexamples() {
    const fs::path root = QUARN_SOURCE_DIR "/examples";
    std::vector<Case> found;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().extension() == ".pl0" && fs::exists(fs::path(e.path()).replace_extension(".out")))
            found.push_back(beside(root, e.path()));
    std::sort(found.begin(), found.end(), bysource);
    return found;
}

std::vector<Case> findcorpus() {
    const char* given = std::getenv("QUARN_CORPUS");
    const fs::path root = given && *given ? given : CORPUS_DIR;
    std::vector<Case> found;
    std::error_code ec;
    if (!fs::is_directory(root / "ours", ec)) return found;
    for (const auto& e : fs::directory_iterator(root / "ours"))
        if (e.path().extension() == ".pl0") {
            const fs::path stem = root / "expected" / e.path().stem();
            found.push_back({e.path().stem().string(), e.path(), fs::path(stem).concat(".in"),
                             fs::path(stem).concat(".out"), fs::exists(fs::path(stem).concat(".wide"), ec)});
        }
    std::sort(found.begin(), found.end(), bysource);
    return found;
}

// The programs that read a variable of a procedure before writing it, so
// that what they print depends on the cells earlier frames left behind: the
// two of the corpus and one of the table.
const std::set<std::string> readsunwritten = {"dun_example4", "pet_nesting", "scope/read_before_write"};

const std::string banners = "PL/0-Compiler: Scanner\nPL/0-Compiler: Parser\n";

std::set<std::string> left(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The code the parser wrote on the reference engine, the fast engine and the
// JIT with and without proven mode.
void interpreterengines(const Case& c, const std::string& codefile, const std::string& input) {
    using interpreter::Engine;
    const auto code = interptest::load(slurp(codefile));
    const interptest::Outcome ref = interptest::run(code, input, Engine::reference);
    EXPECT_TRUE(ref == interptest::run(code, input, Engine::fast)) << "fast engine";
    const interptest::Outcome jit = interptest::run(code, input, Engine::jit);
    const interptest::Outcome exact = interptest::run(code, input, Engine::jit, interpreter::unlimited, 4096, true);
    EXPECT_TRUE(interptest::agrees(ref, jit)) << "JIT: " << jit.out << jit.error;
    EXPECT_TRUE(ref == exact) << "JIT, exact mode: " << exact.out << exact.error;
    EXPECT_EQ(exact.mode, interpreter::Mode::exact);
    if (readsunwritten.count(c.name)) {
        EXPECT_EQ(jit.mode, interpreter::Mode::exact);
        EXPECT_TRUE(ref == jit) << "the JIT must keep every cell";
    }
}

// Standard input and output of a program run in-process.
class Memory final : public dosrun::Host {
public:
    explicit Memory(std::string input) : in(std::move(input)) {}
    std::size_t input(char* buf, std::size_t n) override {
        n = std::min(n, in.size() - pos);
        std::copy_n(in.data() + pos, n, buf);
        pos += n;
        return n;
    }
    void output(int handle, const char* data, std::size_t n) override { (handle == 2 ? err : out).append(data, n); }
    void flush() override {}
    bool console() const override { return false; }
    bool writefailed() const override { return false; }
    std::string in, out, err;
    std::size_t pos = 0;
};

// The executable on every engine of the DOS runner; `doshalf` runs the DOS
// half of a bound program.
void dosengines(const std::string& exe, const std::string& input, const std::string& want, bool doshalf) {
    const std::vector<std::uint8_t> image(exe.begin(), exe.end());
    const char* names[3] = {"the translating engine", "the interpreter core", "Unicorn"};
    for (int e = 0; e < 3; ++e) {
        SCOPED_TRACE(names[e]);
        Memory host(input);
        dosrun::Options o;
        o.interpret = e == 1;
        o.unicorn = e == 2;
        o.doshalf = doshalf;
        o.budget = 200'000'000;
        try {
            const dosrun::Result r = dosrun::run("prog.exe", image, {}, o, host);
            EXPECT_EQ(r.status, 0);
        } catch (const common::Failure& f) {
            ADD_FAILURE() << f.message;
        }
        EXPECT_EQ(host.out, want);
        EXPECT_EQ(host.err, "");
    }
}

class Program : public testing::TestWithParam<Case> {};

TEST_P(Program, Runs) {
    const Case& c = GetParam();
    for (const char* tool : {"quarn", "quarnlex", "quarnsyn", "quarnrun"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " not built";
    const std::string name = c.source.stem().string();
    const std::string input = slurp(c.input.string());
    const std::string expected = slurp(c.expected.string());
    testsupport::TempDir work;
    testsupport::spit(work.file(name + ".pl0"), slurp(c.source.string()));
    {
        const auto r = testsupport::run({"quarn", name, "-i"}, work.path(), input);
        ASSERT_FALSE(r.timedout);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, banners + expected);
        EXPECT_EQ(left(work.path()), std::set<std::string>{name + ".pl0"});
    }
    for (const char* stage : {"quarnlex", "quarnsyn"}) {
        const auto r = testsupport::run({stage, name}, work.path());
        ASSERT_EQ(r.status, 0) << stage << ": " << r.err;
    }
    interpreterengines(c, work.file(name + ".cod"), input);
    std::string dos;
    if (c.wide || !testsupport::dosform(expected, dos)) return;
    for (const char* tool : {"quarngen", "tasm", "tlink", "dosrun"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " not built";
    for (const bool os2 : {false, true}) {
        SCOPED_TRACE(os2 ? "OS/2" : "MS-DOS");
        testsupport::TempDir built;
        testsupport::spit(built.file(name + ".pl0"), slurp(c.source.string()));
        std::vector<std::string> argv{"quarn", name, "-e", "-q"};
        if (os2) argv.push_back("-2");
        const auto e = testsupport::run(argv, built.path(), input);
        ASSERT_FALSE(e.timedout);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.err, "");
        EXPECT_EQ(e.out, dos);
        EXPECT_EQ(left(built.path()), (std::set<std::string>{name + ".pl0", name + ".exe", name + ".map"}));
        const std::string exe = slurp(built.file(name + ".exe"));
        dosengines(exe, input, dos, false);
        if (os2) {
            SCOPED_TRACE("the DOS half");
            dosengines(exe, input, dos, true);
        }
    }
}

std::string testname(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Examples, Program, testing::ValuesIn(findexamples()), testname);
INSTANTIATE_TEST_SUITE_P(Table, Program, testing::ValuesIn(findtable()), testname);
INSTANTIATE_TEST_SUITE_P(Corpus, Program, testing::ValuesIn(findcorpus()), testname);

}  // namespace
