// tasm NAME: assembles NAME.asm into the OMF-86 object module NAME.obj.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "assembler/assembler.h"
#include "common/failure.h"

int main(int argc, char** argv) {
    int status = 0;
    try {
        assembler::run(std::vector<std::string>(argv, argv + argc), std::cout);
    } catch (const common::Failure& f) {
        std::cerr << f.message;
        status = 1;
    } catch (const std::exception& e) {
        std::cerr << "tasm: " << e.what() << "\n";
        status = 1;
    }
    std::cout.flush();
    return status;
}
