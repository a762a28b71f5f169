// tlink: NAME.obj into the DOS program NAME.exe.
#include <iostream>

#include "common/toolmain.h"
#include "linker/linker.h"

namespace {

// Hands the usage texts and a callback to common::toolmain; the callback runs the link and sends
// its progress line to standard output.
constexpr const char* about =
    "Usage: tlink NAME\n"
    "Links the object module NAME.obj into the MS-DOS program NAME.exe.\n"
    "NAME may carry one of the toolchain's extensions: prog.obj means prog.\n";
constexpr const char* files =
    "  NAME.obj   the object module, read\n"
    "  NAME.exe   the program, written only after a complete link\n"
    "  NAME.map   its segments, groups and public names, written with it\n"
    "  os2.lib    in ../lib/quarn beside the program, for OS/2 programs\n"
    "  os2dos.lib there too: DosWrite, DosRead and DosExit for the DOS half of\n"
    "             a bound program\n"
    "  LIB.lib    a library the object names, beside NAME.obj or there\n";

}  // namespace

int main(int argc, char** argv) {
    // The callback returns 0 whenever linker::run comes back, so a failed link must leave it as an
    // exception, the common::Failure that linker.h declares.
    return common::toolmain(argc, argv, {"tlink", about, "", files, ""}, [](const std::vector<std::string>& args) {
        linker::run(args, std::cout);
        return 0;
    });
}
