// The translating engine's stack instructions and far transfers: PUSH and
// POP in every form, far CALL, JMP and RET, and the checks under them.
#include "dosrun/jit/emitter.h"

#ifdef DOSRUN_TRANSLATE

namespace dosrun::jit {

void Emitter::pushslots(int n) {
    spillflags();
    if (!speven_) movzx(eax, r13w);
    for (int i = 1; i <= n; ++i) {
        lea(eax, ptr[(i == 1 && speven_ ? r13 : rax) - 2]);
        movzx(eax, ax);
        if (!speven_) {
            cmp(eax, 0xFFFF);
            je(side(), T_NEAR);
        }
        lea(i == 1 ? rsi : rdi, ptr[r12 + rax]);
        storecheck(i == 1 ? rsi : rdi, true);
    }
}

void Emitter::push1() {
    pushslots(1);
    mov(r13w, ax);
    mov(word[rsi], di);
    pushed_ = k_;
}

void Emitter::pushsp() {
    pushslots(1);
    mov(r13w, ax);
    mov(word[rsi], ax);
}

void Emitter::popwords(int n, std::uint16_t extra) {
    if (!speven_) spillflags();  // else nothing here changes the host's flags
    if (!speven_) movzx(eax, r13w);
    for (int i = 0; i < n; ++i) {
        if (!speven_) {
            cmp(eax, 0xFFFF);
            je(side(), T_NEAR);
        }
        // The host registers of guest registers are zero above their 16 bits.
        const Xbyak::Reg64 sp = i == 0 && speven_ ? r13 : rax;
        movzx(i == 0 ? edi : edx, word[r12 + sp]);
        lea(eax, ptr[sp + 2]);
        if (i + 1 < n) movzx(eax, ax);  // only SP's low 16 bits are kept after the last
    }
    if (extra) lea(eax, ptr[rax + extra]);
    mov(r13w, ax);
}

// PUSH r16; the 8086 pushes SP as it is after the decrement
void Emitter::emit_push_r16(const Insn& d) {
    spillflags();
    if (d.op == 0x54) {
        pushsp();
        return;
    }
    mov(di, reg16(d.op & 7));
    push1();
}

void Emitter::emit_pop_r16(const Insn& d) {
    if (pushed_ == k_ - 1) {
        lea(eax, ptr[rax + 2]);
        mov(r13w, ax);
    } else {
        popwords(1);
    }
    mov(reg16(d.op & 7), di);
}

void Emitter::emit_push_sreg(const Insn& d) {
    spillflags();
    mov(di, sreg(d.op >> 3));
    push1();
}

void Emitter::emit_pop_sreg(const Insn& d) {
    popwords(1);
    setseg(d.op >> 3, edi);
}

void Emitter::emit_push_imm(const Insn& d) {
    spillflags();
    mov(di, d.op == 0x68 ? d.imm : std::uint16_t(std::int8_t(d.imm)));
    push1();
}

// PUSH r/m; PUSH SP pushes the decremented value
void Emitter::emit_push_rm(const Insn& d) {
    spillflags();
    if (d.mod == 3 && d.rm == SP) {
        pushsp();
        return;
    }
    address(d, true, false);
    mov(di, rmop(d, true));
    push1();
}

// POP r/m: the operand's address comes from the registers before the pop
void Emitter::emit_pop_rm(const Insn& d) {
    spillflags();
    if (d.mod == 3) {
        popwords(1);
        mov(reg16(d.rm), di);
        return;
    }
    address(d, true, true);
    mov(rdx, rsi);
    popwords(1);  // the second word would go to edx: there is none
    mov(word[rdx], di);
}

void Emitter::emit_call_far(const Insn& d) {
    pushslots(2);
    mov(r13w, ax);
    movzx(ecx, sreg(CS));
    mov(word[rsi], cx);
    mov(word[rdi], d.next);
    exitto(d.imm2, d.imm, true);
}

void Emitter::emit_jmp_far(const Insn& d) {
    exitflags();
    exitto(d.imm2, d.imm, true);
}

void Emitter::emit_retf(const Insn& d) {
    spillflags();
    popwords(2, d.op == 0xCA ? d.imm : 0);
    setseg(CS, edx);
    exitdynamic(true, di);
}

}  // namespace dosrun::jit

#endif
