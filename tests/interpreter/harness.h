// In-process runs of the machine for the interpreter tests: a code file's
// text or instructions in, everything observable out.
#pragma once
#include <string>
#include <vector>

#include "common/failure.h"
#include "interpreter/interpreter.h"

namespace interptest {

struct Outcome {
    std::string out;    // standard output
    std::string error;  // the failure's line, "" when none
    interpreter::Status status = interpreter::Status::running;
    std::vector<std::int32_t> stack;
    std::int32_t base = 0, sptr = 0, pc = 0, jumpswitch = 0;
    std::uint64_t budget = 0;

    bool operator==(const Outcome&) const = default;
};

// `chunk` bounds each read of the input, so refills happen mid-number.
inline Outcome run(const std::vector<pcode::Instruction>& code, const std::string& input,
                   interpreter::Engine engine, std::uint64_t budget = interpreter::unlimited,
                   std::size_t chunk = 4096) {
    Outcome o;
    std::size_t pos = 0;
    interpreter::Io io;
    io.write = [&](std::string_view s) { o.out.append(s); };
    io.read = [&](char* buf, std::size_t n) {
        const std::size_t got = std::min({n, chunk, input.size() - pos});
        input.copy(buf, got, pos);
        pos += got;
        return got;
    };
    interpreter::Machine m(code, io);
    try {
        o.status = m.run(engine, budget);
    } catch (const common::Failure& f) {
        o.error = f.message;
    }
    o.stack = m.stack;
    o.base = m.base;
    o.sptr = m.sptr;
    o.pc = m.pc;
    o.jumpswitch = m.jumpswitch;
    o.budget = m.budget;
    return o;
}

inline std::vector<pcode::Instruction> load(const std::string& text) {
    return pcode::readcode(text, pcode::interpcapacity).code;
}

}  // namespace interptest
