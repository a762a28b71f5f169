// Random PL/0 programs for cross-checks between the interpreter and the
// translated DOS programs. Every program terminates (loops count a private
// counter, every procedure entry spends from a global fuel and a per-procedure
// depth budget), reads no variable before it is set, divides only by nonzero
// literals or constants, and keeps every intermediate value within 16 bits,
// so the 32-bit interpreter and the 16-bit program print the same.
#pragma once
#include <cstdint>
#include <string>

namespace pl0gen {

struct Options {
    std::uint32_t seed = 1;
    int maxprocs = 5;       // procedures in the whole program
    int maxnesting = 3;     // levels of procedure declarations inside procedures
    int maxdepth = 3;       // active calls of one procedure at a time
    int fuel = 60;          // procedure entries in the whole run
    int maxloop = 4;        // iterations of one while loop
    bool withread = false;  // emit read statements, fed from Program::input
};

struct Program {
    std::string source;  // the PL/0 text, ending in "." and a line end
    std::string input;   // one number a line; enough for every read the run makes
};

// The same options always give the same program, on every platform.
Program generate(const Options& options);

}  // namespace pl0gen
