// The translating engine's moves: MOV in every form, LEA, XCHG, CBW and
// CWD, and NOP.
#include "dosrun/jit/emitter.h"

#ifdef DOSRUN_TRANSLATE

namespace dosrun::jit {

// MOV r/m, reg and reg, r/m
void Emitter::emit_mov_rm(const Insn& d) {
    const bool w = d.op & 1;
    // 0x88 and 0x89 store into r/m; 0x8A and 0x8B load from it.
    const bool todest = d.op < 0x8A;
    address(d, w, todest, true);
    const Opnd rm = rmop(d, w), r = regop(d, w);
    const Opnd& to = todest ? rm : r;
    const Opnd& from = todest ? r : rm;
    if (to.isreg || from.isreg) {
        mov(to, from);
    } else {  // SI or DI to or from memory
        // Neither side is a host register here, and x86 has no memory-to-memory MOV, so the value
        // goes through a scratch register.
        mov(t2(w), from);
        mov(to, t2(w));
    }
}

void Emitter::emit_mov_reg_imm(const Insn& d) {
    if (d.op < 0xB8) mov(reg8(d.op & 7), d.imm);
    else mov(reg16(d.op & 7), d.imm);
}

void Emitter::emit_mov_rm_imm(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, true);
    mov(rmop(d, w), d.imm);
}

// MOV AL/AX, [offset] and back
void Emitter::emit_mov_moffs(const Insn& d) {
    const bool w = d.op & 1;
    const bool store = d.op >= 0xA2;
    // The load path emits just MOV and LEA, which leave the host's flags alone, so it needs no
    // spill.
    if (store) spillflags();
    // A negative d.seg means no segment override, hence DS.
    mov(rsi, segat(d.seg >= 0 ? d.seg : DS));
    lea(rsi, ptr[rsi + d.imm]);
    if (store) {
        storecheck(rsi, w);
        if (w) mov(word[rsi], r8w);
        else mov(byte[rsi], r8b);
    } else {
        if (w) mov(r8w, word[rsi]);
        else mov(r8b, byte[rsi]);
    }
}

void Emitter::emit_mov_from_sreg(const Insn& d) {
    address(d, true, true);
    mov(di, sreg(d.reg & 3));
    mov(rmop(d, true), di);
}

void Emitter::emit_mov_to_sreg(const Insn& d) {
    address(d, true, false);
    movzx(edi, rmop(d, true));
    setseg(d.reg & 3, edi);
}

void Emitter::emit_lea(const Insn& d) {
    // LEA wants the bare offset, left in ax: no segment base is added and no memory is read.
    offset(d);
    mov(reg16(d.reg), ax);
}

void Emitter::emit_xchg_rm(const Insn& d) {
    const bool w = d.op & 1;
    address(d, w, d.mod != 3);
    // Both operands are read before either is written, or the second write would store back a
    // value already replaced.
    mov(t1(w), rmop(d, w));
    mov(t2(w), regop(d, w));
    mov(rmop(d, w), t2(w));
    mov(regop(d, w), t1(w));
}

void Emitter::emit_xchg_ax(const Insn& d) {
    mov(cx, reg16(AX));
    mov(di, reg16(d.op & 7));
    mov(reg16(AX), di);
    mov(reg16(d.op & 7), cx);
}

void Emitter::emit_cbw(const Insn&) {
    movsx(eax, r8b);
    // Writing just 16 bits keeps the host register zero above them, as popwords relies on for SP:
    // AL 0x80 gives AX 0xFF80.
    mov(r8w, ax);
}

void Emitter::emit_cwd(const Insn&) {
    movsx(eax, r8w);
    // With AX sign-extended first, edx becomes all copies of its sign bit: AX 0x8000 gives DX
    // 0xFFFF, 0x7FFF gives 0.
    cdq();
    mov(r10w, dx);
}

void Emitter::emit_nop(const Insn&) {}

}  // namespace dosrun::jit

#endif
