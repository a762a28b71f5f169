// The machine's state, its input and output, and the reference engine: the
// fetch-execute cycle written as plainly as it reads, one switch over `op`,
// every cell access checked. The fast engine defers to it for every case
// out of the ordinary, so this file alone decides what any program does.
#include "interpreter/interpreter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/failure.h"
#include "common/fieldreader.h"
#include "interpreter/internal.h"

namespace interpreter {

using pcode::Instruction;

namespace {

std::size_t constexpr inchunk = 1 << 15;   // input read ahead at most this much

}  // namespace

std::string errortext(std::string_view what, std::int32_t at, int line) {
    std::string text(what);
    text += " at instruction " + std::to_string(at);
    if (line > 0) text += ", line " + std::to_string(line);
    return text + "\n";
}

[[noreturn]] void fail(Fault fault, std::int32_t at) {
    throw RunError(faulttexts[static_cast<std::size_t>(fault)].text, at);
}

Status Machine::run(Engine engine, std::uint64_t transfers) {
    budget = transfers;
    const bool fresh = !std::exchange(started, true);
    try {
        Status s = Status::running;
        if (engine == Engine::fast) {
            s = runfast();
        } else if (engine == Engine::jit) {
            ran = Mode::exact;
            if (fresh && !exact && budget == unlimited) s = runproven();
            if (s == Status::running) s = runjit();
        } else {
            while (s == Status::running) s = cycle();
        }
        flush();
        return s;
    } catch (...) {
        flush();
        throw;
    }
}

// ---------------------------------------------------------------- output

void Machine::flush() {
    // A watched run's trace lines come before the output that follows them.
    if (watch && !watch->pending.empty() && watch->trace) {
        watch->trace(watch->pending);
        watch->pending.clear();
    }
    if (outlen != 0 && io.write) io.write(std::string_view(out.data(), outlen));
    outlen = 0;
}

void Machine::emitlong(std::string_view bytes) {
    while (!bytes.empty()) {
        if (outlen == outchunk) flush();
        const std::size_t n = std::min(bytes.size(), outchunk - outlen);
        std::memcpy(out.data() + outlen, bytes.data(), n);
        outlen += n;
        bytes.remove_prefix(n);
    }
}

// ---------------------------------------------------------------- input

// The next input byte without taking it, or -1 at the end. Output is handed
// on before the input is asked for, so a prompt is visible while waiting.
int Machine::peekinput() {
    if (inpos < in.size()) return static_cast<unsigned char>(in[inpos]);
    if (inputended || !io.read) return -1;
    flush();
    in.resize(inchunk);
    const std::size_t got = io.read(in.data(), in.size());
    in.resize(got < inchunk ? got : inchunk);
    inpos = 0;
    if (got == 0) {
        inputended = true;
        return -1;
    }
    return static_cast<unsigned char>(in[0]);
}

// "%d": white space (line ends included) skipped, an optional sign, decimal
// digits. A read that finds no number ends the run: reading on would leave
// the cell with an old value, and a loop waiting for its end marker would
// never stop. A number beyond 32 bits is clamped to the nearest 32-bit value.
void Machine::readnumber(std::int32_t& cell) {
    struct Input {
        Machine& machine;
        int peek() { return machine.peekinput(); }
        void next() { ++machine.inpos; }
    } input{*this};
    switch (common::readfield(input, cell)) {
    case common::Field::read:
        return;
    case common::Field::ended:
        fail(Fault::endofinput, pc);
    case common::Field::nonumber:
        fail(Fault::notanumber, pc);
    }
}

// ---------------------------------------------------------------- reference engine

Status Machine::cycle() {
    using namespace pcode;
    if (jumpswitch == 0) pc = wrapadd(pc, 1);
    jumpswitch = 0;
    ++executed;
    const Instruction ins = inside(pc, codesize) ? code[static_cast<std::size_t>(pc)] : Instruction{};
    auto cell = [&](std::int32_t i) -> std::int32_t& { return stack[static_cast<std::size_t>(i)]; };
    // A transfer spends one unit of the budget; without one the run stops
    // with pc on this instruction, ready to go on later.
    auto spend = [&] {
        if (budget == 0) {
            jumpswitch = 1;
            return false;
        }
        --budget;
        return true;
    };
    // sbase: follow `lev` static links from the current frame.
    auto sbase = [&](std::int32_t lev) {
        std::int32_t b = base;
        for (std::int32_t i = 0; i < lev; ++i) {
            if (!inside(b, stacksize)) fail(Fault::link, pc);
            b = cell(b);
        }
        return b;
    };
    auto binary = [&] {
        if (sptr < 1) fail(Fault::underflow, pc);
        --sptr;
    };

    switch (ins.op) {
    // The two-operand operations, from binops.def: the left operand below
    // the top, the right one the top, the result in the left one's cell.
#define BINOP(name, result, allowed, cc, wasm)                     \
    case name: {                                             \
        binary();                                            \
        const std::int32_t l = cell(sptr), r = cell(sptr + 1); \
        if (!(allowed)) fail(Fault::divzero, pc);            \
        cell(sptr) = (result);                               \
        break;                                               \
    }
#include "interpreter/binops.def"
#undef BINOP
    case NEG:
        if (sptr < 0) fail(Fault::underflow, pc);
        cell(sptr) = wrapsub(0, cell(sptr));
        break;
    case ODD:
        if (sptr < 0) fail(Fault::underflow, pc);
        cell(sptr) = cell(sptr) % 2;
        break;
    case LIT:
        if (sptr >= stacksize - 1) fail(Fault::overflow, pc);
        ++sptr;
        cell(sptr) = ins.arg;
        break;
    case RET:
        // The link cells of the frame being left must be stack cells.
        if (base < 0 || base > stacksize - linkcells) fail(Fault::frame, pc);
        if (!spend()) return Status::stopped;
        sptr = base - 1;
        pc = cell(base + returnlink);
        base = cell(base + dynamiclink);
        break;
    case CAL: {
        const std::int32_t b = sbase(ins.lev);
        if (sptr > stacksize - 1 - linkcells) fail(Fault::overflow, pc);
        if (!spend()) return Status::stopped;
        cell(sptr + 1 + staticlink) = b;
        cell(sptr + 1 + dynamiclink) = base;
        cell(sptr + 1 + returnlink) = pc;
        base = sptr + 1;
        sptr += linkcells;
        pc = ins.arg;
        jumpswitch = 1;
        break;
    }
    case LOD: {
        const std::int32_t b = sbase(ins.lev);
        if (sptr >= stacksize - 1) fail(Fault::overflow, pc);
        const std::int32_t at = wrapadd(b, ins.arg);
        if (!inside(at, stacksize)) fail(Fault::variable, pc);
        ++sptr;
        cell(sptr) = cell(at);
        break;
    }
    case STO: {
        const std::int32_t b = sbase(ins.lev);
        if (sptr < 0) fail(Fault::underflow, pc);
        const std::int32_t at = wrapadd(b, ins.arg);
        if (!inside(at, stacksize)) fail(Fault::variable, pc);
        cell(at) = cell(sptr);
        --sptr;
        break;
    }
    case INT: {
        const std::int64_t top = std::int64_t{sptr} + ins.arg;
        if (top > stacksize - 1) fail(Fault::overflow, pc);
        if (top < -1) fail(Fault::underflow, pc);
        sptr = static_cast<std::int32_t>(top);
        break;
    }
    case JPU:
        if (!spend()) return Status::stopped;
        pc = ins.arg;
        jumpswitch = 1;
        break;
    case JPC:
        if (sptr < 0) fail(Fault::underflow, pc);
        if (cell(sptr) == 0) {
            if (!spend()) return Status::stopped;
            pc = ins.arg;
            jumpswitch = 1;
        }
        --sptr;
        break;
    case INP:
        if (sptr >= stacksize - 1) fail(Fault::overflow, pc);
        ++sptr;
        readnumber(cell(sptr));
        break;
    case PRN:
        if (sptr < 0) fail(Fault::underflow, pc);
        printnumber(cell(sptr));
        --sptr;
        break;
    case PRS: {
        if (!spend()) return Status::stopped;
        const std::int32_t n = ins.arg;
        for (std::int32_t i = 1; i <= n; ++i) {
            const std::int32_t at = wrapadd(pc, i);
            emitbyte(static_cast<char>(inside(at, codesize) ? code[static_cast<std::size_t>(at)].arg : 0));
        }
        pc = wrapadd(pc, n);
        break;
    }
    case PRL: emitbyte('\n'); break;
    case NUL:
    case ASC:
    default: throw common::Failure("Unknown opcode " + std::to_string(ins.op) + "\n");
    }
    return pc == 0 ? Status::ended : Status::running;
}

}  // namespace interpreter
