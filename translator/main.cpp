// quarngen NAME [-c] [-2]: the translator program.
#include <iostream>

#include "common/toolmain.h"
#include "translator/translator.h"

namespace {

constexpr const char* about =
    "Usage: quarngen NAME [-c] [-2]\n"
    "Translates the P-code NAME.cod into 16-bit 80x86 assembler source for\n"
    "MS-DOS or OS/2 1.x.\n"
    "NAME may carry one of the toolchain's extensions: prog.cod means prog.\n";
// run looks for these from args[2] on, after NAME, in either order.
constexpr const char* options =
    "  -c         a comment line with the P-code before each instruction's text\n"
    "  -2         for OS/2 1.x (DosRead, DosWrite, DosExit) instead of MS-DOS\n";
// When the P-code is refused, NAME.asm still receives the text made up to then, which is empty if
// checkcode refused it.
constexpr const char* files =
    "  NAME.cod   the P-code from quarnsyn, read (at most 999 instructions)\n"
    "  NAME.asm   the assembler source for tasm, written\n";

}  // namespace

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, {"quarngen", about, options, files, common::languagepage}, [](const std::vector<std::string>& args) {
        // run returns 0 once the .asm file is stored; its failures leave here as common::Failure.
        return translator::run(args, std::cout);
    });
}
