// quarnsyn NAME [-l]: parses NAME.tok with its listing NAME.lst into the
// error listing NAME.err, the symbol table listing NAME.stb and the code
// NAME.cod, with -l also the code listing NAME.pcl.
#include <iostream>

#include "common/toolmain.h"
#include "parser/parser.h"

namespace {

constexpr const char* about =
    "Usage: quarnsyn NAME [-l]\n"
    "Parses the tokens of NAME.tok, stops at the first error, and after a\n"
    "complete parse writes the P-code NAME.cod.\n"
    "NAME may carry one of the toolchain's extensions: prog.tok means prog.\n";
constexpr const char* options =
    "  -l         also the code listing NAME.pcl, after a complete parse\n";
constexpr const char* files =
    "  NAME.tok   the tokens from quarnlex, read\n"
    "  NAME.lst   the listing from quarnlex, read, removed after a complete parse\n"
    "  NAME.err   the listing up to the error and its message, written\n"
    "  NAME.stb   the symbol table of every block, written\n"
    "  NAME.cod   the P-code, one instruction a line, written after a complete parse\n"
    "  NAME.pcl   with -l: each source line with the code compiled from it and\n"
    "             the names of each block, written after a complete parse\n";

}  // namespace

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, {"quarnsyn", about, options, files, common::languagepage}, [](const std::vector<std::string>& args) {
        return parser::quarnsyn(args, std::cout);
    });
}
