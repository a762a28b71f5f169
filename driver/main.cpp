// quarn NAME [-i] [-e] [-2] [-q] [-k]: compiles NAME.pl0 and interprets it,
// or translates it into a DOS program and on request runs that.
#include <iostream>

#include "common/programdir.h"
#include "common/toolmain.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, driver::program, [](const std::vector<std::string>& args) {
        // The stages are looked for first beside quarn itself.
        return driver::quarn(args, common::programdir(), std::cerr);
    });
}
