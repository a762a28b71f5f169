// The translating engine: guest code is turned into x86-64 code a block at
// a time (a block ends at a jump, call, return, or before an instruction it
// does not handle) and the translations are cached by linear address and
// entered from one another without coming back here. Everything a block does
// not handle (string instructions, interrupts, flags loads, shifts, faults,
// rare opcodes) runs on the interpreter core one instruction at a time, on
// the same memory, so every stop, message and result is the core's.
//
// Guest state lives in a context block that rbx points to; guest memory is
// the core's own array (r15). The guest's arithmetic flags stay in the
// host's flags from the instruction that makes them to the one that reads
// them and are written back only where host code would clobber them, so a
// compare and its jump cost what they cost natively.
//
// Each block is charged its instruction count on entry; with less budget
// left than that the core steps instead, so a budget stop falls on the same
// instruction as in the core. Stores check a byte map of the guest bytes
// that have translations; a store into one is handed to the core, which
// watches the same map, and the translations of what it wrote are dropped. Translations are
// written while their pages are writable and run only once they are
// read-and-execute again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "common/failure.h"
#include "dosrun/dosrun.h"
#include "dosrun/jit/decode.h"
#include "dosrun/x86.h"

#if defined(__x86_64__) && defined(__linux__)
#include <xbyak/xbyak.h>
#define DOSRUN_TRANSLATE 1
#endif

namespace dosrun {

#ifndef DOSRUN_TRANSLATE

std::unique_ptr<Machine> makejit(bool) { return makecpu(); }

#else

namespace {

using namespace x86;
using jit::Flags;
using jit::Insn;

struct Block;

// What the generated code sees of the machine.
struct Context {
    Registers regs;
    std::uint32_t base[4] = {};  // segment * 16, in the order ES CS SS DS
    std::uint64_t budget = 0;
    std::uint32_t pending = 0;   // 1 + the link whose target the dispatcher is to find
    Block* const* table = nullptr;  // blocks by linear address
    std::uint16_t kept = 0;         // flags kept for the side exits (LAHF in the high byte, SETO in the low)
};

// One translation, or a marker that the core runs the instruction there.
struct Block {
    std::uint16_t cs = 0, ip = 0;   // the generated lookups compare cs at offset 0
    std::uint32_t linear = 0;
    const std::uint8_t* entry = nullptr;  // at offset 8
    std::uint32_t length = 0;             // guest bytes it was made from
    std::vector<std::uint32_t> incoming;  // links that lead straight into it
};
static_assert(offsetof(Block, cs) == 0 && offsetof(Block, entry) == 8);

enum Exit : int { exitdispatch = 0, exitstep = 1 };

std::uint32_t sx16(std::uint32_t v) { return std::uint32_t(std::int32_t(std::int16_t(v))); }

using namespace Xbyak::util;

// Where guest registers live while translated code runs: AX CX DX BX SP BP
// in host registers (their low bytes AL CL DL BL too; AH CH DH BH have no
// encoding there, so instructions on those are left to the core), SI and
// DI in the context. The way in loads them, the ways out store them.
const Xbyak::Reg16* hosted(int i) {
    static const Xbyak::Reg16* const map[8] = {&r8w, &r9w, &r10w, &r11w, &r13w, &bp, nullptr, nullptr};
    return map[i];
}

// An operand in a host register or in memory, usable where Xbyak takes
// either.
struct Opnd {
    Xbyak::Reg reg;
    Xbyak::Address mem{0, false, Xbyak::RegExp()};
    bool isreg = false;
    operator const Xbyak::Operand&() const {
        if (isreg) return reg;
        return mem;
    }
};

// Emits one block. Host registers: rbx the context, r15 guest memory, r14
// the map of translated guest bytes, r12 the stack segment's base; r8-r11, r13, rbp
// guest registers (see hosted); rax rcx rdx rsi rdi scratch.
class Emitter : public Xbyak::CodeGenerator {
public:
    // Where an exit to a known cs:ip jumps through; it starts out at the
    // exit's own way to the dispatcher.
    struct Link {
        std::uint32_t slot = 0;
        Xbyak::Label resolve;
    };
    struct Full {};  // no link slot left

    Emitter(std::uint8_t* at, std::size_t size, const void* dispatchstub, const void* stepstub, const void** slots,
            std::uint32_t& nextslot, std::uint32_t maxslots)
        : Xbyak::CodeGenerator(size, at), dispatch_(dispatchstub), step_(stepstub), slots_(slots),
          nextslot_(nextslot), maxslots_(maxslots) {}

    std::deque<Link> links;

    void block(std::uint16_t cs, const std::vector<Insn>& code) {
        cs_ = cs;
        code_ = &code;
        const int n = int(code.size());
        Xbyak::Label nobudget;
        sub(budgetword(), n);
        jb(nobudget, T_NEAR);
        for (k_ = 0; k_ < n; ++k_) {
            insn_ = &code[std::size_t(k_)];
            side_ = nullptr;
            translate(*insn_);
        }
        if (!endsblock(code.back())) {
            clobber();
            exitto(cs_, code.back().next, false);
        }
        for (auto& s : sides_) {
            L(s.label);
            if (s.kept) {
                mov(ax, word[rbx + int(offsetof(Context, kept))]);
                merge(s.kept, s.keptzero);
            }
            mov(ipword(), s.ip);
            add(budgetword(), n - s.k);
            jmp(step_, T_NEAR);
        }
        L(nobudget);  // entered by a link, the context's ip is the block before's
        add(budgetword(), n);
        mov(ipword(), code.front().ip);
        jmp(step_, T_NEAR);
    }

    // The guest registers between the host's and the context, at the ways
    // in and out.
    static void load(Xbyak::CodeGenerator& g) {
        for (int i = 0; i < 8; ++i)
            if (hosted(i)) g.movzx(hosted(i)->cvt32(), g.word[g.rbx + int(offsetof(Context, regs)) + 2 * i]);
    }
    static void store(Xbyak::CodeGenerator& g) {
        for (int i = 0; i < 8; ++i)
            if (hosted(i)) g.mov(g.word[g.rbx + int(offsetof(Context, regs)) + 2 * i], *hosted(i));
    }

private:
    struct Side {
        Xbyak::Label label;
        std::uint16_t ip = 0;
        int k = 0;
        std::uint16_t kept = 0, keptzero = 0;  // flags to take from the context's `kept`
    };
    const void* dispatch_;
    const void* step_;
    const void** slots_;
    std::uint32_t& nextslot_;
    std::uint32_t maxslots_;
    std::uint16_t cs_ = 0;
    int k_ = 0;
    const Insn* insn_ = nullptr;
    const std::vector<Insn>* code_ = nullptr;
    std::deque<Side> sides_;
    Side* side_ = nullptr;
    // The guest flags the host's flags hold (avail), and those of them the
    // context does not have yet (dirty); zero: dirty flags that are 0
    // whatever the host says (AF after a logical operation).
    std::uint16_t avail_ = 0, dirty_ = 0, zero_ = 0;
    // Dirty flags a later instruction sets again, kept in the context's
    // `kept` because a store on the way there may rewrite that instruction
    // and leave to the core: the side exits up to it (keptuntil_) put them
    // into the context's flags.
    std::uint16_t kept_ = 0, keptzero_ = 0;
    int keptuntil_ = -1;
    // The instruction that pushed the word still in di (eax its SP), so
    // a POP right after it needs neither memory nor checks.
    int pushed_ = -2;

    // ------------------------------------------------------------ context

    static int rg(int i) { return int(offsetof(Context, regs)) + 2 * i; }
    Opnd reg16(int i) {
        Opnd o;
        if (hosted(i)) {
            o.reg = *hosted(i);
            o.isreg = true;
        } else {
            o.mem = word[rbx + rg(i)];
        }
        return o;
    }
    Opnd reg8(int i) {
        if (i >= 4) throw std::logic_error("a high byte register reached the translator");
        Opnd o;
        o.reg = hosted(i)->cvt8();
        o.isreg = true;
        return o;
    }
    Xbyak::Address sreg(int i) { return word[rbx + int(offsetof(Context, regs) + offsetof(Registers, es)) + 2 * i]; }
    Xbyak::Address segbase(int i) { return dword[rbx + int(offsetof(Context, base)) + 4 * i]; }
    Xbyak::Address ipword() { return word[rbx + int(offsetof(Context, regs) + offsetof(Registers, ip))]; }
    Xbyak::Address flagword() { return word[rbx + int(offsetof(Context, regs) + offsetof(Registers, flags))]; }
    Xbyak::Address flagbyte(int i) { return byte[rbx + int(offsetof(Context, regs) + offsetof(Registers, flags)) + i]; }
    Xbyak::Address budgetword() { return qword[rbx + int(offsetof(Context, budget))]; }

    // The side exit of the current instruction: the core runs it instead.
    // Taken only before the instruction has changed anything.
    const Xbyak::Label& side() {
        if (!side_) {
            side_ = &sides_.emplace_back();
            side_->ip = insn_->ip;
            side_->k = k_;
            if (k_ <= keptuntil_) {
                side_->kept = kept_;
                side_->keptzero = keptzero_;
            }
        }
        return side_->label;
    }

    // ------------------------------------------------------------ flags

    // Writes the host's newer flags into the context before host code that
    // changes the host's flags (uses rax and rcx). LAHF gives the low byte
    // in the layout of the guest's, with bit 1 set as the 8086 has it.
    void clobber() {
        if (dirty_) {
            bool store = false;
            const int until = setter(store);
            if (until >= 0 && store) {
                lahf();
                seto(al);
                mov(word[rbx + int(offsetof(Context, kept))], ax);
                kept_ = dirty_;
                keptzero_ = zero_;
                keptuntil_ = until;
            }
            if (until >= 0) dirty_ = 0;
        }
        if (dirty_ & 0xD5) lahf();
        if (dirty_ & OF) seto(al);
        merge(dirty_, zero_);
        avail_ = dirty_ = zero_ = 0;
    }
    // Puts the flags in `dirty` from ah (as LAHF gives them) and al (as SETO
    // does) into the context's, those in `zero` as 0.
    void merge(std::uint16_t dirty, std::uint16_t zero) {
        const std::uint8_t low = std::uint8_t(dirty & 0xD5), keep = std::uint8_t(low & ~zero);
        if (low == 0xD5) {
            if (keep != low) and_(ah, std::uint8_t(keep | 0x02));
            mov(flagbyte(0), ah);
        } else if (low) {
            and_(ah, keep);
            mov(cl, flagbyte(0));
            and_(cl, std::uint8_t(~low));
            or_(ah, cl);
            mov(flagbyte(0), ah);
        }
        if (dirty & OF) {
            shl(al, 3);
            and_(flagbyte(1), std::uint8_t(~(OF >> 8)));
            or_(flagbyte(1), al);
        }
    }
    // The instruction, this one or a later one of the block, that sets the
    // flags again before anything reads them, or -1: up to it they need not
    // be in the context. Whoever runs the instructions in between, core or
    // translation, with the budget the block was charged for, gets there,
    // unless one of them stores (`store`) and rewrites what follows.
    int setter(bool& store) const {
        for (std::size_t i = std::size_t(k_); i < code_->size(); ++i) {
            const Insn& d = (*code_)[i];
            switch (flagsuse(d)) {
            case Flags::set: return int(i);
            case Flags::untouched:
                store = store || stores(d);
                continue;
            default: return -1;
            }
        }
        return -1;
    }
    // Puts the flags in `need` into the host's flags (uses rcx).
    void need(std::uint16_t mask) {
        if ((avail_ & mask) == mask && !(zero_ & mask)) return;
        clobber();
        movzx(ecx, flagword());
        and_(ecx, std::uint32_t(arith));
        push(rcx);
        popfq();
        avail_ = arith;
    }
    void produced(std::uint16_t mask, std::uint16_t zero = 0) {
        avail_ = mask;
        dirty_ = mask;
        zero_ = zero;
    }

    // ------------------------------------------------------------ operands

    // The r/m operand: a guest register, or guest memory at r15 + rsi once
    // `address` has run.
    Opnd rmop(const Insn& d, bool w) {
        if (d.mod == 3) return w ? reg16(d.rm) : reg8(d.rm);
        Opnd o;
        o.mem = w ? word[r15 + rsi] : byte[r15 + rsi];
        return o;
    }
    Opnd regop(const Insn& d, bool w) { return w ? reg16(d.reg) : reg8(d.reg); }
    // Scratch registers of an operand's size.
    Xbyak::Reg t1(bool w) const { return w ? Xbyak::Reg(cx) : Xbyak::Reg(cl); }
    Xbyak::Reg t2(bool w) const { return w ? Xbyak::Reg(di) : Xbyak::Reg(dil); }

    // Zero-extends guest register i into the 32-bit host register r.
    void word32(const Xbyak::Reg32& r, int i) {
        if (hosted(i)) movzx(r, *hosted(i));
        else movzx(r, word[rbx + rg(i)]);
    }

    // The offset of the memory operand into eax (flags untouched; uses ecx).
    void offset(const Insn& d) {
        static constexpr int first[8] = {BX, BX, BP, BP, SI, DI, BP, BX};
        static constexpr int second[8] = {SI, DI, SI, DI, -1, -1, -1, -1};
        if (d.mod == 0 && d.rm == 6) {
            mov(eax, std::uint32_t(d.disp));
            return;
        }
        word32(eax, first[d.rm]);
        if (second[d.rm] >= 0) {
            word32(ecx, second[d.rm]);
            lea(eax, ptr[rax + rcx + d.disp]);
        } else if (d.disp) {
            lea(eax, ptr[rax + d.disp]);
        } else {
            return;
        }
        movzx(eax, ax);
    }
    int segment(const Insn& d) {
        if (d.seg >= 0) return d.seg;
        if (d.mod == 0 && d.rm == 6) return DS;
        return (d.rm == 2 || d.rm == 3 || d.rm == 6) ? SS : DS;
    }
    // Points rsi at the r/m memory operand; a word at offset FFFFh and a
    // store into translated code leave through the side exit.
    void address(const Insn& d, bool w, bool store) {
        if (d.mod == 3) return;
        const bool fixed = d.mod == 0 && d.rm == 6;
        if ((w && !fixed) || store) clobber();
        offset(d);
        if (w && !fixed) {
            cmp(eax, 0xFFFF);
            je(side(), T_NEAR);
        }
        if (segment(d) == SS) {
            lea(rsi, ptr[r12 + rax]);
        } else {
            mov(esi, segbase(segment(d)));
            lea(rsi, ptr[rsi + rax]);
        }
        if (store) storecheck(rsi, w);
    }
    void storecheck(const Xbyak::Reg64& at, bool w) {
        if (w) cmp(word[r14 + at], 0);
        else cmp(byte[r14 + at], 0);
        jne(side(), T_NEAR);
    }

    // ------------------------------------------------------------ stack

    // rsi (and for n = 2 rdi): the guest addresses of the words at SP - 2
    // and SP - 4, after the checks; eax keeps the new SP.
    void pushslots(int n) {
        clobber();
        movzx(eax, r13w);
        for (int i = 1; i <= n; ++i) {
            lea(eax, ptr[rax - 2]);
            movzx(eax, ax);
            cmp(eax, 0xFFFF);
            je(side(), T_NEAR);
            lea(i == 1 ? rsi : rdi, ptr[r12 + rax]);
            storecheck(i == 1 ? rsi : rdi, true);
        }
    }
    // Pushes the word in di.
    void push1() {
        pushslots(1);
        mov(r13w, ax);
        mov(word[r15 + rsi], di);
        pushed_ = k_;
    }
    // Pops n words (1 or 2) into edi and, for the second, edx; SP moves by
    // 2*n + extra.
    void popwords(int n, std::uint16_t extra = 0) {
        clobber();
        movzx(eax, r13w);
        for (int i = 0; i < n; ++i) {
            cmp(eax, 0xFFFF);
            je(side(), T_NEAR);
            lea(rsi, ptr[r12 + rax]);
            movzx(i == 0 ? edi : edx, word[r15 + rsi]);
            lea(eax, ptr[rax + 2]);
            movzx(eax, ax);
        }
        if (extra) lea(eax, ptr[rax + extra]);
        mov(r13w, ax);
    }

    // ------------------------------------------------------------ exits

    void setseg(int s, const Xbyak::Reg32& v) {  // v: the value, changed to base
        mov(sreg(s), v.cvt16());
        lea(v, ptr[v.cvt64() * 8]);
        lea(v, ptr[v.cvt64() + v.cvt64()]);
        mov(segbase(s), v);
        if (s == SS) mov(r12d, v);
    }
    // Leaves for a known cs:ip through its link: straight into the
    // translation there once the dispatcher has found one. The flags must
    // be in the context.
    void exitto(std::uint16_t cs, std::uint16_t to, bool far) {
        if (far) {
            mov(sreg(CS), cs);
            mov(segbase(CS), std::uint32_t(cs) << 4);
        }
        if (nextslot_ >= maxslots_) throw Full{};
        Link& l = links.emplace_back();
        l.slot = nextslot_++;
        jmp(qword[rip + static_cast<const void*>(slots_ + l.slot)]);
        L(l.resolve);
        mov(ipword(), to);
        mov(dword[rbx + int(offsetof(Context, pending))], l.slot + 1);
        jmp(dispatch_, T_NEAR);
    }
    // Leaves for the cs:ip in the context, through the block table.
    void exitdynamic(bool far) {
        movzx(eax, ipword());
        add(eax, segbase(CS));
        mov(rcx, qword[rbx + int(offsetof(Context, table))]);
        mov(rdx, qword[rcx + rax * 8]);
        test(rdx, rdx);
        jz(dispatch_);
        if (far) {
            movzx(ecx, sreg(CS));
            cmp(word[rdx], cx);
        } else {
            cmp(word[rdx], sx16(cs_));
        }
        jne(dispatch_);
        jmp(qword[rdx + 8]);
    }

    // ------------------------------------------------------------ ALU

    template <class D, class S> void alu(int op, const D& dst, const S& src) {
        const Xbyak::Operand& o = dst;
        switch (op) {
        case 0: add(o, src); break;
        case 1: or_(o, src); break;
        case 2: adc(o, src); break;
        case 3: sbb(o, src); break;
        case 4: and_(o, src); break;
        case 5: sub(o, src); break;
        case 6: xor_(o, src); break;
        default: cmp(o, src); break;
        }
    }
    void aluflags(int op) {
        if (op == 2 || op == 3) need(CF);
    }
    void alued(int op) {
        const bool logic = op == 1 || op == 4 || op == 6;
        produced(arith, logic ? AF : 0);
    }
    void setcond(int c, const Xbyak::Reg8& r) {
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
        default: setnle(r); break;
        }
    }
    // INC and DEC keep CF: from the host when it has it, else from the context.
    void incdec(const Xbyak::Operand& a, bool dec) {
        if (dec) this->dec(a);
        else inc(a);
        const std::uint16_t made = arith & ~CF;
        if (avail_ & CF) {
            dirty_ |= made;
            zero_ &= ~made;
        } else {
            produced(made);
        }
    }

    // ------------------------------------------------------------ emitters

    using Emit = void (Emitter::*)(const Insn&);

    // The emitter x86.def names for the instruction's row.
    void translate(const Insn& d) {
        static constexpr Emit bytetable[256] = {
#define OP(byte, mnemonic, handler, modrm, width, imm, implied, reads, writes, store, traits, emitter) \
    &Emitter::emit_##emitter,
#define GROUP(...)
#include "dosrun/x86.def"
#undef OP
#undef GROUP
        };
        static constexpr Emit grouptable[x86::groups * 8] = {
#define OP(...)
#define GROUP(group, digit, mnemonic, immediate, implied, reads, writes, store, traits, emitter) \
    &Emitter::emit_##emitter,
#include "dosrun/x86.def"
#undef OP
#undef GROUP
        };
        const int g = d.opcode->group();
        (this->*(g ? grouptable[(g - 1) * 8 + d.reg] : bytetable[d.op]))(d);
    }
    [[noreturn]] void emit_core(const Insn&) {
        throw std::logic_error("an opcode the decoder lets through has no translation");
    }

    // ALU r/m, reg and reg, r/m
    void emit_alu_rm(const Insn& d) {
        const bool w = d.op & 1;
        const int kind = d.op >> 3;
        const bool todest = !(d.op & 2);
        address(d, w, todest && kind != 7);
        aluflags(kind);
        if (todest) {
            mov(t2(w), regop(d, w));
            alu(kind, rmop(d, w), t2(w));
        } else {
            mov(t2(w), rmop(d, w));
            alu(kind, regop(d, w), t2(w));
        }
        alued(kind);
    }
    // ALU AL/AX, imm
    void emit_alu_acc(const Insn& d) {
        const int kind = d.op >> 3;
        aluflags(kind);
        if (d.op & 1) alu(kind, reg16(AX), sx16(d.imm));
        else alu(kind, reg8(AX), std::uint32_t(d.imm));
        alued(kind);
    }
    // Group 1: ALU r/m, imm
    void emit_alu_imm(const Insn& d) {
        const bool w = d.op & 1;
        const std::uint32_t y =
            d.op == 0x81 ? sx16(d.imm) : d.op == 0x83 ? sx16(std::uint16_t(std::int8_t(d.imm))) : d.imm;
        address(d, w, d.reg != 7);
        aluflags(d.reg);
        alu(d.reg, rmop(d, w), y);
        alued(d.reg);
    }
    void emit_push_sreg(const Insn& d) {
        clobber();
        mov(di, sreg(d.op >> 3));
        push1();
    }
    void emit_pop_sreg(const Insn& d) {
        popwords(1);
        setseg(d.op >> 3, edi);
    }
    void emit_incdec_r16(const Insn& d) { incdec(reg16(d.op & 7), d.op >= 0x48); }
    // PUSH r16; the 8086 pushes SP as it is after the decrement
    void emit_push_r16(const Insn& d) {
        clobber();
        if (d.op == 0x54) {
            pushslots(1);
            mov(r13w, ax);
            mov(word[r15 + rsi], ax);
            return;
        }
        mov(di, reg16(d.op & 7));
        push1();
    }
    void emit_pop_r16(const Insn& d) {
        if (pushed_ == k_ - 1) {
            lea(eax, ptr[rax + 2]);
            mov(r13w, ax);
        } else {
            popwords(1);
        }
        mov(reg16(d.op & 7), di);
    }
    void emit_jcc(const Insn& d) {
        const int c = d.op & 15;
        need(d.row->reads);
        setcond(c, dil);
        clobber();
        Xbyak::Label taken;
        test(dil, dil);
        jnz(taken, T_NEAR);
        exitto(cs_, d.next, false);
        L(taken);
        exitto(cs_, std::uint16_t(d.next + std::int8_t(d.imm)), false);
    }
    void emit_xchg_ax(const Insn& d) {
        mov(cx, reg16(AX));
        mov(di, reg16(d.op & 7));
        mov(reg16(AX), di);
        mov(reg16(d.op & 7), cx);
    }
    void emit_mov_reg_imm(const Insn& d) {
        if (d.op < 0xB8) mov(reg8(d.op & 7), d.imm);
        else mov(reg16(d.op & 7), d.imm);
    }
    // LOOPNZ, LOOPZ, LOOP, JCXZ
    void emit_loop(const Insn& d) {
        const std::uint16_t target = std::uint16_t(d.next + std::int8_t(d.imm));
        clobber();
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
    void emit_push_imm(const Insn& d) {
        clobber();
        mov(di, d.op == 0x68 ? d.imm : std::uint16_t(std::int8_t(d.imm)));
        push1();
    }
    void emit_imul_imm(const Insn& d) {
        address(d, true, false);
        clobber();
        const std::uint16_t y = d.op == 0x69 ? d.imm : std::uint16_t(std::int8_t(d.imm));
        imul(ax, rmop(d, true), std::int16_t(y));
        mov(reg16(d.reg), ax);
        produced(CF | OF);
    }
    void emit_test_rm(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, false);
        mov(t2(w), regop(d, w));
        test(rmop(d, w), t2(w));
        produced(arith, AF);
    }
    void emit_xchg_rm(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, d.mod != 3);
        mov(t1(w), rmop(d, w));
        mov(t2(w), regop(d, w));
        mov(rmop(d, w), t2(w));
        mov(regop(d, w), t1(w));
    }
    // MOV r/m, reg and reg, r/m
    void emit_mov_rm(const Insn& d) {
        const bool w = d.op & 1;
        if (d.op < 0x8A) {
            address(d, w, true);
            mov(t2(w), regop(d, w));
            mov(rmop(d, w), t2(w));
        } else {
            address(d, w, false);
            mov(t2(w), rmop(d, w));
            mov(regop(d, w), t2(w));
        }
    }
    void emit_mov_from_sreg(const Insn& d) {
        address(d, true, true);
        mov(di, sreg(d.reg & 3));
        mov(rmop(d, true), di);
    }
    void emit_lea(const Insn& d) {
        offset(d);
        mov(reg16(d.reg), ax);
    }
    void emit_mov_to_sreg(const Insn& d) {
        address(d, true, false);
        movzx(edi, rmop(d, true));
        setseg(d.reg & 3, edi);
    }
    // POP r/m: the operand's address comes from the registers before the pop
    void emit_pop_rm(const Insn& d) {
        clobber();
        if (d.mod == 3) {
            popwords(1);
            mov(reg16(d.rm), di);
            return;
        }
        address(d, true, true);
        mov(rdx, rsi);
        popwords(1);  // the second word would go to edx: there is none
        mov(word[r15 + rdx], di);
    }
    void emit_nop(const Insn&) {}
    void emit_cbw(const Insn&) {
        movsx(eax, r8b);
        mov(r8w, ax);
    }
    void emit_cwd(const Insn&) {
        movsx(eax, r8w);
        cdq();
        mov(r10w, dx);
    }
    void emit_call_far(const Insn& d) {
        pushslots(2);
        mov(r13w, ax);
        movzx(ecx, sreg(CS));
        mov(word[r15 + rsi], cx);
        mov(word[r15 + rdi], d.next);
        exitto(d.imm2, d.imm, true);
    }
    // MOV AL/AX, [offset] and back
    void emit_mov_moffs(const Insn& d) {
        const bool w = d.op & 1;
        const bool store = d.op >= 0xA2;
        if (store) clobber();
        mov(esi, segbase(d.seg >= 0 ? d.seg : DS));
        lea(rsi, ptr[rsi + d.imm]);
        if (store) {
            storecheck(rsi, w);
            if (w) mov(word[r15 + rsi], r8w);
            else mov(byte[r15 + rsi], r8b);
        } else {
            if (w) mov(r8w, word[r15 + rsi]);
            else mov(r8b, byte[r15 + rsi]);
        }
    }
    void emit_test_acc(const Insn& d) {
        if (d.op & 1) test(r8w, d.imm);
        else test(r8b, d.imm);
        produced(arith, AF);
    }
    void emit_ret(const Insn& d) {
        popwords(1, d.op == 0xC2 ? d.imm : 0);
        mov(ipword(), di);
        exitdynamic(false);
    }
    void emit_retf(const Insn& d) {
        popwords(2, d.op == 0xCA ? d.imm : 0);
        mov(ipword(), di);
        setseg(CS, edx);
        exitdynamic(true);
    }
    void emit_mov_rm_imm(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, true);
        mov(rmop(d, w), d.imm);
    }
    void emit_call_near(const Insn& d) {
        clobber();
        mov(di, d.next);
        push1();
        exitto(cs_, std::uint16_t(d.next + d.imm), false);
    }
    // JMP near and short
    void emit_jmp_near(const Insn& d) {
        clobber();
        const std::uint16_t rel = d.op == 0xE9 ? d.imm : std::uint16_t(std::int8_t(d.imm));
        exitto(cs_, std::uint16_t(d.next + rel), false);
    }
    void emit_jmp_far(const Insn& d) {
        clobber();
        exitto(d.imm2, d.imm, true);
    }
    // CMC CLC STC CLI STI CLD STD
    void emit_flag_bit(const Insn& d) {
        const std::uint8_t op = d.op;
        clobber();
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

    // Group 3
    void emit_test_imm(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, false);
        test(rmop(d, w), w ? d.imm : d.imm & 0xFF);
        produced(arith, AF);
    }
    void emit_not(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, true);
        not_(rmop(d, w));
    }
    void emit_neg(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, true);
        neg(rmop(d, w));
        produced(arith);
    }
    // MUL and IMUL
    void emit_mul(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, false);
        clobber();
        if (w) movzx(eax, r8w);
        else movzx(eax, r8b);
        if (d.reg == 4) mul(rmop(d, w));
        else imul(rmop(d, w));
        mov(r8w, ax);
        if (w) mov(r10w, dx);
        produced(CF | OF);
    }
    // DIV and IDIV; a zero divisor or a quotient too big leaves through
    // the side exit, and the core raises the divide error.
    void emit_div(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, false);
        clobber();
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
        movzx(eax, al);
        shl(edx, 8);
        or_(eax, edx);
        mov(r8w, ax);
    }
    // eax / ecx into eax, the remainder into edx, when the quotient fits
    // `limit` (as a signed number for IDIV). By -1 a quotient may not fit
    // even 32 bits: the core divides by that.
    void quotient(bool sign, std::uint32_t limit) {
        test(ecx, ecx);
        jz(side(), T_NEAR);
        if (sign) {
            cmp(ecx, -1);
            je(side(), T_NEAR);
            cdq();
            idiv(ecx);
            lea(esi, ptr[rax + (limit + 1) / 2]);
            cmp(esi, limit);
        } else {
            xor_(edx, edx);
            div(ecx);
            cmp(eax, limit);
        }
        ja(side(), T_NEAR);
    }

    // Groups 4 and 5
    void emit_incdec_rm(const Insn& d) {
        const bool w = d.op & 1;
        address(d, w, true);
        incdec(rmop(d, w), d.reg == 1);
    }
    // the target is read before the push
    void emit_call_indirect(const Insn& d) {
        clobber();
        address(d, true, false);
        movzx(edx, rmop(d, true));
        mov(di, d.next);
        push1();
        mov(ipword(), dx);
        exitdynamic(false);
    }
    void emit_jmp_indirect(const Insn& d) {
        clobber();
        address(d, true, false);
        movzx(edx, rmop(d, true));
        mov(ipword(), dx);
        exitdynamic(false);
    }
    // PUSH r/m; PUSH SP pushes the decremented value
    void emit_push_rm(const Insn& d) {
        clobber();
        if (d.mod == 3 && d.rm == SP) {
            pushslots(1);
            mov(r13w, ax);
            mov(word[r15 + rsi], ax);
            return;
        }
        address(d, true, false);
        mov(di, rmop(d, true));
        push1();
    }
};

constexpr std::size_t codesize = 32u << 20;     // host code for all translations
constexpr std::uint32_t maxslots = 1u << 19;    // links between translations
constexpr std::size_t window = 64u << 10;       // the most one block can need
constexpr std::size_t maxinsns = 48;            // guest instructions in one block
constexpr std::uint8_t maxchurn = 4;            // drops before an address is left to the core
constexpr std::uint64_t coldstretch = 32;       // instructions the core runs of code not seen before

// The code, then the link slots on pages of their own that stay writable
// and are never executable.
constexpr std::size_t mapsize = codesize + maxslots * sizeof(void*);
struct Unmap {
    void operator()(std::uint8_t* p) const { ::munmap(p, mapsize); }
};
struct Free {
    void operator()(void* p) const { std::free(p); }
};

class Jit final : public Machine {
public:
    explicit Jit(bool eager) : eager_(eager), core_(makecpu()), mem_(core_->memory()) {
        table_.reset(static_cast<Block**>(std::calloc(memorysize, sizeof(Block*))));
        codemap_.reset(static_cast<std::uint8_t*>(std::calloc(memorysize + 2, 1)));
        churn_.reset(static_cast<std::uint8_t*>(std::calloc(memorysize, 1)));
        heat_.reset(static_cast<std::uint8_t*>(std::calloc(memorysize, 1)));
        if (!table_ || !codemap_ || !churn_ || !heat_ || !mem_) return;
        ctx_.table = table_.get();
        void* p = ::mmap(nullptr, mapsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        code_.reset(static_cast<std::uint8_t*>(p));
        slots_ = reinterpret_cast<const void**>(code_.get() + codesize);
        resolve_.resize(maxslots);
        try {
            trampolines();
        } catch (const Xbyak::Error&) {
            code_.reset();
            return;
        }
        if (::mprotect(code_.get(), codesize, PROT_READ | PROT_EXEC) != 0) code_.reset();
        core_->watch(codemap_.get());
    }

    Registers registers() const override { return ctx_.regs; }
    void setregisters(const Registers& r) override {
        ctx_.regs = r;
        ctx_.regs.flags = std::uint16_t((r.flags & storedflags) | fixedflags);
        bases();
    }
    void read(std::uint32_t addr, void* dst, std::size_t n) const override { core_->read(addr, dst, n); }
    void write(std::uint32_t addr, const void* src, std::size_t n) override {
        core_->write(addr, src, n);
        for (std::size_t i = 0; i < n; ++i) {
            if (codemap_[addr + i]) {
                invalidate(addr, std::uint32_t(addr + n - 1));
                break;
            }
        }
    }
    std::uint8_t lastinterrupt() const override { return core_->lastinterrupt(); }
    std::uint8_t* memory() override { return mem_; }

    Stop run(std::uint64_t& budget) override {
        if (!code_) {  // no executable memory here: the core alone
            core_->setregisters(ctx_.regs);
            Stop why = core_->run(budget);
            ctx_.regs = core_->registers();
            bases();
            return why;
        }
        ctx_.budget = budget;
        Stop why = Stop::budget;
        for (;;) {
            // An exit whose link is not set yet asks for its target's entry.
            const std::uint32_t link = ctx_.pending;
            const std::uint64_t flushes = flushes_;
            ctx_.pending = 0;
            if (ctx_.budget == 0) break;
            if (ctx_.regs.flags & TF) {  // the core traps after each instruction
                if (corestep(why, 1)) break;
                continue;
            }
            const std::uint32_t linear = ctx_.base[CS] + ctx_.regs.ip;
            Block* b = table_[linear];
            if (!b || b->cs != ctx_.regs.cs) {
                // Code seen for the first time runs on the core, a stretch
                // at a time; what is seen again gets translated.
                if (!eager_ && !heat_[linear]) {
                    heat_[linear] = 1;
                    if (corestep(why, coldstretch)) break;
                    continue;
                }
                b = translate(ctx_.regs.cs, ctx_.regs.ip);
            }
            if (link && flushes_ == flushes && b->entry != stepstub_) {
                slots_[link - 1] = b->entry;
                b->incoming.push_back(link - 1);
            }
            int how = exitstep;
            if (b->entry != stepstub_) how = enter_(&ctx_, b->entry);
            if (how == exitstep && corestep(why, 1)) break;
        }
        budget = ctx_.budget;
        return why;
    }

private:
    bool eager_;  // translate code the first time it runs
    std::unique_ptr<Core> core_;  // steps whole instructions the translation leaves to it
    std::uint8_t* mem_;
    Context ctx_;
    std::unique_ptr<Block*[], Free> table_;
    std::unique_ptr<std::uint8_t[], Free> codemap_;  // per guest byte: translations made from it
    std::unique_ptr<std::uint8_t[], Free> churn_;    // per guest address: its translations dropped
    std::unique_ptr<std::uint8_t[], Free> heat_;     // per guest address: run before
    std::unique_ptr<std::uint8_t, Unmap> code_;
    std::size_t used_ = 0, fixed_ = 0;  // bytes of code_ in use; the trampolines' share
    std::deque<Block> blocks_;
    const void** slots_ = nullptr;          // the links, in code_ after the code
    std::vector<const void*> resolve_;      // each link's way to the dispatcher
    std::uint32_t nextslot_ = 0;
    std::uint64_t flushes_ = 0;
    int (*enter_)(Context*, const void*) = nullptr;
    const std::uint8_t* dispatchstub_ = nullptr;
    const std::uint8_t* stepstub_ = nullptr;

    void bases() {
        const std::uint16_t s[4] = {ctx_.regs.es, ctx_.regs.cs, ctx_.regs.ss, ctx_.regs.ds};
        for (int i = 0; i < 4; ++i) ctx_.base[i] = std::uint32_t(s[i]) << 4;
    }

    // The way in (saves what the host's calling convention wants kept) and
    // the two ways out, which return the exit code in eax.
    void trampolines() {
        Xbyak::CodeGenerator g(window, code_.get());
        using namespace Xbyak::util;
        g.push(rbx); g.push(rbp); g.push(r12); g.push(r13); g.push(r14); g.push(r15);
        g.sub(rsp, 8);
        g.mov(rbx, rdi);
        g.mov(r15, reinterpret_cast<std::uint64_t>(mem_));
        g.mov(r14, reinterpret_cast<std::uint64_t>(codemap_.get()));
        g.mov(r12d, g.dword[rbx + int(offsetof(Context, base)) + 4 * SS]);
        Emitter::load(g);
        g.jmp(rsi);
        g.align(16);
        const std::uint8_t* dispatchat = g.getCurr();
        g.mov(eax, int(exitdispatch));
        Xbyak::Label out;
        g.jmp(out);
        g.align(16);
        const std::uint8_t* stepat = g.getCurr();
        g.mov(eax, int(exitstep));
        g.L(out);
        Emitter::store(g);
        g.add(rsp, 8);
        g.pop(r15); g.pop(r14); g.pop(r13); g.pop(r12); g.pop(rbp); g.pop(rbx);
        g.ret();
        g.align(64);
        enter_ = reinterpret_cast<int (*)(Context*, const void*)>(const_cast<std::uint8_t*>(g.getCode()));
        dispatchstub_ = dispatchat;
        stepstub_ = stepat;
        used_ = fixed_ = g.getSize();
    }

    // Drops every translation.
    void flush() {
        for (Block& b : blocks_) drop(b);
        blocks_.clear();
        used_ = fixed_;
        nextslot_ = 0;
        ++flushes_;
    }
    // Takes a block out of the table and its bytes out of the map; its
    // host code stays unreachable until the next flush.
    void drop(Block& b) {
        if (table_[b.linear] == &b) table_[b.linear] = nullptr;
        for (std::uint32_t l : b.incoming) slots_[l] = resolve_[l];
        b.incoming.clear();
        b.entry = stepstub_;
        for (std::uint32_t i = 0; i < b.length; ++i) {
            std::uint8_t& c = codemap_[b.linear + i];
            if (c != 0xFF) --c;  // a count that reached its top stays
        }
        b.length = 0;
    }
    // Drops the translations of guest bytes lo to hi. Code that keeps
    // changing is left to the core after a few rounds.
    void invalidate(std::uint32_t lo, std::uint32_t hi) {
        for (Block& b : blocks_) {
            if (b.length == 0 || b.linear > hi || b.linear + b.length <= lo) continue;
            if (churn_[b.linear] < 0xFF) ++churn_[b.linear];
            drop(b);
        }
    }

    Block* translate(std::uint16_t cs, std::uint16_t ip) {
        const std::uint32_t linear = (std::uint32_t(cs) << 4) + ip;
        const std::uint8_t* seg = mem_ + (std::uint32_t(cs) << 4);
        // Code entered under another segment than its translation's is
        // translated again; after a few rounds it is left to the core.
        if (table_[linear] && table_[linear]->cs != cs && churn_[linear] < 0xFF) ++churn_[linear];
        Insn first;
        const bool none = churn_[linear] > maxchurn || !decode(seg, ip, first);  // the core runs what is here
        if (none && table_[linear] && table_[linear]->entry == stepstub_) {
            // The marker there is taken over, so code reached under two
            // segments in turn does not pile up a marker for each time.
            Block* b = table_[linear];
            b->cs = cs;
            b->ip = ip;
            return b;
        }
        blocks_.emplace_back();
        Block* b = &blocks_.back();
        b->cs = cs;
        b->ip = ip;
        b->linear = linear;
        b->entry = stepstub_;
        table_[linear] = b;
        if (none) return b;
        std::vector<Insn> code;
        std::uint16_t at = ip;
        while (code.size() < maxinsns) {
            Insn d;
            if (!decode(seg, at, d)) break;
            code.push_back(d);
            at = d.next;
            if (endsblock(d) || at == 0) break;
        }
        if (used_ + window > codesize) {
            flush();
            return translate(cs, ip);
        }
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        std::uint8_t* start = code_.get() + used_;
        std::uint8_t* lo = code_.get() + (used_ / page) * page;
        const std::size_t span = std::size_t(start + window - lo);
        if (::mprotect(lo, span, PROT_READ | PROT_WRITE) != 0) return b;
        const std::uint32_t firstslot = nextslot_;
        bool full = false;
        try {
            Emitter e(start, window, dispatchstub_, stepstub_, slots_, nextslot_, maxslots);
            e.block(cs, code);
            used_ += (e.getSize() + 15) & ~std::size_t(15);
            b->entry = start;
            for (const auto& l : e.links) {
                resolve_[l.slot] = l.resolve.getAddress();
                slots_[l.slot] = resolve_[l.slot];
            }
        } catch (const Xbyak::Error&) {
            b->entry = stepstub_;  // too big for one window: the core runs it
            nextslot_ = firstslot;
        } catch (const Emitter::Full&) {
            full = true;
        }
        if (::mprotect(lo, span, PROT_READ | PROT_EXEC) != 0)
            throw common::Failure("dosrun: cannot make translated code executable\n");
        if (full) {
            flush();
            return translate(cs, ip);
        }
        if (b->entry != stepstub_) {
            const std::size_t length = at == 0 ? 0x10000u - ip : std::size_t(at - ip);
            b->length = std::uint32_t(length);
            for (std::size_t i = 0; i < length; ++i) {
                std::uint8_t& c = codemap_[linear + i];
                if (c != 0xFF) ++c;
            }
        }
        return b;
    }

    // Runs the instruction at cs:ip on the core, and up to `stretch`
    // instructions in all, one at a time so that a repeated string
    // instruction is never cut short but by the budget (the core would
    // fetch it again, and it may have rewritten itself); true when the run
    // stops.
    bool corestep(Stop& why, std::uint64_t stretch) {
        core_->setregisters(ctx_.regs);
        Stop s = Stop::budget;
        for (std::uint64_t i = 0; i < stretch && ctx_.budget > 0; ++i) {
            s = core_->step(ctx_.budget);
            if (s != Stop::budget) break;
        }
        ctx_.regs = core_->registers();
        bases();
        std::uint32_t lo, hi;
        if (core_->touched(lo, hi)) invalidate(lo, hi);
        if (s == Stop::budget && ctx_.budget > 0) return false;
        why = s;
        return true;
    }
};

}  // namespace

std::unique_ptr<Machine> makejit(bool eager) { return std::make_unique<Jit>(eager); }

#endif

}  // namespace dosrun
