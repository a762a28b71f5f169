// What both engines share: 32-bit arithmetic without undefined behaviour,
// range tests, and the run-time errors with their texts.
#pragma once
#include <array>
#include <cstdint>
#include <limits>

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
// 0 <= i < size, in one comparison.
inline bool inside(std::int32_t i, std::int32_t size) {
    return static_cast<std::uint32_t>(i) < static_cast<std::uint32_t>(size);
}

// Run-time errors beyond the unknown opcode; each ends the run with its line.
enum class Fault { overflow, underflow, divzero, link, variable, frame };

struct FaultText {
    Fault fault;
    const char* text;  // followed by " at instruction %d\n"
};
// fault             text
inline constexpr std::array<FaultText, 6> faulttexts = {{
    {Fault::overflow, "Stack overflow"},                   // a push, frame or INT past the last cell
    {Fault::underflow, "Stack underflow"},                 // an operand below the first cell
    {Fault::divzero, "Division by zero"},                  // DVD with a zero divisor
    {Fault::link, "Static link outside the stack"},        // sbase met a link to no cell
    {Fault::variable, "Variable outside the stack"},       // LOD or STO address is no cell
    {Fault::frame, "Return from a frame outside the stack"},  // RET with base at no frame
}};
static_assert(faulttexts.size() == static_cast<std::size_t>(Fault::frame) + 1);

[[noreturn]] void fail(Fault fault, std::int32_t at);

}  // namespace interpreter
