// omflib: object modules into one OMF library.
#include <iostream>

#include "common/toolmain.h"
#include "linker/linker.h"

namespace {

// Adjacent literals join into one string, so each line must carry its own newline.
constexpr const char* about =
    "Usage: omflib LIBRARY MODULE.obj|NAME=MODULE.ORDINAL...\n"
    "Packs OMF object modules into one library with a dictionary of their\n"
    "public names, as tlink searches it; NAME=MODULE.ORDINAL (or\n"
    "NAME=MODULE.ENTRY) adds a module that imports NAME from MODULE.\n";
constexpr const char* files =
    "  MODULE.obj  the object modules, read\n"
    "  LIBRARY     the library, written only after all modules were read\n";

}  // namespace

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, {"omflib", about, "", files, ""}, [](const std::vector<std::string>& args) {
        linker::runlibrarian(args, std::cout);
        // Reached whenever runlibrarian returns at all; any result it gives is dropped here, so a
        // failure has to leave the lambda as an exception for toolmain to see it.
        return 0;
    });
}
