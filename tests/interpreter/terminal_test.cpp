// The debugger on a real terminal: quarnrun -d under a pseudo-terminal,
// commands typed at its prompt, the program's read answered on the same
// terminal in the middle of the session, and Ctrl-C stopping an endless
// run without ending the session, also under quarn.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "parser/parser.h"
#include "scanner/scanner.h"
#include "tests/support/process.h"

namespace {

// Runs one program as the child of a pseudo-terminal while the test holds the master end. Whatever
// the child shows gathers in seen_, and from_ marks how far expect has matched, so expectations
// must be written in the order the output appears.
class Pty {
public:
    Pty(const std::string& dir, const std::vector<std::string>& argv) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            // execv takes the end of the argument list from this null pointer.
            args.push_back(nullptr);
            execv((testsupport::bindir() + "/" + argv[0]).c_str(), args.data());
            // Reached only when execv fails. _exit ends the forked copy at once, without running
            // the test program's exit handlers a second time.
            _exit(127);
        }
    }
    ~Pty() {
        // A child that status() has already collected must not be signalled, because its number
        // may by then belong to another process.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool started() const { return pid_ > 0; }
    void type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // Reads until `text` has been shown; false after ten seconds without it.
    bool expect(const std::string& text) {
        // The deadline is fixed once, so output that trickles in cannot stretch the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Searching from from_ keeps an earlier prompt from satisfying a later expectation.
            // The whole unmatched tail is searched each time, so text split over two reads is
            // still found.
            const std::size_t at = seen_.find(text, from_);
            if (at != std::string::npos) {
                from_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the time left then decides.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            // Linux reports a terminal whose other side has closed as a read error, so an error
            // and an end of file both end the wait.
            if (n <= 0) return seen_.find(text, from_) != std::string::npos;
            seen_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Blocks until the child ends, so call it only after telling the program to quit. It gives -1
    // for a child ended by a signal.
    int status() {
        int st = 0;
        waitpid(pid_, &st, 0);
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    const std::string& seen() const { return seen_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string seen_;
    std::size_t from_ = 0;
};

TEST(DebuggerOnATerminal, TypedCommandsAndTheProgramsInputShareTheTerminal) {
    testsupport::TempDir dir;
    const std::string source = "var a, b;\nbegin\n  read(a);\n  b := a * 2;\n  write(b);\n  writeln\nend.\n";
    const auto scanned = scanner::scantext(source, "p.pl0");
    const auto parsed = parser::parsetext(scanned.tokens, scanned.listing);
    ASSERT_EQ(parsed.failure, "");
    testsupport::spit(dir.file("p.cod"), parsed.code);
    testsupport::spit(dir.file("p.pcl"), parsed.codelisting);

    Pty t(dir.path(), {"quarnrun", "p", "-d"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect("(pl0) ")) << t.seen();
    t.type("b 5\n");
    ASSERT_TRUE(t.expect("Breakpoint 1 at instruction")) << t.seen();
    ASSERT_TRUE(t.expect("(pl0) ")) << t.seen();
    t.type("run\n");
    // The program waits for its read, on this terminal.
    t.type("21\n");
    ASSERT_TRUE(t.expect("Breakpoint 1, main at line 5")) << t.seen();
    ASSERT_TRUE(t.expect("(pl0) ")) << t.seen();
    t.type("print a\n");
    ASSERT_TRUE(t.expect("a = 21")) << t.seen();
    t.type("print b\n");
    ASSERT_TRUE(t.expect("b = 42")) << t.seen();
    t.type("n\n");
    ASSERT_TRUE(t.expect("6\t  writeln")) << t.seen();
    // An empty line repeats the last command.
    t.type("\n");
    ASSERT_TRUE(t.expect("7\tend.")) << t.seen();
    t.type("c\n");
    ASSERT_TRUE(t.expect("The program ended normally.")) << t.seen();
    t.type("quit\n");
    EXPECT_EQ(t.status(), 0) << t.seen();
    // The padding matters: the debugger's own "b = 42" has a single space before the number and
    // cannot match.
    EXPECT_NE(t.seen().find("      42"), std::string::npos) << t.seen();
}

TEST(DebuggerOnATerminal, CtrlCStopsTheRunAndTheSessionGoesOn) {
    // The condition 0 = 0 always holds, so only an interrupt can bring the prompt back.
    const std::string source = "var x;\nbegin\n  x := 0;\n  while 0 = 0 do\n    x := x + 1\nend.\n";
    const auto scanned = scanner::scantext(source, "loop.pl0");
    const auto parsed = parser::parsetext(scanned.tokens, scanned.listing);
    ASSERT_EQ(parsed.failure, "");
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"quarnrun", "loop", "-d"},
                                                 std::vector<std::string>{"quarn", "loop", "-i", "-q", "-d"}}) {
        SCOPED_TRACE(argv[0]);
        testsupport::TempDir dir;
        testsupport::spit(dir.file("loop.pl0"), source);
        testsupport::spit(dir.file("loop.cod"), parsed.code);
        testsupport::spit(dir.file("loop.pcl"), parsed.codelisting);
        Pty t(dir.path(), argv);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.expect("(pl0) ")) << t.seen();
        t.type("continue\n");
        // Gives the program time to be running before the interrupt is typed.
        usleep(300 * 1000);
        // Byte 3 is the terminal's usual interrupt character: the terminal itself turns it into
        // SIGINT for the foreground processes, as a real key press would.
        t.type("\x03");
        ASSERT_TRUE(t.expect("Program received SIGINT.")) << t.seen();
        // The stop can fall on different lines of the loop, so neither the line number nor the
        // value of x is checked.
        ASSERT_TRUE(t.expect("main at line ")) << t.seen();
        ASSERT_TRUE(t.expect("(pl0) ")) << t.seen();
        t.type("print x\n");
        ASSERT_TRUE(t.expect("x = ")) << t.seen();
        ASSERT_TRUE(t.expect("(pl0) ")) << t.seen();
        t.type("quit\n");
        EXPECT_EQ(t.status(), 0) << t.seen();
    }
}

}  // namespace
