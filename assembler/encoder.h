// Instruction encoding for tasm: the register table, the operand model the
// parser hands over, and `encode`, which matches operands against the
// instruction forms of forms.def and emits the bytes.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace assembler::encoding {

enum class RegClass : std::uint8_t { r8, r16, sreg };

struct Register {
    std::string_view name;  // upper case
    RegClass cls;
    int num;  // the 3-bit (2-bit for segment registers) hardware number
};

// name    class           number
inline constexpr std::array<Register, 20> registers{{
    {"AL", RegClass::r8, 0},   {"CL", RegClass::r8, 1},   {"DL", RegClass::r8, 2},
    {"BL", RegClass::r8, 3},   {"AH", RegClass::r8, 4},   {"CH", RegClass::r8, 5},
    {"DH", RegClass::r8, 6},   {"BH", RegClass::r8, 7},   {"AX", RegClass::r16, 0},
    {"CX", RegClass::r16, 1},  {"DX", RegClass::r16, 2},  {"BX", RegClass::r16, 3},
    {"SP", RegClass::r16, 4},  {"BP", RegClass::r16, 5},  {"SI", RegClass::r16, 6},
    {"DI", RegClass::r16, 7},  {"ES", RegClass::sreg, 0}, {"CS", RegClass::sreg, 1},
    {"SS", RegClass::sreg, 2}, {"DS", RegClass::sreg, 3},
}};

// Index into `registers`, or -1.
int findregister(std::string_view uppername);

// A value as the expression evaluator leaves it: a number, possibly plus the
// offset (or, with `seg`, the paragraph) of a relocatable symbol.
struct Value {
    std::int64_t num = 0;
    int sym = -1;       // symbol id of the relocatable part, -1 for a plain number
    bool seg = false;   // the symbol's segment/group base rather than its offset
    bool known = true;  // false while a forward reference is still unresolved
};

enum class Dist : std::uint8_t { none, shortjump, nearjump, farjump };

struct Operand {
    enum class Kind : std::uint8_t { reg, mem, imm } kind = Kind::imm;
    int reg = -1;        // index into `registers` (kind reg)
    int base = -1;       // BX(3) or BP(5), kind mem
    int index = -1;      // SI(6) or DI(7), kind mem
    int segover = -1;    // segment prefix to emit (0..3), -1 none
    int size = 0;        // 0 unknown, 1 byte, 2 word, 4 dword
    Dist dist = Dist::none;
    Value value;         // displacement (mem) or immediate / jump target (imm)
    bool local = false;  // imm: value is a label of the current segment...
    std::int64_t target = 0;  // ...whose offset is this
};

enum class FixKind : std::uint8_t { offset16, base16, pointer32, relative16 };

struct Fix {
    int pos;  // byte position inside the instruction
    FixKind kind;
    Value value;
};

struct Request {
    std::string_view mnemonic;  // upper case
    std::vector<Operand> operands;
    std::int64_t location = 0;  // offset of the instruction in its segment
    bool longjump = false;      // an unmarked jump has been found out of short range
    bool allow186 = false;
};

struct Encoded {
    std::string error;  // empty on success
    std::vector<std::uint8_t> bytes;
    std::vector<Fix> fixes;
    bool grow = false;  // unmarked short jump out of range: retry with longjump
};

bool isinstruction(std::string_view uppername);
bool isprefix(std::string_view uppername);   // REP, LOCK, ...
bool isjump(std::string_view uppername);     // targets are labels, not memory

Encoded encode(const Request& request);

}  // namespace assembler::encoding
