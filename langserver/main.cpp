// quarnls: the language server, speaking the protocol over standard input
// and output until the editor says "exit" or closes the input.
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "common/failure.h"
#include "common/text.h"
#include "common/toolmain.h"
#include "langserver/server.h"

namespace {

constexpr char about[] =
    "Usage: quarnls [--stdio]\n"
    "The PL/0 language server for editors: reads the protocol's messages on\n"
    "standard input and answers on standard output. It shows the scanner's\n"
    "and the parser's errors where they stand, names' declarations, uses and\n"
    "kinds, completes names and keywords, renames names and lays programs out.\n";
constexpr char options[] = "  --stdio    talk over standard input and output (the only way; accepted for clients that pass it)\n";
constexpr char files[] = "  none       the documents come from the editor\n";

const common::ProgramInfo program = {"quarnls", about, options, files, common::languagepage};

}  // namespace

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, program, [](const std::vector<std::string>& args) {
        for (std::size_t i = 1; i < args.size(); ++i)
            if (args[i] != "--stdio") throw common::Failure("quarnls: unknown option " + common::printable(args[i]) + "\n");
        // Output goes through the C++ stream only, so it need not stay in step with C's stdio.
        std::ios::sync_with_stdio(false);
        langserver::Server server(std::cout);
        std::string chunk(1 << 16, '\0');
        while (!server.finished()) {
            // read returns as soon as some bytes are there; waiting for a full buffer would leave
            // a short request unanswered. A chunk may hold part of a message or several, which
            // receive sorts out.
            const ssize_t got = ::read(0, chunk.data(), chunk.size());
            // A signal interrupted the wait; nothing was read and nothing is lost.
            if (got < 0 && errno == EINTR) continue;
            // Zero means the editor closed the input, a negative count that reading failed; both
            // end the loop.
            if (got <= 0) break;
            server.receive(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
            // A stream's error state persists, so one look per chunk catches a failure in any
            // answer to it.
            if (!std::cout) throw common::Failure("quarnls: cannot write to standard output\n");
        }
        return server.finished() ? server.status() : 0;
    });
}
