// quarn NAME [-i] [-e] [-2]: compiles NAME.pl0 and interprets it, or
// translates it into a DOS program and on request runs that.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "driver/driver.h"

int main(int argc, char** argv) {
    try {
        return driver::quarn(std::vector<std::string>(argv, argv + argc), driver::selfdir(), std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "quarn: " << e.what() << "\n";
        return 1;
    }
}
