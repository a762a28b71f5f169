// The generated programs compute what the interpreter computes: a few
// hundred random programs (with reads and strings, values within 16 bits)
// go through `quarn NAME -i` and through `quarn NAME -e` for both targets
// (for OS/2 the bound file's OS/2 half, and its DOS half besides), and the
// outputs must agree once the interpreter's forms are mapped to the DOS
// program's: "  %6d" becomes "%6d " and "\n" CR LF. Some of the executables
// also run on every engine in-process, compared whole. (The examples, the
// table and the corpus are the cases of tests/programs/programs_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>

#include "common/failure.h"
#include "tests/dosrun/fixture.h"
#include "tests/pl0gen/pl0gen.h"
#include "tests/support/dosform.h"
#include "tests/support/process.h"

namespace {

using testsupport::dosform;

constexpr int shards = 6;
constexpr int pershard = 50;      // generated programs in each shard
constexpr int enginesevery = 10;  // every n-th program also runs on Unicorn

TEST(DosForm, MapsNumbersAndLineEnds) {
    struct Case {
        const char* interp;
        const char* dos;
    };
    const Case cases[] = {
        {"       0\n", "     0 \r\n"},
        {"x=      42      -5\n", "x=    42     -5 \r\n"},
        {"  -32768   32767", "-32768  32767 "},
        {"\n\n", "\r\n\r\n"},
        {"no numbers\n", "no numbers\r\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(dosform(c.interp, out)) << c.interp;
        EXPECT_EQ(out, c.dos);
    }
    std::string out;
    EXPECT_FALSE(dosform("   40000", out));  // beyond 16 bits: the DOS program wraps
    EXPECT_FALSE(dosform("  1234567", out));  // wider than the field
    EXPECT_FALSE(dosform("x1", out));
}

struct Source {
    std::string origin, text, input;
};

class ProgramDifferential : public ::testing::TestWithParam<int> {
protected:
    testsupport::TempDir dir;
    std::string buildprefix[2];  // what `quarn prog` prints while building, per target

    static std::vector<std::string> argv(bool os2, const char* mode) {
        std::vector<std::string> a{"quarn", "prog"};
        if (os2) a.push_back("-2");
        if (*mode) a.push_back(mode);
        return a;
    }

    void SetUp() override {
        for (const char* tool : {"quarn", "quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink"})
            if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " is not built";
        testsupport::spit(dir.file("prog.pl0"), "begin end.\n");
        for (int t = 0; t < 2; ++t) {
            auto r = testsupport::run(argv(t == 1, ""), dir.path());
            ASSERT_EQ(r.status, 0) << r.err;
            buildprefix[t] = r.out;
        }
    }

    // Runs one source every way; adds a failure for each disagreement.
    void check(const Source& s, bool engines) {
        testsupport::spit(dir.file("prog.pl0"), s.text);
        auto interp = testsupport::run(argv(false, "-i"), dir.path(), s.input);
        ASSERT_EQ(interp.status, 0) << s.origin << "\n" << interp.err;
        const std::string banners = "PL/0-Compiler: Scanner\nPL/0-Compiler: Parser\n";
        ASSERT_EQ(interp.out.substr(0, banners.size()), banners) << s.origin;
        std::string expected;
        if (!dosform(interp.out.substr(banners.size()), expected)) {
            std::printf("%s: not compared, its values leave 16 bits\n", s.origin.c_str());
            return;
        }
        for (int t = 0; t < 2; ++t) {
            const char* target = t ? " (OS/2)" : " (MS-DOS)";
            auto run = testsupport::run(argv(t == 1, "-e"), dir.path(), s.input);
            ASSERT_EQ(run.out.substr(0, buildprefix[t].size()), buildprefix[t]) << s.origin << target << run.err;
            EXPECT_EQ(run.out.substr(buildprefix[t].size()), expected) << s.origin << target << "\n" << s.text;
            EXPECT_EQ(run.err, "") << s.origin << target;
            std::string exe = testsupport::slurp(dir.file("prog.exe"));
            if (t == 1) {
                // `-e` ran the OS/2 half; the DOS half prints the same.
                dosruntest::MemoryHost host(s.input);
                dosrun::Options o;
                o.doshalf = true;
                o.budget = 200'000'000;
                try {
                    dosrun::run("prog.exe", {exe.begin(), exe.end()}, {}, o, host);
                } catch (const common::Failure& f) {
                    ADD_FAILURE() << s.origin << " (DOS half of the OS/2 program): " << f.message;
                }
                EXPECT_EQ(host.out, expected) << s.origin << " (DOS half of the OS/2 program)\n" << s.text;
            }
            if (!engines) continue;
            // The same executable on every engine, compared whole.
            const char* engines[3] = {"the translating engine", "Unicorn", "the interpreter core"};
            std::string outs[3];
            for (int u = 0; u < 3; ++u) {
                dosruntest::MemoryHost host(s.input);
                dosrun::Options o;
                o.unicorn = u == 1;
                o.interpret = u == 2;
                o.budget = 200'000'000;
                try {
                    dosrun::run("prog.exe", {exe.begin(), exe.end()}, {}, o, host);
                } catch (const common::Failure& f) {
                    ADD_FAILURE() << s.origin << target << " on " << engines[u] << ": " << f.message;
                }
                outs[u] = host.out;
                EXPECT_EQ(outs[u], outs[0]) << s.origin << target << ": " << engines[u] << " and " << engines[0] << " differ";
            }
        }
    }
};

TEST_P(ProgramDifferential, InterpreterAndBothTargetsAgree) {
    const int shard = GetParam();
    std::vector<Source> sources;
    for (int i = 0; i < pershard; ++i) {
        pl0gen::Options o;
        o.seed = std::uint32_t(1000 + shard * pershard + i);
        o.withread = i % 2 == 0;
        pl0gen::Program p = pl0gen::generate(o);
        sources.push_back({"generated program, seed " + std::to_string(o.seed) + (o.withread ? " (reads)" : ""),
                           p.source, p.input});
    }
    for (std::size_t i = 0; i < sources.size(); ++i) check(sources[i], i % enginesevery == 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, ProgramDifferential, ::testing::Range(0, shards));

// Reading, the end of the input, input that is no number and recursion too
// deep, through `quarn -i` and `quarn -e` on both targets. Where a run fails
// both paths end with status 1 and the same message after the same output;
// the interpreter names the instruction, the DOS program ends the line with
// CR LF.
namespace failures {

const char* tworeads = "var a, b; begin read(a); read(b); write(a, b); writeln end.\n";
const char* untilzero =
    "var a; begin read(a); while a # 0 do begin write(a); writeln; read(a) end end.\n";
const char* quotients = "var a, b; begin read(a, b); write(a / b, a / b / 2); writeln; write(a) end.\n";
const char* recursion =  // N calls of a procedure without variables
    "var n; procedure p; begin n := n - 1; if n > 0 then call p end;\n"
    "begin write(1); writeln; n := N; call p; write(2); writeln end.\n";

std::string deep(int calls) {
    std::string s = recursion;
    s.replace(s.find("N;"), 1, std::to_string(calls));
    return s;
}

struct Case {
    std::string source;
    std::string input;
    std::string error;  // the message without its line end; "" for a run that ends well
};

struct Paths {
    testsupport::RunResult interp, dos[2];
};

Paths runall(const testsupport::TempDir& dir, const Case& c) {
    testsupport::spit(dir.file("prog.pl0"), c.source);
    Paths p;
    p.interp = testsupport::run({"quarn", "prog", "-i"}, dir.path(), c.input);
    p.dos[0] = testsupport::run({"quarn", "prog", "-e"}, dir.path(), c.input);
    p.dos[1] = testsupport::run({"quarn", "prog", "-2", "-e"}, dir.path(), c.input);
    return p;
}

// What the program printed, after the stages' banners.
std::string printed(const std::string& out) {
    std::string::size_type at = 0;
    for (const char* banner : {"PL/0-Compiler: Scanner\n", "PL/0-Compiler: Parser\n",
                               "PL/0-Compiler: Code generator for 80x86 assembler"}) {
        if (out.compare(at, std::strlen(banner), banner) != 0) return out.substr(at);
        at = out.find('\n', at) + 1;
    }
    for (const char* tool : {"tasm: ", "tlink: "})
        if (out.compare(at, std::strlen(tool), tool) == 0) at = out.find('\n', at) + 1;
    return out.substr(at);
}

bool needed() {
    for (const char* tool : {"quarn", "quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink", "dosrun"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) return false;
    return true;
}

TEST(ProgramFailures, BothPathsEndAlikeWithTheSameMessage) {
    if (!needed()) GTEST_SKIP() << "not every program of the path is built";
    const Case cases[] = {
        {tworeads, "\n5\n7\n", ""},              // an empty line first
        {tworeads, " 8\n10 \n", ""},              // blanks around the numbers
        {tworeads, "+9\n-17\n", ""},
        {tworeads, "\t \n   \n5\r\n\r\n7\r\n", ""},  // lines of blanks and tabs, CR LF
        {tworeads, "5\n7", ""},                   // the last line without its line end
        // lines longer than the program's input buffer: leading zeros, then
        // a number whose line goes on in blanks and text
        {tworeads, std::string(100, '0') + "5\n-" + std::string(90, '0') + "7\n", ""},
        {tworeads, "6" + std::string(200, ' ') + "\n8 " + std::string(100, 'x') + "\n", ""},
        {tworeads, "5\n", "End of input"},
        {tworeads, "", "End of input"},
        {tworeads, "5\n \t\n", "End of input"},
        {tworeads, "abc\n5\n", "Input is not a number"},
        {tworeads, "5\n- 3\n", "Input is not a number"},
        {tworeads, "5\n+\n", "Input is not a number"},
        {untilzero, "3\n4\n0\n", ""},
        {untilzero, "3\n4\n", "End of input"},   // the end marker never comes
        {untilzero, "3\nx\n", "Input is not a number"},
        {deep(40), "", ""},
        {deep(30000), "", "Stack overflow"},
        {"var a, b; begin a := 10; b := 0; write(1); writeln; write(a / b) end.\n", "", "Division by zero"},
        {quotients, "0\n0\n", "Division by zero"},
        {quotients, "-32768\n0\n", "Division by zero"},
        {quotients, "-7\n2\n", ""},  // truncated toward zero
        {quotients, "-32767\n-1\n", ""},
        {quotients, "32767\n1\n", ""},
        {quotients, "-32768\n2\n", ""},
        {quotients, "5\n-32768\n", ""},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + "input: " + testing::PrintToString(c.input));
        const Paths p = runall(dir, c);
        const int status = c.error.empty() ? 0 : 1;
        EXPECT_EQ(p.interp.status, status) << p.interp.err;
        if (c.error.empty()) {
            EXPECT_EQ(p.interp.err, "");
        } else {
            EXPECT_EQ(p.interp.err.rfind(c.error + " at instruction ", 0), 0u) << p.interp.err;
        }
        std::string expected;
        ASSERT_TRUE(dosform(printed(p.interp.out), expected)) << p.interp.out;
        for (int t = 0; t < 2; ++t) {
            const char* target = t ? "OS/2" : "MS-DOS";
            EXPECT_EQ(p.dos[t].status, status) << target;
            EXPECT_EQ(p.dos[t].err, c.error.empty() ? "" : c.error + "\r\n") << target;
            EXPECT_EQ(printed(p.dos[t].out), expected) << target;
        }
    }
}

// Where the paths differ by design: the interpreter reads numbers as "%d"
// does, across and within lines, and computes with 32-bit cells on a stack
// of 10000 cells; the DOS program takes one number from each line, ignores
// the rest of the line, wraps at 16 bits (-32768 / -1 is 32768 in 32 bits,
// -32768 in 16) and has 10240 bytes of stack.
TEST(ProgramFailures, DifferencesByDesign) {
    if (!needed()) GTEST_SKIP() << "not every program of the path is built";
    struct Difference {
        Case c;
        std::string interp;    // the interpreter's output
        std::string interperr; // its message without " at instruction N"
        std::string dos;       // the DOS program's output on both targets
        std::string doserr;
    };
    const Difference cases[] = {
        {{tworeads, "12 34\n56\n", ""}, "      12      34\n", "", "    12     56 \r\n", ""},
        {{tworeads, "7abc\n8\n", ""}, "", "Input is not a number", "     7      8 \r\n", ""},
        {{tworeads, "65536\n-65537\n", ""}, "   65536  -65537\n", "", "     0     -1 \r\n", ""},
        // the rest of a long line is dropped; a long number wraps at 16 bits
        // (only its last 16 digits count) and is clamped at 32
        {{tworeads, "7" + std::string(100, 'a') + "\n8\n", ""}, "", "Input is not a number", "     7      8 \r\n", ""},
        {{tworeads, "12345678901234567890\n-" + std::string(100, '9') + "\n", ""},
         "  2147483647  -2147483648\n", "", "  2770      1 \r\n", ""},
        {{deep(2000), "", ""}, "       1\n       2\n", "", "     1 \r\n", "Stack overflow"},
        {{quotients, "-32768\n-1\n", ""}, "   32768   16384\n  -32768", "", "-32768 -16384 \r\n-32768 ", ""},
        {{"var x, y; begin x := -32767 - 1; y := 0 - 1; write(x / y); writeln; write(y / x) end.\n", "", ""},
         "   32768\n       0", "", "-32768 \r\n     0 ", ""},
    };
    testsupport::TempDir dir;
    for (const Difference& d : cases) {
        SCOPED_TRACE(d.c.source + "input: " + testing::PrintToString(d.c.input));
        const Paths p = runall(dir, d.c);
        EXPECT_EQ(printed(p.interp.out), d.interp);
        EXPECT_EQ(p.interp.status, d.interperr.empty() ? 0 : 1);
        EXPECT_EQ(p.interp.err.rfind(d.interperr, 0), 0u) << p.interp.err;
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(printed(p.dos[t].out), d.dos) << t;
            EXPECT_EQ(p.dos[t].err, d.doserr.empty() ? "" : d.doserr + "\r\n") << t;
            EXPECT_EQ(p.dos[t].status, d.doserr.empty() ? 0 : 1) << t;
        }
    }
}

// A program that writes without end stops when its output cannot be
// written, on a full device (a failure, status 1) or into a pipe whose
// reader has gone (quietly, as SIGPIPE ends a program: 141 to the shell):
// through quarnrun, and through dosrun for both targets, where the program
// itself must notice (or it would write until the instruction budget is spent).
TEST(ProgramFailures, OutputThatCannotBeWrittenEndsTheRun) {
    if (!needed()) GTEST_SKIP() << "not every program of the path is built";
    if (!testsupport::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    testsupport::TempDir dir;
    testsupport::spit(dir.file("prog.pl0"), "begin while 1 = 1 do begin write('x', 1); writeln end end.\n");
    const std::string bin = testsupport::bindir();
    for (const char* target : {"", "-2", "interp"}) {
        std::string runner;
        std::string message;
        if (std::string(target) == "interp") {
            for (const char* stage : {"quarnlex", "quarnsyn"}) ASSERT_EQ(testsupport::run({stage, "prog"}, dir.path()).status, 0);
            runner = bin + "/quarnrun prog";
            message = "Cannot write to standard output\n";
        } else {
            std::vector<std::string> build{"quarn", "prog"};
            if (*target) build.push_back(target);
            ASSERT_EQ(testsupport::run(build, dir.path()).status, 0);
            runner = bin + "/dosrun prog.exe";
            message = "dosrun: prog.exe: cannot write to standard output\n";
        }
        for (const char* into : {"> /dev/full", "| true"}) {
            SCOPED_TRACE(runner + " " + into);
            testsupport::spit(dir.file("st"), "");
            const std::string line = std::string(into)[0] == '>' ? runner + " > /dev/full 2>err; echo $? > st"
                                                                   : "(" + runner + " 2>err; echo $? > st) | true";
            const auto r = testsupport::run({"/bin/sh", "-c", line}, dir.path(), "", 120);
            ASSERT_FALSE(r.timedout);
            const bool full = std::string(into)[0] == '>';
            EXPECT_EQ(testsupport::slurp(dir.file("st")), full ? "1\n" : "141\n");
            EXPECT_EQ(testsupport::slurp(dir.file("err")), full ? message : "");
        }
    }
}

}  // namespace failures

}  // namespace
