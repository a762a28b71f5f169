// quarngen NAME [-c] [-2]: the translator program.
#include <iostream>

#include "common/failure.h"
#include "translator/translator.h"

int main(int argc, char** argv) {
    try {
        return translator::run(std::vector<std::string>(argv, argv + argc), std::cout);
    } catch (const common::Failure& f) {
        std::cout.flush();
        std::cerr << f.message;
        return 1;
    }
}
