// What the engines share: 32-bit arithmetic without undefined behaviour,
// range tests, the run-time errors with their texts, and the output path.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <limits>

#include "interpreter/interpreter.h"

namespace interpreter {

// Cell arithmetic wraps modulo 2^32, computed in unsigned.
inline std::int32_t wrapadd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapsub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapmul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
// Truncating division for a nonzero divisor; the one quotient beyond 32 bits,
// -2147483648 / -1, wraps to -2147483648 like the other operations.
inline std::int32_t quotient(std::int32_t a, std::int32_t b) {
    if (b == -1) return wrapsub(0, a);
    return a / b;
}
// The machine's two-operand operations, those that take two values and
// leave one, as the property table says.
constexpr bool isbinary(std::int32_t op) {
    return op >= 0 && op < pcode::opcount && pcode::opinfo[op].pops == 2 && pcode::opinfo[op].pushes == 1;
}
// A two-operand operation's result on known operands, as binops.def gives
// it, for an operation and operands it allows.
inline std::int32_t binaryresult(std::int32_t op, std::int32_t l, std::int32_t r) {
    switch (op) {
#define BINOP(name, result, allowed, cc, wasm) \
    case pcode::name:                    \
        if (!(allowed)) break;           \
        return (result);
#include "interpreter/binops.def"
#undef BINOP
    }
    throw std::logic_error("no result of operation " + std::to_string(op));
}
// 0 <= i < size, in one comparison.
inline bool inside(std::int32_t i, std::int32_t size) {
    return static_cast<std::uint32_t>(i) < static_cast<std::uint32_t>(size);
}

// Run-time errors beyond the unknown opcode; each ends the run with its line.
enum class Fault { overflow, underflow, divzero, link, variable, frame, endofinput, notanumber };

struct FaultText {
    Fault fault;
    const char* text;  // the `what` of its RunError
};
// fault             text
inline constexpr std::array<FaultText, 8> faulttexts = {{
    {Fault::overflow, "Stack overflow"},                   // a push, frame or INT past the last cell
    {Fault::underflow, "Stack underflow"},                 // an operand below the first cell
    {Fault::divzero, "Division by zero"},                  // DVD with a zero divisor
    {Fault::link, "Static link outside the stack"},        // sbase met a link to no cell
    {Fault::variable, "Variable outside the stack"},       // LOD or STO address is no cell
    {Fault::frame, "Return from a frame outside the stack"},  // RET with base at no frame
    {Fault::endofinput, "End of input"},                  // INP found nothing but white space
    {Fault::notanumber, "Input is not a number"},         // INP found no digit where one must be
}};
static_assert(faulttexts.size() == static_cast<std::size_t>(Fault::notanumber) + 1);

[[noreturn]] void fail(Fault fault, std::int32_t at);

// ---------------------------------------------------------------- output
// Every engine writes through these, so the reference engine pays the same
// for its bytes as the fast ones do. Output gathers in `out` and is handed
// on when the buffer is full, and at each line end on a console.

// For the proven translations, where the stack top before an instruction
// is base + frame - 1 + depth (its block's frame, the values on the
// evaluation stack): the highest base at which the instruction still finds
// the room it checks for, or `checksnoroom` for one that checks none.
inline constexpr std::int32_t checksnoroom = std::numeric_limits<std::int32_t>::max();
inline std::int32_t roomlimit(const pcode::Instruction& i, std::int32_t frame, std::int32_t depth) {
    const std::int32_t top = frame - 1 + depth;  // sptr - base
    switch (i.op) {
    case pcode::LIT:
    case pcode::LOD:
    case pcode::INP: return stacksize - 2 - top;                           // sptr >= stacksize - 1 fails
    case pcode::CAL: return stacksize - 1 - pcode::linkcells - top;        // sptr > stacksize - 1 - 3 fails
    case pcode::INT: return stacksize - 1 - (pcode::linkcells - 1) - i.arg;  // base + 2 + arg > stacksize - 1
    default: return checksnoroom;
    }
}
// Whether the room checks of a straight run may be made at its start no
// further than this operation: nothing after a transfer, an output, an
// input or a division may be tested before it, as each may be seen first.
inline bool endsstraightrun(std::int32_t op) {
    using namespace pcode;
    return opinfo[static_cast<std::size_t>(op)].flow != Flow::next || op == INP || op == PRN || op == PRL || op == DVD;
}

inline constexpr std::size_t outchunk = 1 << 15;  // output handed on in pieces of this size
// Bytes past `outchunk` that the buffer has, and past its end that the PRS
// text has, so short copies move whole blocks of this size.
inline constexpr std::size_t outslack = 16;

inline void Machine::emit(std::string_view bytes) {
    if (bytes.size() <= outchunk - outlen) {
        std::memcpy(out.data() + outlen, bytes.data(), bytes.size());
        outlen += bytes.size();
    } else {
        emitlong(bytes);
    }
    if (outlen == outchunk || (io.linebuffered && bytes.find('\n') != std::string_view::npos)) flush();
}

// emit for bytes with `outslack` readable bytes after them: a short run is
// moved as one block.
inline void Machine::emitpadded(std::string_view bytes) {
    if (bytes.size() <= outslack && bytes.size() <= outchunk - outlen) {
        std::memcpy(out.data() + outlen, bytes.data(), outslack);
        outlen += bytes.size();
        if (outlen == outchunk || (io.linebuffered && bytes.find('\n') != std::string_view::npos)) flush();
    } else {
        emit(bytes);
    }
}

inline void Machine::emitbyte(char c) {
    out[outlen++] = c;
    if (outlen == outchunk || (io.linebuffered && c == '\n')) flush();
}

// "  %6d", two digits at a time, straight into the buffer over a block of
// blanks (the bytes past the field are scratch).
inline void Machine::printnumber(std::int32_t v) {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    constexpr std::size_t widest = 2 + 11;  // "  " and "-2147483648"
    if (outchunk - outlen < widest) flush();
    std::uint32_t m = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    std::size_t width = 1 + (v < 0);
    for (std::uint32_t ten = 10; m >= ten; ten *= 10) {
        ++width;
        if (ten == 1000000000u) break;
    }
    const std::size_t length = 2 + (width < 6 ? 6 : width);
    char* const to = out.data() + outlen;
    std::memset(to, ' ', outslack);
    char* p = to + length;
    while (m >= 100) {
        const std::uint32_t two = m % 100;
        m /= 100;
        p -= 2;
        std::memcpy(p, pairs + 2 * two, 2);
    }
    if (m >= 10) {
        p -= 2;
        std::memcpy(p, pairs + 2 * m, 2);
    } else {
        *--p = static_cast<char>('0' + m);
    }
    if (v < 0) *--p = '-';
    outlen += length;
    if (outlen == outchunk) flush();
}

}  // namespace interpreter
