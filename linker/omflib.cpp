// omflib: object modules into one OMF library.
#include <iostream>

#include "common/failure.h"
#include "linker/linker.h"

int main(int argc, char** argv) {
    try {
        linker::runlibrarian(std::vector<std::string>(argv, argv + argc), std::cout);
        return 0;
    } catch (const common::Failure& f) {
        std::cout.flush();
        std::cerr << f.message;
        return 1;
    }
}
