// The proof of the whole chain: the examples and a few dozen generated
// programs, built for both targets by quarngen, tasm and tlink, run in
// DOSBox (a DOS that no one here wrote) and print byte for byte what the
// interpreter prints for them, in the DOS program's forms: every number as
// 7 characters (right-aligned in 6 columns with its sign, then a blank)
// instead of the interpreter's 8 (two blanks, then 6 columns), and CR LF
// line ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/pl0gen/pl0gen.h"
#include "tests/support/dosbox.h"
#include "tests/support/dosform.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::dosform;
using testsupport::run;

// Generated programs, each built for both targets.
constexpr int generated = 36;

struct Program {
    std::string base;      // lower-case base name of the source in the work folder
    std::string origin;    // for messages
    std::string expected;  // DOS form of the interpreter's output
};

class DosBoxRun : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // Runs one stage in the work folder; false (with a failure) when it fails.
    bool stage(const std::vector<std::string>& argv, const std::string& origin) {
        const auto r = run(argv, dir.path(), "", 60);
        if (r.status == 0) return true;
        ADD_FAILURE() << origin << ": " << argv[0] << " " << argv[1] << " failed with status " << r.status << "\n" << r.err;
        return false;
    }

    // Interprets and builds one source for both targets: BASEd.exe (MS-DOS)
    // and BASEo.exe (OS/2 with our binding).
    bool build(Program& p) {
        if (!stage({"quarnlex", p.base}, p.origin) || !stage({"quarnsyn", p.base}, p.origin)) return false;
        const auto r = run({"quarnrun", p.base}, dir.path(), "", 60);
        if (r.status != 0) {
            ADD_FAILURE() << p.origin << ": quarnrun failed\n" << r.err;
            return false;
        }
        if (!dosform(r.out, p.expected)) {
            ADD_FAILURE() << p.origin << ": interpreter output has no DOS form:\n" << r.out;
            return false;
        }
        for (const char* target : {"d", "o"}) {
            const std::string name = p.base + target;
            testsupport::spit(dir.file(name + ".pl0"), testsupport::slurp(dir.file(p.base + ".pl0")));
            if (!stage({"quarnlex", name}, p.origin) || !stage({"quarnsyn", name}, p.origin)) return false;
            std::vector<std::string> gen{"quarngen", name, "-c"};
            if (std::string(target) == "o") gen.push_back("-2");
            if (!stage(gen, p.origin) || !stage({"tasm", name}, p.origin) || !stage({"tlink", name}, p.origin)) return false;
        }
        return true;
    }
};

TEST_F(DosBoxRun, ExamplesAndGeneratedProgramsPrintWhatTheInterpreterPrints) {
    const std::string dosbox = testsupport::onpath("dosbox");
    if (dosbox.empty()) GTEST_SKIP() << "DOSBox is not installed";
    for (const char* tool : {"quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " is not built";

    std::vector<Program> programs;
    // Examples that read no input and compile.
    std::vector<fs::path> examples;
    for (const auto& e : fs::directory_iterator(std::string(QUARN_SOURCE_DIR) + "/examples"))
        if (e.path().extension() == ".pl0") examples.push_back(e.path());
    std::sort(examples.begin(), examples.end());
    for (const fs::path& src : examples) {
        fs::path in = src, out = src;
        if (fs::exists(in.replace_extension(".in")) || !fs::exists(out.replace_extension(".out"))) continue;
        Program p{"e" + std::to_string(programs.size()), "examples/" + src.filename().string(), ""};
        testsupport::spit(dir.file(p.base + ".pl0"), testsupport::slurp(src.string()));
        programs.push_back(p);
    }
    ASSERT_FALSE(programs.empty()) << "no examples found";
    for (int seed = 1; seed <= generated; ++seed) {
        pl0gen::Options o;
        o.seed = static_cast<std::uint32_t>(seed);
        if (seed > generated * 2 / 3) {  // the last third: more procedures, nested deeper
            o.maxprocs = 8;
            o.maxnesting = 4;
            o.fuel = 80;
        }
        Program p{"g" + std::to_string(seed), "generated program, seed " + std::to_string(seed), ""};
        testsupport::spit(dir.file(p.base + ".pl0"), pl0gen::generate(o).source);
        programs.push_back(p);
    }

    std::vector<Program> built;
    for (Program& p : programs)
        if (build(p)) built.push_back(p);
    ASSERT_EQ(built.size(), programs.size());

    // One DOSBox start for everything: a batch file in the mounted folder,
    // each program's output redirected, ending with exit.
    std::vector<std::string> names;
    for (const Program& p : built)
        for (const char* target : {"D", "O"}) {
            std::string name = p.base + target;
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            names.push_back(name);
        }
    const auto r = testsupport::dosboxbatch(dosbox, dir.path(), names, 240);
    ASSERT_FALSE(r.timedout) << "DOSBox did not finish the batch";

    for (const Program& p : built)
        for (const char* target : {"D", "O"}) {
            std::string name = p.base + target;
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string outfile = dir.file(name + ".OUT");
            ASSERT_TRUE(testsupport::exists(outfile)) << name << ".OUT missing; DOSBox said:\n" << r.out << r.err;
            EXPECT_EQ(testsupport::slurp(outfile), p.expected)
                << p.origin << (std::string(target) == "D" ? " (MS-DOS)" : " (OS/2)");
        }
}

// Programs that read from a redirected file, one line per read there too,
// one that recurses too deep, and divisions by 0 and of -32768 by -1, for
// both targets: in DOSBox each runs under a launcher that sends its handle
// 2 to a file, and its output, its message and its errorlevel must be those
// of `quarn NAME -e`. DOSBox's own divide handler returns to the division,
// so a program that leaves one to the processor never ends here, and the
// batch's time limit fails the test.
TEST_F(DosBoxRun, ReadingRecursionAndDivisionEndAsUnderTheRunner) {
    const std::string dosbox = testsupport::onpath("dosbox");
    if (dosbox.empty()) GTEST_SKIP() << "DOSBox is not installed";
    for (const char* tool : {"quarn", "quarnlex", "quarnsyn", "quarngen", "tasm", "tlink", "dosrun"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " is not built";
    const std::string untilzero =
        "var a; begin read(a); while a # 0 do begin write(a); writeln; read(a) end end.\n";
    const std::string tworeads = "var a, b; begin read(a); read(b); write(a, b); writeln end.\n";
    const std::string quotients = "var a, b; begin read(a, b); write(a / b, a / b / 2); writeln; write(a) end.\n";
    const struct {
        std::string source, input;
        std::string err;  // what `quarn NAME -e` writes to standard error
    } cases[] = {
        {untilzero, "\n5\n  7\n+9\n-17\n", "End of input\r\n"},  // ends without its 0
        {untilzero, " 8\r\n10 \r\n\t \r\n-3 and more\r\n0\r\n", ""},
        {tworeads, "4\nabc\n", "Input is not a number\r\n"},
        {tworeads, "65536\n-32768", ""},  // wraps; the last line without its end
        // lines longer than the program's input buffer
        {untilzero, std::string(100, '0') + "5\n-" + std::string(100, '9') + " x\n7" + std::string(100, 'a') + "\n0\n", ""},
        {"var n; procedure p; begin n := n - 1; if n > 0 then call p end;\n"
         "begin write(1); writeln; n := 30000; call p; write(2) end.\n", "", "Stack overflow\r\n"},
        {"var a, b; begin a := 10; b := 0; write(1); writeln; write(a / b) end.\n", "", "Division by zero\r\n"},
        {quotients, "0\n0\n", "Division by zero\r\n"},
        {quotients, "-32768\n-1\n", ""},  // -32768, and the program goes on
        {"var x, y; begin x := -32767 - 1; y := 0 - 1; write(x / y); writeln; write(y / x) end.\n", "", ""},
        {quotients, "-7\n2\n", ""},
    };
    struct Expected {
        std::string name, out, err;
        int status;
    };
    std::vector<Expected> expected;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string input = "r" + std::to_string(i) + ".in";
        testsupport::spit(dir.file(input), cases[i].input);
        for (const char* target : {"d", "o"}) {
            const std::string name = "r" + std::to_string(i) + target;
            testsupport::spit(dir.file(name + ".pl0"), cases[i].source);
            std::vector<std::string> argv{"quarn", name};
            if (*target == 'o') argv.push_back("-2");
            const auto built = run(argv, dir.path(), "", 60);
            ASSERT_EQ(built.status, 0) << built.err;
            argv.push_back("-e");
            const auto r = run(argv, dir.path(), cases[i].input, 60);
            ASSERT_EQ(r.out.compare(0, built.out.size(), built.out), 0) << r.out;
            EXPECT_EQ(r.err, cases[i].err) << name;  // the runs under the runner end as meant
            std::string upper = name;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            expected.push_back({upper, r.out.substr(built.out.size()), r.err, r.status});
            // The launcher L<NAME> runs NAME.EXE with handle 2 in NAME.ERR.
            const std::string launcher = "l" + name;
            testsupport::spit(dir.file(launcher + ".asm"), testsupport::stderrlauncher(upper + ".EXE", upper + ".ERR"));
            if (!stage({"tasm", launcher}, launcher) || !stage({"tlink", launcher}, launcher)) return;
            lines.push_back("L" + upper + ".EXE < R" + std::to_string(i) + ".IN > " + upper + ".OUT");
            lines.push_back("IF ERRORLEVEL 1 ECHO 1 > " + upper + ".ST");
        }
    }
    const auto r = testsupport::dosboxlines(dosbox, dir.path(), lines, 240);
    ASSERT_FALSE(r.timedout) << "DOSBox did not finish the batch";
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(testsupport::exists(dir.file(e.name + ".OUT"))) << "DOSBox said:\n" << r.out << r.err;
        EXPECT_EQ(testsupport::slurp(dir.file(e.name + ".OUT")), e.out);
        EXPECT_EQ(testsupport::slurp(dir.file(e.name + ".ERR")), e.err);
        // DOSBox creates the file of the redirection whether the IF holds or
        // not; only the text says which.
        EXPECT_EQ(testsupport::slurp(dir.file(e.name + ".ST")), e.status == 1 ? "1\r\n" : "");
        EXPECT_TRUE(e.status == 0 || e.status == 1) << e.status;
    }
}

}  // namespace
