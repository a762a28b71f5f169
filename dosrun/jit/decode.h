// The translating engine's decoder: which instructions a block translates
// and which it leaves to the interpreter core, read from the instruction
// table, with what the block compiler asks of each (flags, stores, ends).
#pragma once
#include <cstdint>

#include "dosrun/x86.h"

namespace dosrun::jit {

// One decoded instruction of those blocks translate.
struct Insn {
    std::uint16_t ip = 0, next = 0;
    std::uint8_t op = 0;
    const x86::Opcode* opcode = nullptr;  // its byte's row
    const x86::Row* row = nullptr;        // the row that describes it: its group's where the byte is a group
    int seg = -1;                         // segment override
    bool hasmodrm = false;
    int mod = 0, reg = 0, rm = 0;
    std::int32_t disp = 0;
    std::uint16_t imm = 0, imm2 = 0;      // imm2: a far pointer's segment
};

// Decodes the instruction at cs:ip (code points at cs's base) if blocks
// translate it; false for anything the core must run, and for an
// instruction that would run past offset FFFFh.
bool decode(const std::uint8_t* code, std::uint16_t ip, Insn& d);

// Whether control leaves the straight line after it.
inline bool endsblock(const Insn& d) { return d.row->has(x86::Ends); }

// How an instruction of a block meets the arithmetic flags: sets them all
// without reading any, does not touch them, or anything else (reads some,
// keeps some, may trap, or leaves the block).
enum class Flags { set, untouched, other };
Flags flagsuse(const Insn& d);

// Whether an instruction of a block may store into guest memory. A store
// into translated code leaves for the core, and what it wrote may be the
// rest of the block.
bool stores(const Insn& d);

}  // namespace dosrun::jit
