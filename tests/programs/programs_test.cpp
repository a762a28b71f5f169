// The end-to-end table: every FEATURE/NAME.pl0 here is scanned, parsed and
// interpreted in a fresh folder, with NAME.in (if any) as standard input;
// standard output must be NAME.out byte for byte and every stage must end
// with status 0. Where NAME.out has a DOS form (its numbers fit 16 bits),
// the program built for MS-DOS and for OS/2 must print that form too.
// The programs others wrote, with outputs confirmed outside the project,
// run the same way from the corpus folder (ours/NAME.pl0, expected/NAME.out
// and .in; a .wide file says the numbers need 32-bit cells, so no DOS form),
// read where they lie: QUARN_CORPUS, else the folder beside the checkout.
// Without it there are no corpus cases.
// Each program's code also runs in-process on every engine: the JIT must
// behave as the reference engine (in proven mode in what can be seen, in
// exact mode to the last cell), and the programs that read a procedure
// variable before writing it must run in exact mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "interpreter/interpreter.h"
#include "tests/interpreter/harness.h"
#include "tests/support/dosform.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using testsupport::slurp;

namespace {

struct Case {
    std::string name;  // for the test's name
    fs::path source, input, expected;
    bool wide = false;  // no DOS form, whatever the numbers printed
};

bool bysource(const Case& a, const Case& b) { return a.source < b.source; }

std::vector<Case> findprograms() {
    std::vector<Case> found;
    for (const auto& e : fs::recursive_directory_iterator(PROGRAMS_DIR))
        if (e.path().extension() == ".pl0") {
            fs::path in = e.path(), out = e.path();
            found.push_back({fs::relative(e.path(), PROGRAMS_DIR).replace_extension().string(), e.path(),
                             in.replace_extension(".in"), out.replace_extension(".out")});
        }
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

// The code the parser wrote on the reference engine, the fast engine and the
// JIT with and without proven mode.
void engines(const Case& c, const std::string& codefile, const std::string& input) {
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

class Program : public testing::TestWithParam<Case> {};

TEST_P(Program, Runs) {
    const Case& c = GetParam();
    if (!testsupport::exists(testsupport::bindir() + "/quarnrun")) GTEST_SKIP() << "quarnrun not built";
    testsupport::TempDir work;
    testsupport::spit(work.file("prog.pl0"), slurp(c.source.string()));
    for (const char* stage : {"quarnlex", "quarnsyn"}) {
        const auto r = testsupport::run({stage, "prog"}, work.path());
        ASSERT_EQ(r.status, 0) << stage << ": " << r.err;
        ASSERT_EQ(r.err, "") << stage;
    }
    const std::string input = slurp(c.input.string());
    const auto r = testsupport::run({"quarnrun", "prog"}, work.path(), input);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string expected = slurp(c.expected.string());
    EXPECT_EQ(r.out, expected);
    engines(c, work.file("prog.cod"), input);
    std::string dos;
    if (c.wide || !testsupport::dosform(expected, dos)) return;
    for (const char* tool : {"quarn", "quarngen", "tasm", "tlink", "dosrun"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " not built";
    for (const bool os2 : {false, true}) {
        std::vector<std::string> argv{"quarn", "prog", "-e", "-q"};
        if (os2) argv.push_back("-2");
        const auto e = testsupport::run(argv, work.path(), input);
        const char* target = os2 ? "OS/2" : "MS-DOS";
        ASSERT_FALSE(e.timedout) << target;
        EXPECT_EQ(e.status, 0) << target << ": " << e.err;
        EXPECT_EQ(e.err, "") << target;
        EXPECT_EQ(e.out, dos) << target;
    }
}

std::string testname(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, Program, testing::ValuesIn(findprograms()), testname);
INSTANTIATE_TEST_SUITE_P(Corpus, Program, testing::ValuesIn(findcorpus()), testname);

}  // namespace
