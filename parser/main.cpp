// quarnsyn NAME: parses NAME.tok with its listing NAME.lst into the error
// listing NAME.err, the symbol table listing NAME.stb and the code NAME.cod.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/failure.h"
#include "parser/parser.h"

int main(int argc, char** argv) {
    int status = 0;
    try {
        status = parser::quarnsyn(std::vector<std::string>(argv, argv + argc), std::cout);
    } catch (const common::Failure& f) {
        std::cout.flush();
        std::cerr << f.message;
        status = 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "quarnsyn: " << e.what() << "\n";
        status = 1;
    }
    std::cout.flush();
    std::cerr.flush();
    return status;
}
