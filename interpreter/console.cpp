#include "interpreter/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/failure.h"
#include "common/textfile.h"
#include "common/text.h"

namespace interpreter {
namespace {

void writeall(int fd, std::string_view bytes, const char* what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw common::Failure(std::string("Cannot write to ") + what + "\n");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The terminal, opened apart from the program's standard streams.
class Terminal {
public:
    Terminal() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC)) {
        if (fd_ < 0)
            throw common::Failure("Cannot open the terminal for debugger commands: give them with -x FILE\n");
    }
    ~Terminal() { ::close(fd_); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void say(std::string_view text) const { writeall(fd_, text, "the terminal"); }
    // One line typed, without its line end; nothing at the end of input.
    std::optional<std::string> line() const {
        std::string typed;
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (typed.empty()) return std::nullopt;
                return typed;
            }
            if (c == '\n') return typed;
            typed += c;
        }
    }

private:
    int fd_;
};

// Ctrl-C stops the program's run, not the session: while the terminal
// gives commands, SIGINT is held back and looked for between instructions.
// (A handler would need a flag outside any object; a held signal does not.)
class Interrupts {
public:
    Interrupts() {
        sigemptyset(&only_);
        sigaddset(&only_, SIGINT);
        sigprocmask(SIG_BLOCK, &only_, &saved_);
    }
    ~Interrupts() {
        clear();
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // Whether Ctrl-C was pressed since last asked; takes it.
    bool taken() const {
        sigset_t pending;
        if (sigpending(&pending) != 0 || !sigismember(&pending, SIGINT)) return false;
        clear();
        return true;
    }
    // Forgets one pressed at the prompt, which stops nothing.
    void clear() const {
        const timespec none{};
        while (sigtimedwait(&only_, nullptr, &none) > 0) {
        }
    }

private:
    sigset_t only_{};
    sigset_t saved_{};
};

}  // namespace

void console(Debugger& debugger, const std::string& script, std::string_view notice) {
    if (!script.empty()) {
        const auto text = common::readfile(script);
        if (!text) throw common::Failure("Cannot open command file " + common::printable(script) + "\n");
        writeall(STDERR_FILENO, notice, "standard error");
        std::string_view rest = *text;
        while (!rest.empty() && !debugger.quit()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // The command as typed, so the answers read as a session; shown
            // printable, as it may hold any byte (a CRLF file's CR is no part
            // of the command).
            const std::string_view typed = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
            std::string said = "(pl0) " + common::printable(typed) + "\n";
            said += debugger.execute(line);
            writeall(STDERR_FILENO, said, "standard error");
        }
        return;
    }
    const Terminal terminal;
    const Interrupts interrupts;
    debugger.interrupted = [&interrupts] { return interrupts.taken(); };
    terminal.say(notice);
    while (!debugger.quit()) {
        terminal.say("(pl0) ");
        const auto line = terminal.line();
        if (!line) {
            terminal.say("\n");
            break;
        }
        interrupts.clear();
        terminal.say(debugger.execute(*line, true));
    }
    // After the session Ctrl-C ends the run as it ends any other.
    debugger.interrupted = nullptr;
}

}  // namespace interpreter
