// quarnlex NAME: scans NAME.pl0 into the listing NAME.lst and the token file
// NAME.tok.
#include <iostream>

#include "common/toolmain.h"
#include "scanner/scanner.h"

namespace {

constexpr const char* about =
    "Usage: quarnlex NAME\n"
    "Scans the PL/0 source NAME.pl0 into a numbered listing and a token file.\n"
    "NAME may carry one of the toolchain's extensions: prog.pl0 means prog.\n";
constexpr const char* files =
    "  NAME.pl0   the source, read\n"
    "  NAME.lst   the source with a line number before each line, written\n"
    "  NAME.tok   one token a line, -1 for each line end, written\n";

}  // namespace

int main(int argc, char** argv) {
    // Unsynchronised and buffered: a garbage source can produce millions of
    // messages, and both streams are flushed before the program ends.
    std::ios::sync_with_stdio(false);
    std::cerr.unsetf(std::ios::unitbuf);
    return common::toolmain(argc, argv, {"quarnlex", about, "", files, common::languagepage}, [](const std::vector<std::string>& args) {
        return scanner::quarnlex(args, std::cout, std::cerr);
    });
}
