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
    interpreter::Mode mode = interpreter::Mode::exact;  // what Engine::jit ran in

    bool operator==(const Outcome&) const = default;
};

// Whether `o` behaves as the reference engine's `ref`: everything alike in
// exact mode; in proven mode what can be seen, the output, the message and
// the status, and after a normal end the registers too, but not the stack
// memory, which proven mode does not keep.
inline bool agrees(const Outcome& ref, const Outcome& o) {
    if (o.mode == interpreter::Mode::exact) return ref == o;
    const bool ended = o.status == interpreter::Status::ended && o.error.empty();
    return ref.out == o.out && ref.error == o.error && ref.status == o.status &&
           (!ended || (ref.base == o.base && ref.sptr == o.sptr && ref.pc == o.pc && ref.jumpswitch == o.jumpswitch));
}

// Output appended to `out`, input taken from `input` at `pos`; `chunk`
// bounds each read, so refills happen mid-number.
inline interpreter::Io io(std::string& out, const std::string& input, std::size_t& pos, std::size_t chunk = 4096) {
    interpreter::Io result;
    result.write = [&out](std::string_view s) { out.append(s); };
    result.read = [&input, &pos, chunk](char* buf, std::size_t n) {
        const std::size_t got = std::min({n, chunk, input.size() - pos});
        input.copy(buf, got, pos);
        pos += got;
        return got;
    };
    return result;
}

// The machine's state after a run, into `o`.
inline void keepstate(Outcome& o, const interpreter::Machine& m) {
    o.stack = m.stack;
    o.base = m.base;
    o.sptr = m.sptr;
    o.pc = m.pc;
    o.jumpswitch = m.jumpswitch;
    o.budget = m.budget;
    o.mode = m.ran;
}

inline Outcome run(const std::vector<pcode::Instruction>& code, const std::string& input,
                   interpreter::Engine engine, std::uint64_t budget = interpreter::unlimited,
                   std::size_t chunk = 4096, bool exact = false) {
    Outcome o;
    std::size_t pos = 0;
    interpreter::Machine m(code, io(o.out, input, pos, chunk));
    m.exact = exact;
    try {
        o.status = m.run(engine, budget);
    } catch (const common::Failure& f) {
        o.error = f.message;
    }
    keepstate(o, m);
    return o;
}

inline std::vector<pcode::Instruction> load(const std::string& text) {
    return pcode::readcode(text, pcode::interpcapacity).code;
}

}  // namespace interptest
