// The P-code machine's vocabulary, written once for the parser, the
// interpreter and the translator: the instruction record, the operation codes
// with their mnemonics, the code file line and its loader.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pcode {

enum OpCode : std::int32_t {
#define OP(name) name,
#include "pcode/opcodes.def"
#undef OP
};

inline constexpr int opcount = 26;

inline constexpr std::array<const char*, opcount> codemnemo = {
#define OP(name) #name,
#include "pcode/opcodes.def"
#undef OP
};
static_assert(codemnemo.size() == opcount && PRL == opcount - 1);

struct Instruction {
    std::int32_t op = 0;   // an OpCode; anything else never executes
    std::int32_t lev = 0;  // static links to follow (CAL, LOD, STO)
    std::int32_t arg = 0;  // meaning depends on op
};

// Capacities of the code arrays; a file must hold fewer instructions.
inline constexpr int interpcapacity = 5000;
inline constexpr int transcapacity = 1000;

// One code file line: "%03d  %s %2d %5d\n".
std::string formatline(int index, const Instruction& ins);

// What readcode loaded. `mnemo` holds the mnemonic text as read (at most
// three characters) for each instruction; the translator keeps it.
struct Loaded {
    std::vector<Instruction> code;
    std::vector<std::string> mnemo;
    int last() const { return static_cast<int>(code.size()) - 1; }
};

// Loads a code file's text as the formatted-input reader of the original
// does: fields "%d %3s %2d %5d" per instruction, stopping silently at the
// first instruction whose fields do not all convert. Throws common::Failure
// with "Unknown opcode symbol %s\n" or "Program too long." (no line end)
// when the file holds `capacity` or more instructions.
Loaded readcode(std::string_view text, int capacity);

}  // namespace pcode
