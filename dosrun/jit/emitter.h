// The translating engine's block compiler, shared by the files that emit
// each family of instructions (moves, alu, flow, stack) and by the cache
// that runs what it makes (cache.cpp). x86-64 Linux only: elsewhere
// DOSRUN_TRANSLATE stays undefined and the core runs everything.
#pragma once

#if defined(__x86_64__) && defined(__linux__)
#define DOSRUN_TRANSLATE 1

#include <xbyak/xbyak.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "dosrun/dosrun.h"
#include "dosrun/jit/decode.h"
#include "dosrun/x86.h"

namespace dosrun::jit {

using namespace x86;

struct Block;

// What the generated code sees of the machine.
struct Context {
    Registers regs;
    std::uint32_t base[4] = {};  // segment * 16, in the order ES CS SS DS
    std::uint64_t budget = 0;
    std::uint32_t pending = 0;   // 1 + the link whose target the dispatcher is to find
    Block* const* table = nullptr;  // blocks by linear address
    std::uint16_t kept = 0;         // flags kept for the side exits (LAHF in the high byte, SETO in the low)
    // OF, 0 or 1, as SETO gives it: the flags word's own bit is not kept up
    // while translated code runs (see Jit::registers).
    std::uint8_t of = 0;
    const std::uint8_t* at[4] = {};  // where each segment starts in the host's memory
};

// One translation, or a marker that the core runs the instruction there.
struct Block {
    std::uint16_t cs = 0, ip = 0;   // the generated lookups compare cs at offset 0
    std::uint32_t linear = 0;
    const std::uint8_t* entry = nullptr;  // at offset 8
    std::uint32_t length = 0;             // guest bytes it was made from
    std::vector<std::uint32_t> incoming;  // links that lead straight into it
    // Guest bytes past its own that it was made for: the code its exits
    // lead to, where it found the flags set again before any read.
    struct Range {
        std::uint32_t linear = 0, length = 0;
    };
    std::vector<Range> peeked;
};
static_assert(offsetof(Block, cs) == 0 && offsetof(Block, entry) == 8);

enum Exit : int { exitdispatch = 0, exitstep = 1 };

inline std::uint32_t sx16(std::uint32_t v) { return std::uint32_t(std::int32_t(std::int16_t(v))); }

using namespace Xbyak::util;

// Where guest registers live while translated code runs: AX CX DX BX SP BP
// in host registers (their low bytes AL CL DL BL too; AH CH DH BH have no
// encoding there, so instructions on those are left to the core), SI and
// DI in the context. The way in loads them, the ways out store them. Their
// host registers are zero above the low 16 bits (loaded zero-extended,
// written only in their low 16 or 8 bits), so they serve whole as indexes.
inline const Xbyak::Reg16* hosted(int i) {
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

// Emits one block. Host registers: rbx the context, r15 the budget, r14
// the map of translated guest bytes less guest memory's start (so r14 plus
// a host address in guest memory is that byte's entry), r12 where the stack segment starts in
// host memory; guest memory operands are host addresses; r8-r11, r13, rbp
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

    Emitter(std::uint8_t* at, std::size_t size, const std::uint8_t* memory, const void* dispatchstub,
            const void* stepstub, const void** slots, std::uint32_t& nextslot, std::uint32_t maxslots)
        : Xbyak::CodeGenerator(size, at), memory_(memory), dispatch_(dispatchstub), step_(stepstub), slots_(slots),
          nextslot_(nextslot), maxslots_(maxslots) {}

    std::deque<Link> links;
    std::vector<Block::Range> peeked;  // see Block

    void block(std::uint16_t cs, const std::vector<Insn>& code);

    // The guest registers between the host's and the context, at the ways
    // in and out.
    static void load(Xbyak::CodeGenerator& g);
    static void store(Xbyak::CodeGenerator& g);

private:
    struct Side {
        Xbyak::Label label;
        std::uint16_t ip = 0;
        int k = 0;
        std::uint16_t kept = 0, keptzero = 0;  // flags to take from the context's `kept`
    };
    const std::uint8_t* memory_;  // guest memory, to read the code the exits lead to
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
    // Every exit of the block leads to code that sets all the flags again
    // before it reads any, stores or may trap, reached within `extra_` more
    // instructions, which the block's budget check covers: so the exits
    // leave the flags in the host's flags only.
    bool deadexits_ = false;
    bool deadto_[2] = {};  // per exit: the way on (a jump's not taken), the jump's target
    int extra_ = 0;
    // The instructions from cs:ip on up to one that sets all the flags (see
    // deadexits_), or 0; records the bytes it read in `peeked`.
    int flagsdeadat(std::uint16_t cs, std::uint16_t ip);
    void deadexits(const std::vector<Insn>& code);
    // Before an exit: the flags into the context unless every exit's
    // successor sets them again first.
    void exitflags();

    // SP was even at the block's entry (checked there) and has moved only
    // by pushes and pops since: no stack word can be at offset FFFFh.
    bool speven_ = false;
    // Whether an instruction writes SP other than by whole words of stack.
    static bool movessp(const Insn& d);
    // Guest registers known to hold even values, by Reg bit: SP while
    // speven_, and what a MOV copied from a register known even; a word at
    // an even register plus an even displacement cannot be at FFFFh.
    std::uint8_t even_ = 0;
    // The registers an instruction may write (more, never fewer).
    static std::uint8_t written(const Insn& d);
    void evenafter(const Insn& d);
    // Checks SP's parity at the way in when the first instruction that
    // meets SP is a push or pop.
    void checksp(const std::vector<Insn>& code);

    // The instruction that pushed the word still in di (eax its SP), so
    // a POP right after it needs neither memory nor checks.
    int pushed_ = -2;

    // ------------------------------------------------------------ context

    static int regslot(int i) { return int(offsetof(Context, regs)) + 2 * i; }
    Opnd reg16(int i);
    Opnd reg8(int i);
    Xbyak::Address sreg(int i) { return word[rbx + int(offsetof(Context, regs) + offsetof(Registers, es)) + 2 * i]; }
    Xbyak::Address segbase(int i) { return dword[rbx + int(offsetof(Context, base)) + 4 * i]; }
    Xbyak::Address segat(int i) { return qword[rbx + int(offsetof(Context, at)) + 8 * i]; }
    Xbyak::Address ipword() { return word[rbx + int(offsetof(Context, regs) + offsetof(Registers, ip))]; }
    Xbyak::Address flagword() { return word[rbx + int(offsetof(Context, regs) + offsetof(Registers, flags))]; }
    Xbyak::Address flagbyte(int i) { return byte[rbx + int(offsetof(Context, regs) + offsetof(Registers, flags)) + i]; }
    Xbyak::Address ofbyte() { return byte[rbx + int(offsetof(Context, of))]; }

    // The side exit of the current instruction: the core runs it instead.
    // Taken only before the instruction has changed anything.
    const Xbyak::Label& side();

    // ------------------------------------------------------------ flags

    // Writes the host's newer flags into the context before host code that
    // changes the host's flags (uses rax and rcx). LAHF gives the low byte
    // in the layout of the guest's, with bit 1 set as the 8086 has it.
    void spillflags();
    // Puts the flags in `dirty` from ah (as LAHF gives them) and al (as SETO
    // does) into the context's, those in `zero` as 0.
    void merge(std::uint16_t dirty, std::uint16_t zero);
    // The instruction, this one or a later one of the block, that sets the
    // flags again before anything reads them, or -1: up to it they need not
    // be in the context. Whoever runs the instructions in between, core or
    // translation, with the budget the block was charged for, gets there,
    // unless one of them stores (`store`) and rewrites what follows. With
    // deadexits_, the block's last instruction counts as one when it reads
    // none of them.
    int setter(bool& store) const;
    // Puts the flags in `need` into the host's flags (uses rcx).
    void need(std::uint16_t mask);
    void produced(std::uint16_t mask, std::uint16_t zero = 0);

    // ------------------------------------------------------------ operands

    // The r/m operand: a guest register, or guest memory at rsi once
    // `address` has run.
    Opnd rmop(const Insn& d, bool w);
    Opnd regop(const Insn& d, bool w) { return w ? reg16(d.reg) : reg8(d.reg); }
    // Scratch registers of an operand's size.
    Xbyak::Reg t1(bool w) const { return w ? Xbyak::Reg(cx) : Xbyak::Reg(cl); }
    Xbyak::Reg t2(bool w) const { return w ? Xbyak::Reg(di) : Xbyak::Reg(dil); }

    // Zero-extends guest register i into the 32-bit host register r.
    void word32(const Xbyak::Reg32& r, int i);

    // The offset of the memory operand into eax (flags untouched; uses ecx).
    void offset(const Insn& d);
    int segment(const Insn& d);
    // Points rsi at the r/m memory operand; a word at offset FFFFh and a
    // store into translated code leave through the side exit.
    // With `fold`, a load's operand is left as its address expression
    // (over rsi, r12, rax and the guest registers), for an emitter that
    // reads it before it changes rax or rsi.
    void address(const Insn& d, bool w, bool store, bool fold = false);
    Xbyak::RegExp memat_{Xbyak::util::rsi};  // where rmop's memory is
    void storecheck(const Xbyak::Reg64& at, bool w);

    // ------------------------------------------------------------ stack

    // rsi (and for n = 2 rdi): the guest addresses of the words at SP - 2
    // and SP - 4, after the checks; eax keeps the new SP.
    void pushslots(int n);
    // Pushes the word in di.
    void push1();
    // Pushes SP as it is after the decrement, as the 8086 does.
    void pushsp();
    // Pops n words (1 or 2) into edi and, for the second, edx; SP moves by
    // 2*n + extra.
    void popwords(int n, std::uint16_t extra = 0);

    // ------------------------------------------------------------ exits

    // Loads segment register s from v (changed to the segment's base).
    void setseg(int s, const Xbyak::Reg32& v);
    // Leaves for a known cs:ip through its link: straight into the
    // translation there once the dispatcher has found one. The flags must
    // be in the context.
    void exitto(std::uint16_t cs, std::uint16_t to, bool far);
    // Leaves for ip (and, when far, the cs in the context), through the
    // block table.
    void exitdynamic(bool far, const Xbyak::Reg16& ip);

    // ------------------------------------------------------------ ALU

    template <class D, class S> void alu(int op, const D& dst, const S& src);
    void aluflags(int op);
    void alued(int op);
    void setcond(int c, const Xbyak::Reg8& r);
    void jumpif(int c, const Xbyak::Label& to);
    // INC and DEC keep CF: from the host when it has it, else from the context.
    void incdec(const Xbyak::Operand& a, bool dec);
    // eax / ecx into eax, the remainder into edx, when the quotient fits
    // `limit` (as a signed number for IDIV). By -1 a quotient may not fit
    // even 32 bits: the core divides by that.
    void quotient(bool sign, std::uint32_t limit);

    // ------------------------------------------------------------ emitters

    using Emit = void (Emitter::*)(const Insn&);
    // Runs the emitter x86.def names for the instruction's row.
    void translate(const Insn& d);
    [[noreturn]] void emit_core(const Insn&);

    // moves.cpp
    void emit_mov_rm(const Insn& d);
    void emit_mov_reg_imm(const Insn& d);
    void emit_mov_rm_imm(const Insn& d);
    void emit_mov_moffs(const Insn& d);
    void emit_mov_from_sreg(const Insn& d);
    void emit_mov_to_sreg(const Insn& d);
    void emit_lea(const Insn& d);
    void emit_xchg_rm(const Insn& d);
    void emit_xchg_ax(const Insn& d);
    void emit_cbw(const Insn&);
    void emit_cwd(const Insn&);
    void emit_nop(const Insn&);

    // alu.cpp
    void emit_alu_rm(const Insn& d);
    void emit_alu_acc(const Insn& d);
    void emit_alu_imm(const Insn& d);
    void emit_test_rm(const Insn& d);
    void emit_test_acc(const Insn& d);
    void emit_test_imm(const Insn& d);
    void emit_incdec_r16(const Insn& d);
    void emit_incdec_rm(const Insn& d);
    void emit_not(const Insn& d);
    void emit_neg(const Insn& d);
    void emit_mul(const Insn& d);
    void emit_imul_imm(const Insn& d);
    void emit_div(const Insn& d);
    void emit_flag_bit(const Insn& d);

    // flow.cpp
    void emit_jcc(const Insn& d);
    void emit_loop(const Insn& d);
    void emit_jmp_near(const Insn& d);
    void emit_jmp_indirect(const Insn& d);
    void emit_call_near(const Insn& d);
    void emit_call_indirect(const Insn& d);
    void emit_ret(const Insn& d);

    // stack.cpp
    void emit_push_r16(const Insn& d);
    void emit_pop_r16(const Insn& d);
    void emit_push_sreg(const Insn& d);
    void emit_pop_sreg(const Insn& d);
    void emit_push_imm(const Insn& d);
    void emit_push_rm(const Insn& d);
    void emit_pop_rm(const Insn& d);
    void emit_call_far(const Insn& d);
    void emit_jmp_far(const Insn& d);
    void emit_retf(const Insn& d);
};

}  // namespace dosrun::jit

#endif
