// quarnrun: loads NAME.cod and runs it on the P-code machine, with the
// program's standard input and output as the machine's. It runs the
// translated code where there is a JIT, the fast engine elsewhere.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "common/basename.h"
#include "common/failure.h"
#include "common/textfile.h"
#include "interpreter/interpreter.h"

namespace {

// Output that cannot be written (a full disk, a reader gone) ends the run
// as a failure rather than passing for success.
void writeall(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw common::Failure("Cannot write to standard output\n");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a vanished reader shows as a write error
    try {
        if (argc < 2) throw common::Failure(std::string("Usage: ") + (argc > 0 ? argv[0] : "quarnrun") + " pcode\n");
        const std::string name = common::stagebase(argv[1]) + ".cod";
        const auto text = common::readfile(name);
        if (!text) throw common::Failure("Cannot open intermed. code file " + name + "\n");
        const auto loaded = pcode::readcode(*text, pcode::interpcapacity);

        interpreter::Io io;
        io.write = [](std::string_view bytes) { writeall(STDOUT_FILENO, bytes); };
        io.read = [](char* buf, std::size_t n) -> std::size_t {
            const ssize_t got = ::read(STDIN_FILENO, buf, n);
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        };
        io.linebuffered = isatty(STDOUT_FILENO) != 0;
        interpreter::Machine machine(loaded.code, std::move(io));
        machine.run(interpreter::Engine::jit);
        return 0;
    } catch (const common::Failure& f) {
        std::fwrite(f.message.data(), 1, f.message.size(), stderr);
        return 1;
    }
}
