// The WebAssembly translation of a program pcode::prove accepts: a function
// per block, values in the function's locals, CAL a call and RET a return.
#pragma once
#include <cstdint>
#include <vector>

#include "pcode/pcode.h"
#include "pcode/prove.h"

namespace interpreter::wasmproven {

// What the translation reads and leaves in the program's memory.
struct alignas(8) Exchange {
    std::uint64_t steps;  // instructions the run may still execute
    std::int32_t at;      // the instruction a stop, a fault or a failed helper names
    std::int32_t fault;   // the Fault that ended the run
    std::int32_t value;   // the number INP read
    std::int32_t unused;
};

// How the run ended; the module's entry returns it.
enum End : std::int32_t {
    ended = 0,    // the main block returned
    stopped = 1,  // no instruction left in the budget at `at`
    faulted = 2,  // `fault` at `at`
    thrown = 3,   // the output or input helper failed at `at`
};

// The module imports env.memory and env.io, the helper for INP, PRN, PRS
// and PRL: (the operation, the value PRN writes, the instruction) -> 0 when
// it went well (INP leaves its number in the exchange's `value`).

// The module for `code`, proved by `proof`; its stack cells at address
// `cells`, the exchange at `exchange`. Empty where the translation does not
// take the program (the exact translation runs it then).
std::vector<std::uint8_t> module(const std::vector<pcode::Instruction>& code, const pcode::Proof& proof,
                                 std::uint32_t cells, std::uint32_t exchange);

}  // namespace interpreter::wasmproven
