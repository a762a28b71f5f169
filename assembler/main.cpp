// tasm NAME: assembles NAME.asm into the OMF-86 object module NAME.obj.
#include <iostream>

#include "assembler/assembler.h"
#include "common/toolmain.h"

namespace {

// Passes the command line and these usage texts to common::toolmain, whose callback gives the
// arguments to assembler::run with standard output as its stream.
constexpr const char* about =
    "Usage: tasm NAME\n"
    "Assembles the 16-bit 80x86 source NAME.asm into an OMF-86 object module.\n"
    "NAME may carry one of the toolchain's extensions: prog.asm means prog.\n";
constexpr const char* files =
    "  NAME.asm   the assembler source, read\n"
    "  NAME.obj   the object module, written only after a complete assembly\n"
    "  os2.inc    in ../lib/quarn beside the program, for \"include os2.inc\"\n";

}  // namespace

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, {"tasm", about, "", files, ""}, [](const std::vector<std::string>& args) {
        assembler::run(args, std::cout);
        // Reached only when run returns normally; an exception passes through the callback to
        // toolmain instead.
        return 0;
    });
}
