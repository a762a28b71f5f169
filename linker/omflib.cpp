// omflib: object modules into one OMF library.
#include <iostream>

#include "common/toolmain.h"
#include "linker/linker.h"

namespace {

constexpr const char* about =
    "Usage: omflib LIBRARY MODULE...\n"
    "Packs OMF object modules into one library with a dictionary of their\n"
    "public names, as tlink searches it.\n";
constexpr const char* files =
    "  MODULE...  the object modules, read\n"
    "  LIBRARY    the library, written only after all modules were read\n";

}  // namespace

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, {"omflib", about, "", files, ""}, [](const std::vector<std::string>& args) {
        linker::runlibrarian(args, std::cout);
        return 0;
    });
}
