// The 8086 (with the 80186 additions) described once, for the interpreter
// core and the translating engine: register, segment and flag names, and
// the rows of x86.def as constexpr tables, one per opcode byte and one per
// reg-field row of each ModR/M group. The core's dispatch table expands the
// same rows into its handlers; the translating engine asks a row how to
// decode an instruction, whether it reads or sets flags, whether it may
// store, whether it ends a block, and which emitter translates it.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace dosrun::x86 {

// In the order of their encodings (and of Registers' fields).
enum Reg : int { AX, CX, DX, BX, SP, BP, SI, DI };
enum Seg : int { ES, CS, SS, DS };

inline constexpr std::uint16_t CF = 0x0001, PF = 0x0004, AF = 0x0010, ZF = 0x0040, SF = 0x0080;
inline constexpr std::uint16_t TF = 0x0100, IF = 0x0200, DF = 0x0400, OF = 0x0800;
inline constexpr std::uint16_t arith = CF | PF | AF | ZF | SF | OF;    // the arithmetic flags
inline constexpr std::uint16_t storedflags = arith | TF | IF | DF;     // the flags a machine keeps
inline constexpr std::uint16_t fixedflags = 0xF002;                    // always read as 1 on the 8086

enum class Modrm : std::uint8_t {
    no,     // no ModR/M byte
    reg,    // its reg field names a general register
    sreg,   // a segment register
    digit,  // it is ignored
    grp1, grp2, grp3, grp4, grp5,  // it picks the row of that group
};
enum class Width : std::uint8_t { b, w };
enum class Imm : std::uint8_t { no, b, w, wb, ptr };  // wb: ENTER's word and byte; ptr: offset, segment
enum class Store : std::uint8_t { no, rm, yes };      // rm: when the r/m operand is memory

enum Trait : std::uint16_t {
    Prefix = 1 << 0,    // not an instruction: a prefix of the next
    OpReg = 1 << 1,     // the opcode's low three bits name a register
    MemOnly = 1 << 2,   // the r/m operand must be memory (else invalid)
    AddrOnly = 1 << 3,  // the memory operand's offset is the value, never read
    Moffs = 1 << 4,     // the immediate is the offset of a memory operand
    ToSreg = 1 << 5,    // loads the segment register of the reg field
    Ends = 1 << 6,      // leaves the straight line: a jump, call, return, INT, HLT
    Traps = 1 << 7,     // may raise an interrupt
    Invalid = 1 << 8,   // not an instruction of the 186: interrupt 6
};

// The implied registers of a row, one bit each by Reg.
constexpr std::uint8_t regs(auto... r) { return std::uint8_t(((1u << r) | ... | 0u)); }
inline constexpr std::uint8_t allregs = 0xFF;  // PUSHA, POPA

// What an opcode byte's and a group row's descriptions share.
struct Row {
    std::string_view mnemonic;
    std::uint8_t implied;   // registers used without being named
    std::uint16_t reads;    // flags it reads
    std::uint16_t writes;   // flags it leaves defined
    Store store;            // whether it may store into memory
    std::uint16_t traits;   // Trait bits
    std::string_view emitter;  // the translating engine's, "core" for what only the core runs

    constexpr bool has(Trait t) const { return (traits & t) != 0; }
    constexpr bool translated() const { return emitter != "core"; }
};

struct Opcode : Row {
    std::uint8_t byte;
    std::string_view handler;  // the core's
    Modrm modrm;
    Width width;
    Imm imm;

    constexpr bool hasmodrm() const { return modrm != Modrm::no; }
    constexpr int group() const { return modrm >= Modrm::grp1 ? int(modrm) - int(Modrm::grp1) + 1 : 0; }
    constexpr bool wide() const { return width == Width::w; }
    // Bytes of immediate (and of a ptr's segment) after the ModR/M operand.
    constexpr int immbytes() const {
        constexpr int size[] = {0, 1, 2, 3, 4};
        return size[int(imm)];
    }
};

struct GroupRow : Row {
    int group, digit;
    bool immediate;  // takes the byte's immediate (group 3's TEST alone of its group)
};

inline constexpr std::array<Opcode, 256> opcodes = {{
#define OP(byte, mnemonic, handler, modrm, width, imm, implied, reads, writes, store, traits, emitter)              \
    {{mnemonic, implied, std::uint16_t(reads), std::uint16_t(writes), Store::store, std::uint16_t(traits), #emitter}, \
     byte, #handler, Modrm::modrm, Width::width, Imm::imm},
#define GROUP(...)
#include "dosrun/x86.def"
#undef OP
#undef GROUP
}};

inline constexpr int groups = 5;
inline constexpr std::array<GroupRow, groups * 8> grouprows = {{
#define OP(...)
#define GROUP(group, digit, mnemonic, immediate, implied, reads, writes, store, traits, emitter)                       \
    {{mnemonic, implied, std::uint16_t(reads), std::uint16_t(writes), Store::store, std::uint16_t(traits), #emitter}, \
     int(Modrm::group) - int(Modrm::grp1) + 1, digit, immediate != 0},
#include "dosrun/x86.def"
#undef OP
#undef GROUP
}};

// The rows stand where their bytes and reg fields index them.
static_assert([] {
    for (int i = 0; i < 256; ++i)
        if (opcodes[std::size_t(i)].byte != i) return false;
    for (int i = 0; i < groups * 8; ++i)
        if (grouprows[std::size_t(i)].group != i / 8 + 1 || grouprows[std::size_t(i)].digit != i % 8) return false;
    return true;
}());

// Where the row of group byte `o`'s group that reg field `reg` picks
// stands in grouprows, and that row.
constexpr std::size_t groupindex(const Opcode& o, int reg) { return std::size_t((o.group() - 1) * 8 + (reg & 7)); }
constexpr const GroupRow& grouprow(const Opcode& o, int reg) { return grouprows[groupindex(o, reg)]; }

// The row that describes opcode `op` with reg field `reg` (which only a
// group's byte looks at).
constexpr const Row& row(std::uint8_t op, int reg) {
    const Opcode& o = opcodes[op];
    if (o.group() == 0) return o;
    return grouprow(o, reg);
}

}  // namespace dosrun::x86
