// The translating engine's arithmetic and logic: the ALU operations,
// TEST, INC and DEC, NEG and NOT, multiply and divide, and the flag bits.
#include "dosrun/jit/emitter.h"

#include <stdexcept>

#ifdef DOSRUN_TRANSLATE

namespace dosrun::jit {

// Turns guest arithmetic into the host instruction of the same effect, so that the host's flags
// come out as the guest's. An emitter calls address first, since that may spill the flags or leave
// through a side exit, then emits the operation and tells produced which flags the host now holds.
// No code that changes flags may come between the last two. Multiply, divide and the flag-bit
// instructions spill up front, and divide has its range checks emitted by quotient.
template <class D, class S> void Emitter::alu(int op, const D& dst, const S& src) {
    const Xbyak::Operand& o = dst;
    switch (op) {
    case 0: add(o, src); break;
    case 1: or_(o, src); break;
    case 2: adc(o, src); break;
    case 3: sbb(o, src); break;
    case 4: and_(o, src); break;
    case 5: sub(o, src); break;
    case 6: xor_(o, src); break;
    case 7: cmp(o, src); break;
    default: throw std::logic_error("an ALU operation past CMP");
    }
}

void Emitter::aluflags(int op) {
    // ADC and SBB read the carry, so the guest's CF must be in the host's flags, and stay there,
    // until the operation.
    if (op == 2 || op == 3) need(CF);
}

void Emitter::alued(int op) {
    // The host leaves AF undefined after OR, AND and XOR, so it is recorded as a flag to store as
    // zero.
    const bool logic = op == 1 || op == 4 || op == 6;
    produced(arith, logic ? AF : 0);
}

void Emitter::setcond(int c, const Xbyak::Reg8& r) {
    switch (c) {
    case 0: seto(r); break;
    case 1: setno(r); break;
    case 2: setb(r); break;
    case 3: setnb(r); break;
    case 4: setz(r); break;
    case 5: setnz(r); break;
    case 6: setbe(r); break;
    case 7: setnbe(r); break;
    case 8: sets(r); break;
    case 9: setns(r); break;
    case 10: setp(r); break;
    case 11: setnp(r); break;
    case 12: setl(r); break;
    case 13: setnl(r); break;
    case 14: setle(r); break;
    case 15: setnle(r); break;
    default: throw std::logic_error("a condition code past 15");
    }
}

void Emitter::jumpif(int c, const Xbyak::Label& to) {
    switch (c) {
    case 0: jo(to, T_NEAR); break;
    case 1: jno(to, T_NEAR); break;
    case 2: jb(to, T_NEAR); break;
    case 3: jnb(to, T_NEAR); break;
    case 4: jz(to, T_NEAR); break;
    case 5: jnz(to, T_NEAR); break;
    case 6: jbe(to, T_NEAR); break;
    case 7: jnbe(to, T_NEAR); break;
    case 8: js(to, T_NEAR); break;
    case 9: jns(to, T_NEAR); break;
    case 10: jp(to, T_NEAR); break;
    case 11: jnp(to, T_NEAR); break;
    case 12: jl(to, T_NEAR); break;
    case 13: jnl(to, T_NEAR); break;
    case 14: jle(to, T_NEAR); break;
    case 15: jnle(to, T_NEAR); break;
    default: throw std::logic_error("a condition code past 15");
    }
}

void Emitter::incdec(const Xbyak::Operand& a, bool dec) {
    if (dec) this->dec(a);
    else inc(a);
    const std::uint16_t made = arith & ~CF;
    // The host's INC and DEC keep CF, as the guest's do. If the host's CF is the guest's, it lives
    // on beside the new flags; if not, the mask leaves it out, so the CF stored in the context is
    // not overwritten.
    if (avail_ & CF) {
        dirty_ |= made;
        zero_ &= ~made;
    } else {
        produced(made);
    }
}

// ALU r/m, reg and reg, r/m
void Emitter::emit_alu_rm(const Insn& d) {
    // Opcode 2Bh, for example, has bit 0 set for words, bit 1 set for a register destination, and
    // 5, SUB, in the bits above.
    const bool w = d.op & 1;
    const int kind = d.op >> 3;
    const bool todest = !(d.op & 2);
    // ADC and SBB may load the flags (rax and rcx) before the operand is read.
    address(d, w, todest && kind != 7, kind != 2 && kind != 3);
    aluflags(kind);
    const Opnd rm = rmop(d, w), r = regop(d, w);
    const Opnd& dst = todest ? rm : r;
    const Opnd& src = todest ? r : rm;
    if (dst.isreg || src.isreg) {  // one of them in a host register: directly
        alu(kind, dst, src);
    } else {
        // An x86 instruction takes at most one memory operand here; MOV leaves a carry loaded by
        // aluflags alone.
        mov(t2(w), src);
        alu(kind, dst, t2(w));
    }
    alued(kind);
}

// ALU AL/AX, imm
void Emitter::emit_alu_acc(const Insn& d) {
    const int kind = d.op >> 3;
    aluflags(kind);
    if (d.op & 1) alu(kind, reg16(AX), sx16(d.imm));
    else alu(kind, reg8(AX), std::uint32_t(d.imm));
    alued(kind);
}

// Group 1: ALU r/m, imm
void Emitter::emit_alu_imm(const Insn& d) {
    const bool w = d.op & 1;
    // Opcode 83h carries a byte that is sign-extended to a word: F0h becomes FFF0h.
    const std::uint32_t y =
        d.op == 0x81 ? sx16(d.imm) : d.op == 0x83 ? sx16(std::uint16_t(std::int8_t(d.imm))) : d.imm;
    address(d, w, d.reg != 7, d.reg != 2 && d.reg != 3);
    aluflags(d.reg);
    alu(d.reg, rmop(d, w), y);
    alued(d.reg);
}

void Emitter::emit_test_rm(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, false);
    const Opnd rm = rmop(d, w), r = regop(d, w);
    // TEST gives the same flags either way round, so whichever operand is in a register can go
    // second.
    if (r.isreg) {
        test(rm, r.reg);
    } else if (rm.isreg) {
        test(r, rm.reg);
    } else {
        mov(t2(w), r);
        test(rm, t2(w));
    }
    produced(arith, AF);
}

void Emitter::emit_test_acc(const Insn& d) {
    if (d.op & 1) test(r8w, d.imm);
    else test(r8b, d.imm);
    produced(arith, AF);
}

// TEST r/m, imm (group 3)
void Emitter::emit_test_imm(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, false);
    test(rmop(d, w), w ? d.imm : d.imm & 0xFF);
    produced(arith, AF);
}

void Emitter::emit_incdec_r16(const Insn& d) {
    // 40h to 47h are INC and 48h to 4Fh DEC, with the register in the low three bits: 4Bh is DEC
    // BX.
    incdec(reg16(d.op & 7), d.op >= 0x48);
}

// INC and DEC r/m (groups 4 and 5)
void Emitter::emit_incdec_rm(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, true);
    incdec(rmop(d, w), d.reg == 1);
}

void Emitter::emit_not(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, true);
    // NOT changes no flags, so produced is not called and flags live before a register form stay
    // live.
    not_(rmop(d, w));
}

void Emitter::emit_neg(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, true);
    neg(rmop(d, w));
    produced(arith);
}

// MUL and IMUL
void Emitter::emit_mul(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, false);
    // The spill itself uses AH and AL, so it comes before the operand is loaded. Only CF and OF
    // are defined by a multiply; the other flags keep their stored values.
    spillflags();
    if (w) movzx(eax, r8w);
    else movzx(eax, r8b);
    if (d.reg == 4) mul(rmop(d, w));
    else imul(rmop(d, w));
    mov(r8w, ax);
    if (w) mov(r10w, dx);
    produced(CF | OF);
}

void Emitter::emit_imul_imm(const Insn& d) {
    address(d, true, false);
    spillflags();
    const std::uint16_t y = d.op == 0x69 ? d.imm : std::uint16_t(std::int8_t(d.imm));
    imul(ax, rmop(d, true), std::int16_t(y));
    mov(reg16(d.reg), ax);
    produced(CF | OF);
}

// DIV and IDIV; a zero divisor or a quotient too big leaves through
// the side exit, and the core raises the divide error.
void Emitter::emit_div(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, false);
    // The core repeats the instruction after a side exit, so the flags are stored now and the
    // guest's registers are written only once quotient's checks have passed.
    spillflags();
    const bool sign = d.reg == 7;
    if (w) {
        movzx(eax, r8w);
        movzx(edx, r10w);
        shl(edx, 16);
        or_(eax, edx);
    } else if (sign) {
        movsx(eax, r8w);
    } else {
        movzx(eax, r8w);
    }
    if (sign) movsx(ecx, rmop(d, w));
    else movzx(ecx, rmop(d, w));
    quotient(sign, w ? 0xFFFF : 0xFF);
    if (w) {
        mov(r8w, ax);
        mov(r10w, dx);
        return;
    }
    // AL takes the quotient and AH the remainder: 100 / 7 leaves 14 and 2, which join as 020Eh.
    movzx(eax, al);
    shl(edx, 8);
    or_(eax, edx);
    mov(r8w, ax);
}

void Emitter::quotient(bool sign, std::uint32_t limit) {
    test(ecx, ecx);
    jz(side(), T_NEAR);
    if (sign) {
        // 80000000h / -1 would overflow the host's own 32-bit divide and fault, so a divisor of -1
        // is left to the core.
        cmp(ecx, -1);
        je(side(), T_NEAR);
        cdq();
        idiv(ecx);
        // Adding half the range lets one unsigned compare test both ends: for bytes, -128 becomes
        // 0 and passes, while 128 becomes 256 and exceeds 255.
        lea(esi, ptr[rax + (limit + 1) / 2]);
        cmp(esi, limit);
    } else {
        xor_(edx, edx);
        div(ecx);
        cmp(eax, limit);
    }
    ja(side(), T_NEAR);
}

// CMC CLC STC CLI STI CLD STD
void Emitter::emit_flag_bit(const Insn& d) {
    const std::uint8_t op = d.op;
    // The bits are changed in the context's word, so live flags must be settled first; a later
    // reader then reloads the changed word.
    spillflags();
    if (op == 0xF5) {
        xor_(flagword(), CF);
    } else if (op < 0xFA) {
        if (op == 0xF8) and_(flagword(), sx16(~CF & 0xFFFF));
        else or_(flagword(), CF);
    } else {
        const std::uint16_t bit = op < 0xFC ? IF : DF;
        if (op & 1) or_(flagword(), bit);
        else and_(flagword(), sx16(~bit & 0xFFFF));
    }
}

}  // namespace dosrun::jit

#endif
