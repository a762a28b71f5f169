// The translating engine's control flow within a segment: conditional
// jumps, loops, near jumps, calls and returns.
#include "dosrun/jit/emitter.h"

#ifdef DOSRUN_TRANSLATE

namespace dosrun::jit {

void Emitter::emit_jcc(const Insn& d) {
    const int c = d.op & 15;
    need(d.row->reads);
    Xbyak::Label taken;
    if (deadto_[0] || deadto_[1]) {
        // A way that sets the flags again leaves them in the host's; the
        // other writes them out on its own path.
        jumpif(c, taken);
        const std::uint16_t avail = avail_, dirty = dirty_, zero = zero_;
        if (deadto_[0]) avail_ = dirty_ = zero_ = 0;
        else spillflags();
        exitto(cs_, d.next, false);
        L(taken);
        avail_ = avail;
        dirty_ = dirty;
        zero_ = zero;
        if (deadto_[1]) avail_ = dirty_ = zero_ = 0;
        else spillflags();
    } else {
        setcond(c, dil);
        spillflags();
        test(dil, dil);
        jnz(taken, T_NEAR);
        exitto(cs_, d.next, false);
        L(taken);
    }
    exitto(cs_, std::uint16_t(d.next + std::int8_t(d.imm)), false);
}

// LOOPNZ, LOOPZ, LOOP, JCXZ
void Emitter::emit_loop(const Insn& d) {
    const std::uint16_t target = std::uint16_t(d.next + std::int8_t(d.imm));
    spillflags();
    Xbyak::Label no;
    if (d.op == 0xE3) {
        test(r9w, r9w);
        jnz(no, T_NEAR);
    } else {
        dec(r9w);
        jz(no, T_NEAR);
        if (d.op != 0xE2) {
            test(flagword(), ZF);
            if (d.op == 0xE0) jnz(no, T_NEAR);
            else jz(no, T_NEAR);
        }
    }
    exitto(cs_, target, false);
    L(no);
    exitto(cs_, d.next, false);
}

// JMP near and short
void Emitter::emit_jmp_near(const Insn& d) {
    exitflags();
    const std::uint16_t rel = d.op == 0xE9 ? d.imm : std::uint16_t(std::int8_t(d.imm));
    exitto(cs_, std::uint16_t(d.next + rel), false);
}

void Emitter::emit_jmp_indirect(const Insn& d) {
    spillflags();
    address(d, true, false);
    movzx(edx, rmop(d, true));
    exitdynamic(false, dx);
}

void Emitter::emit_call_near(const Insn& d) {
    spillflags();
    mov(di, d.next);
    push1();
    exitto(cs_, std::uint16_t(d.next + d.imm), false);
}

// the target is read before the push
void Emitter::emit_call_indirect(const Insn& d) {
    spillflags();
    address(d, true, false);
    movzx(edx, rmop(d, true));
    mov(di, d.next);
    push1();
    exitdynamic(false, dx);
}

void Emitter::emit_ret(const Insn& d) {
    spillflags();
    popwords(1, d.op == 0xC2 ? d.imm : 0);
    exitdynamic(false, di);
}

}  // namespace dosrun::jit

#endif
