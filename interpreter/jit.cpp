// The template JIT: the code is translated once into x86-64 machine code,
// one small template per slot, with the stack top, the frame base and the
// budget held in registers. Every template checks first what the plain
// cycle would check (stack bounds, static links, variable addresses, zero
// divisors, the RET frame, the budget at each transfer) and, if anything is
// out of the ordinary, leaves to C++ through its slot's exit, where the
// reference engine executes exactly that instruction; then the translated
// code is entered again. The P-code frame stays the truth: RET reads its
// return index from the stack, and takes the native return only where the
// CAL under it pushed that same index, else jumps through a table of slot
// entries. The templates are written with the Xbyak assembler.
// Elsewhere than x86-64 Linux, or built without Xbyak, the fast engine runs
// instead.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "interpreter/conditions.h"
#include "interpreter/internal.h"
#include "interpreter/interpreter.h"
#include "interpreter/nativeframe.h"

#if defined(__x86_64__) && defined(__linux__) && __has_include(<xbyak/xbyak.h>)
#define QUARN_JIT 1
#include <xbyak/xbyak.h>
#else
#define QUARN_JIT 0
#endif

namespace interpreter {

#if QUARN_JIT

namespace {

// What the translated code reads and writes through `state`.
struct Regs {
    std::int64_t sp;            // sptr, sign-extended
    std::int64_t bp;            // base, sign-extended
    std::uint64_t budget;
    std::int32_t* stack;
    const void* const* table;   // entry of every translated slot and the one after them
    Machine* machine;
    std::uint64_t rsp0;         // the native stack with no call of the translated code on it
    std::uint64_t limit;        // deepest native stack the calls may use
};

// Register roles of the translated code, all callee-saved, so the output
// helpers can be called without saving anything. Runs keep values in
// r8d-r11d (see Translator::reg); eax, ecx, edx and esi are scratch.
using Xbyak::Reg32;
using Xbyak::Reg64;
constexpr Reg64 top = Xbyak::util::rbx;    // sptr
constexpr Reg64 cells = Xbyak::util::r12;  // &stack[0]
constexpr Reg64 frame = Xbyak::util::r13;  // base
constexpr Reg64 left = Xbyak::util::r14;   // the budget: control transfers left
constexpr Reg64 state = Xbyak::util::r15;  // Regs*
constexpr Reg64 table = Xbyak::util::rbp;  // Regs::table
constexpr std::int32_t stackcells = stacksize;

// A target the translated code may enter: one of its `slots` and not index 0,
// since reaching 0 ends the run and that is the reference engine's business.
bool enterable(std::int32_t target, std::int32_t slots) { return target >= 1 && target < slots; }

// The slots worth translating: up to the last one that is not all zeros (at
// least two). Past them only the reference engine runs, which there meets
// the unknown opcode 0, so a short program costs a short translation.
std::int32_t usedslots(const std::vector<pcode::Instruction>& code) {
    std::int32_t n = std::min(static_cast<std::int32_t>(code.size()), codesize);
    while (n > 2 && code[static_cast<std::size_t>(n - 1)].op == 0 && code[static_cast<std::size_t>(n - 1)].lev == 0 &&
           code[static_cast<std::size_t>(n - 1)].arg == 0)
        --n;
    return std::max(n, 2);
}

// Native stack bytes the calls may take (16 a call) before the pile is dropped;
// more than the deepest recursion the P-code stack holds.
constexpr std::int32_t nativedepth = 1 << 16;

}  // namespace

struct Machine::Jit {
    Regs regs{};
    std::vector<const void*> entries;  // per translated slot, and the one after them
    std::int32_t slots = 0;            // slots translated, from index 0
    std::string text;                  // the characters of every PRS, side by side
    std::exception_ptr error;          // what an output helper caught
    std::int32_t failed = 0;           // the slot whose output helper threw
    std::unique_ptr<Xbyak::CodeGenerator> code;  // owns the translated code
    using Enter = std::int32_t (*)(Regs*, const void*);
    Enter enter = nullptr;

    // The output helpers return nonzero when the output layer threw; the
    // translated code then leaves at once and the exception goes on in C++.
    static std::int32_t prn(Regs* r, std::int32_t v, std::int32_t at) noexcept {
        try {
            r->machine->printnumber(v);
            return 0;
        } catch (...) {
            r->machine->jit->keep(at);
            return 1;
        }
    }
    static std::int32_t prl(Regs* r, std::int32_t, std::int32_t at) noexcept {
        try {
            r->machine->emitbyte('\n');
            return 0;
        } catch (...) {
            r->machine->jit->keep(at);
            return 1;
        }
    }
    static std::int32_t prs(Regs* r, std::int32_t first, std::int32_t at, std::int32_t n) noexcept {
        try {
            Machine& m = *r->machine;
            m.emitpadded(std::string_view(m.jit->text.data() + first, static_cast<std::size_t>(n)));
            return 0;
        } catch (...) {
            r->machine->jit->keep(at);
            return 1;
        }
    }
    void keep(std::int32_t at) {
        error = std::current_exception();
        failed = at;
    }

    bool build(const std::vector<pcode::Instruction>& code);
};

namespace {

class Translator : public Xbyak::CodeGenerator {
public:
    struct Helpers {
        const void* prn;
        const void* prl;
        const void* prs;
    };

    Translator(const std::vector<pcode::Instruction>& program, Helpers helpers, std::string& text)
        : Xbyak::CodeGenerator(std::max<std::size_t>(1 << 16, 128 * program.size()), Xbyak::AutoGrow), code(program),
          helpers(helpers), text(text), slots(usedslots(program)), entry(static_cast<std::size_t>(slots) + 1),
          exit(static_cast<std::size_t>(slots) + 1), exitused(static_cast<std::size_t>(slots) + 1, false),
          entryat(static_cast<std::size_t>(slots) + 1, 0) {
        code.resize(codesize);
        for (std::int32_t p = -nearcells; p <= nearcells; ++p) near.push_back(dword[cells + top * 4 + 4 * p]);
        findleaders();
    }

    // Translates every slot, each once: on its own, or in the run it
    // belongs to, one after the other, so a slot's code falls through to
    // the next one's. A slot inside a run has no code of its own; entered
    // from C++ or by a RET, it leaves at once and the reference engine
    // executes it. Labels are placed only where a jump goes (they cost more
    // than the code); the entry table takes offsets.
    void translate() {
        prologue();
        std::vector<bool> inside(static_cast<std::size_t>(slots) + 1, false);
        for (std::int32_t i = 1; i < slots;) {
            entryat[static_cast<std::size_t>(i)] = getSize();
            if (jumpedto[static_cast<std::size_t>(i)]) L(entry[static_cast<std::size_t>(i)]);
            const std::int32_t covered = run(i);
            if (covered == 0) slot(i, code[static_cast<std::size_t>(i)]);
            for (std::int32_t k = 1; k < covered; ++k) inside[static_cast<std::size_t>(i + k)] = true;
            i += std::max(covered, 1);
        }
        entryat[static_cast<std::size_t>(slots)] = getSize();
        jumpexit(slots);  // falling off the last slot
        for (std::int32_t i = 0; i <= slots; ++i) {
            const bool entered = i == 0 || inside[static_cast<std::size_t>(i)];
            if (!entered && !exitused[static_cast<std::size_t>(i)]) continue;
            if (entered) entryat[static_cast<std::size_t>(i)] = getSize();
            if (exitused[static_cast<std::size_t>(i)]) L(exit[static_cast<std::size_t>(i)]);
            mov(eax, i);
            jmp(leave, T_NEAR);
        }
        // An exit from inside a run, or after the budget went below zero:
        // the stack top and the budget registers are put right first.
        for (auto& [where, label] : catchup) {
            const auto [slot, lag, spent] = where;
            L(label);
            if (lag != 0) lea(top, ptr[top + lag]);
            if (spent) inc(left);
            jmp(exit[static_cast<std::size_t>(slot)], T_NEAR);
        }
        readyRE();
    }

    const void* start() const { return getCode() + lead; }
    std::int32_t translated() const { return slots; }
    // Slot 0 is never entered: reaching it ends the run.
    const void* entryof(std::size_t i) const { return getCode() + entryat[i]; }

private:
    static constexpr std::int32_t maxlev = 16;  // deeper static chains go to the reference engine
    static constexpr std::int32_t maxrun = 16;  // instructions of one run
    static constexpr std::int32_t maxdelta = 8; // how far the stack top of a run may move

    // ---------------------------------------------------------------- frame
    // The entry (Regs* in rdi, the slot's code in rsi), the common exit (eax:
    // the slot to hand over, or -1), the exit of a throwing helper.
    void prologue() {
        traplead(*this);
        savecalleesaved(*this);
        // What a native call leaves, a return address over a return index,
        // here both -1: no RET has that index, so a RET with no native call
        // under it never takes the native return (with 8 bytes of padding,
        // the helper calls get 16-byte alignment).
        sub(rsp, 8);
        push(-1);
        push(-1);
        mov(state, rdi);
        mov(qword[state + offsetof(Regs, rsp0)], rsp);
        lea(rax, ptr[rsp - nativedepth]);
        mov(qword[state + offsetof(Regs, limit)], rax);
        movsxd(top, dword[state + offsetof(Regs, sp)]);
        movsxd(frame, dword[state + offsetof(Regs, bp)]);
        mov(left, qword[state + offsetof(Regs, budget)]);
        mov(cells, qword[state + offsetof(Regs, stack)]);
        mov(table, qword[state + offsetof(Regs, table)]);
        jmp(rsi);

        L(leave);
        mov(qword[state + offsetof(Regs, sp)], top);
        mov(qword[state + offsetof(Regs, bp)], frame);
        mov(qword[state + offsetof(Regs, budget)], left);
        mov(rsp, qword[state + offsetof(Regs, rsp0)]);  // the native calls left are dropped
        add(rsp, 24);
        restorecalleesaved(*this);
        ret();

        L(thrown);
        mov(eax, -1);
        jmp(leave, T_NEAR);
    }

    // ---------------------------------------------------------------- pieces
    // The cell at stack top + position.
    // (Made once per position: building an operand costs more than emitting it.)
    const Xbyak::Address& stackcell(std::int32_t position) const {
        return near.at(static_cast<std::size_t>(position + nearcells));
    }
    // The cell whose index is in eax.
    static Xbyak::Address indexed() { return Xbyak::util::dword[cells + Xbyak::util::rax * 4]; }

    void jumpif(Cc cc, const Xbyak::Label& to) { interpreter::jumpif(*this, cc, to); }
    void setif(Cc cc, const Xbyak::Reg8& r) { interpreter::setif(*this, cc, r); }
    // Where to leave for `slot` with the stack top register `delta` behind,
    // and the budget register one below the budget if `spent`.
    const Xbyak::Label& exitof(std::int32_t slot, bool spent = false) {
        exitused[static_cast<std::size_t>(slot)] = true;
        if (delta == 0 && !spent) return exit[static_cast<std::size_t>(slot)];
        return catchup[{slot, delta, spent}];
    }
    void bail(Cc cc, std::int32_t slot) { jumpif(cc, exitof(slot)); }
    void jumpexit(std::int32_t slot) { jmp(exitof(slot), T_NEAR); }
    void jumpentry(std::int32_t slot) { jmp(entry[static_cast<std::size_t>(slot)], T_NEAR); }

    // A transfer spends one unit of the budget; none left, the reference
    // engine stops the run on this instruction. The last check of a template.
    void spend(std::int32_t slot) {
        sub(left, 1);
        jumpif(Cc::b, exitof(slot, true));
    }
    void needoperand(std::int32_t slot) {  // sptr >= 0
        if (hoisted) return;
        if (delta == 0) {
            test(top, top);
            bail(Cc::s, slot);
        } else {
            cmp(top, -delta);
            bail(Cc::l, slot);
        }
    }
    void needroom(std::int32_t slot) {  // sptr < stacksize - 1
        if (hoisted) return;
        cmp(top, stackcells - 1 - delta);
        bail(Cc::ge, slot);
    }
    // eax = the frame `lev` static links away, the links checked. The frame
    // base register always holds a frame whose link cells are stack cells
    // (entry, CAL and RET see to it), so its static link is read unchecked.
    void staticbase(std::int32_t slot, std::int32_t lev) {
        if (lev <= 0) return mov(eax, frame.cvt32());  // no link to follow, as in the cycle
        mov(eax, dword[cells + frame * 4 + 4 * pcode::staticlink]);
        for (std::int32_t i = 1; i < lev; ++i) {
            cmp(eax, stackcells);
            bail(Cc::ae, slot);
            mov(eax, indexed());
        }
    }
    // The cell of variable `arg` `lev` static links away, checked. A plain
    // address (0 <= arg < stacksize) is checked with its frame in one
    // comparison, or not at all in the own frame where the run checked it.
    Xbyak::Address variable(std::int32_t slot, std::int32_t lev, std::int32_t arg) {
        const bool plain = arg >= 0 && arg < stackcells;
        if (lev <= 0 && plain && arg <= framechecked) return dword[cells + frame * 4 + 4 * arg];
        staticbase(slot, lev);
        if (plain) {
            cmp(eax, stackcells - arg);
            bail(Cc::ae, slot);
            return dword[cells + rax * 4 + 4 * arg];
        }
        add(eax, arg);
        cmp(eax, stackcells);
        bail(Cc::ae, slot);
        return indexed();
    }
    void callout(const void* helper, std::int32_t slot) {
        mov(rdi, state);
        mov(edx, slot);
        mov(rax, reinterpret_cast<std::uintptr_t>(helper));
        call(rax);
        test(eax, eax);
        jnz(thrown, T_NEAR);
    }

    // ---------------------------------------------------------------- runs
    // A run of stack operations without transfers (LIT, LOD and STO of the
    // own block or the one around it, ADD, SUB, MPY, comparisons), perhaps
    // ending in a JPC, is translated as one piece: values stay in registers,
    // yet every cell is written as the cycle writes it, and only the stack
    // top register lags behind, by `delta`. An exit inside the run brings it
    // up to date first, so the reference engine finds the exact state.
    // Returns the slots it translated: none where no run of two or more
    // starts at i.
    std::int32_t run(std::int32_t i) {
        using namespace pcode;
        const std::int32_t n = runlength(i);
        // A transfer after the run ends it with the stack top brought up to
        // date, unless other code comes to the transfer too.
        const Instruction after = i + n < slots ? code[static_cast<std::size_t>(i + n)] : Instruction{};
        const bool transfer = n >= 1 && code[static_cast<std::size_t>(i + n - 1)].op != JPC &&
                              (after.op == CAL || after.op == JPU || after.op == RET) &&
                              !leader[static_cast<std::size_t>(i + n)];
        if (n < 2 && !transfer) return 0;
        for (Known& k : known) k = Known{};
        delta = 0;
        hoist(i, n, transfer && after.op == CAL);
        Known stored;  // the value the last STO wrote
        for (std::int32_t j = i; j < i + n; ++j) {
            const Instruction ins = code[static_cast<std::size_t>(j)];
            switch (ins.op) {
            case LIT:
                needroom(j);
                mov(stackcell(delta + 1), ins.arg);
                ++delta;
                at(delta) = {Known::imm, ins.arg};
                break;
            case LOD: {
                const Instruction before = code[static_cast<std::size_t>(j - 1)];
                if (j > i && before.op == STO && before.lev == 0 && ins.lev == 0 && before.arg == ins.arg) {
                    // The variable just stored, still in the register it came
                    // from, which is this position's too.
                    needroom(j);
                    if (stored.kind == Known::imm) {
                        mov(stackcell(delta + 1), stored.value);
                    } else {
                        claim(delta + 1);
                        mov(stackcell(delta + 1), reg(delta + 1));
                    }
                    ++delta;
                    at(delta) = stored;
                    break;
                }
                const Xbyak::Address cell = variable(j, ins.lev, ins.arg);
                needroom(j);
                const Reg32 r = reg(delta + 1);
                claim(delta + 1);
                mov(r, cell);
                mov(stackcell(delta + 1), r);
                ++delta;
                at(delta) = {Known::reg, 0};
                break;
            }
            case STO: {
                const Xbyak::Address cell = variable(j, ins.lev, ins.arg);
                needoperand(j);
                if (at(delta).kind == Known::imm) {
                    mov(cell, at(delta).value);
                    stored = at(delta);
                } else {
                    mov(cell, inreg(delta));
                    stored = {Known::reg, 0};
                }
                --delta;
                // The variable may be a cell of the expression stack itself.
                for (Known& k : known) k = Known{};
                break;
            }
            case INT:
                // The cells keep their values; only the top moves.
                delta += ins.arg;
                break;
            case JPC: {
                needoperand(j);
                const Reg32 r = inreg(delta);
                Xbyak::Label over;
                test(r, r);
                jnz(over, T_NEAR);
                if (enterable(ins.arg, slots)) {
                    spend(j);
                    settop(delta - 1);
                    jumpentry(ins.arg);
                } else {
                    jumpexit(j);
                }
                L(over);
                --delta;
                break;
            }
            default: binary(j, ins.op); break;
            }
        }
        settop(delta);
        delta = 0;
        hoisted = false;
        framechecked = -1;
        if (!transfer) return n;  // the next slot's code follows
        slot(i + n, after);
        callroom = false;
        return n + 1;  // after a CAL the native return lands on the next slot's code, which follows
    }

    // What a run knows of the cell at stack top + position.
    struct Known {
        enum Kind { mem, reg, imm } kind = mem;  // only in the cell, also in reg(position), a literal
        std::int32_t value = 0;
    };

    // Every stack top check of a run in two comparisons at its start, and
    // the addresses of its own frame's variables in one more: where one
    // fails, the first instruction goes to the reference engine and the run
    // after it is tried next, so the outcome is the same, only slower.
    void hoist(std::int32_t i, std::int32_t n, bool call) {
        using namespace pcode;
        std::int32_t lo = -1, hi = stackcells - 1, d = 0;  // the bounds of the stack top
        std::int32_t highest = -1;  // the highest plain address of the own frame
        for (std::int32_t j = i; j < i + n; ++j) {
            const Instruction ins = code[static_cast<std::size_t>(j)];
            if ((ins.op == LOD || ins.op == STO) && ins.lev <= 0 && ins.arg >= 0 && ins.arg < stackcells)
                highest = std::max(highest, ins.arg);
            if (ins.op == INT) {
                lo = std::max(lo, -1 - d - ins.arg);
                hi = std::min(hi, stackcells - 1 - d - ins.arg);
            } else {
                // The values it takes must be there, the ones it adds must fit.
                const OpInfo& info = opinfo[static_cast<std::size_t>(ins.op)];
                if (info.pops > 0) lo = std::max(lo, info.pops - 1 - d);
                if (info.pushes > info.pops) hi = std::min(hi, stackcells - 1 - (info.pushes - info.pops) - d);
            }
            d += depthchange(ins);
        }
        // A CAL the run ends in needs room for its link cells.
        if (call) {
            hi = std::min(hi, stackcells - 1 - pcode::linkcells - d);
            callroom = true;
        }
        // The stack top is never below -1 (no instruction leaves it lower).
        if (lo > -1) {
            cmp(top, lo);
            bail(Cc::l, i);
        }
        cmp(top, hi);
        bail(Cc::g, i);
        hoisted = true;
        if (highest >= 0) {
            cmp(frame, stackcells - 1 - highest);
            bail(Cc::g, i);
            framechecked = highest;
        }
    }

    Known& at(std::int32_t position) { return known[static_cast<std::size_t>(position + maxdelta + 1)]; }
    static Reg32 reg(std::int32_t position) { return Reg32(8 + (position & 3)); }  // r8d-r11d by turns (see claim)

    // How far an instruction of a run moves the stack top: INT by its
    // frame, every other one by its stack effect.
    static std::int32_t depthchange(const pcode::Instruction& ins) {
        if (ins.op == pcode::INT) return ins.arg;
        const pcode::OpInfo& info = pcode::opinfo[static_cast<std::size_t>(ins.op)];
        return info.pushes - info.pops;
    }
    static bool runop(const pcode::Instruction& ins) {
        using namespace pcode;
        switch (ins.op) {
        case LIT: return true;
        case LOD:
        case STO: return ins.lev == 0 || ins.lev == 1;
        case INT: return ins.arg >= -maxdelta && ins.arg <= maxdelta;
        default: return isbinary(ins.op);
        }
    }
    std::int32_t runlength(std::int32_t i) const {
        std::int32_t n = 0, depth = 0;
        while (i + n < slots && n < maxrun && (n == 0 || !leader[static_cast<std::size_t>(i + n)])) {
            const pcode::Instruction ins = code[static_cast<std::size_t>(i + n)];
            if (ins.op == pcode::JPC) {
                if (n > 0 && depth - 1 >= -maxdelta) ++n;
                break;
            }
            if (!runop(ins)) break;
            const std::int32_t d = depth + depthchange(ins);
            if (d > maxdelta || d < -maxdelta) break;
            depth = d;
            ++n;
        }
        return n;
    }
    // The slots other code than the one before comes to: targets of jumps
    // and calls, the slot after a CAL (the return) and after a string, and
    // the slot after any that is no run operation (the reference engine may
    // have executed that one). A run starts at each, so none is inside one.
    void findleaders() {
        using namespace pcode;
        leader.assign(static_cast<std::size_t>(slots) + 1, false);
        jumpedto.assign(static_cast<std::size_t>(slots) + 1, false);
        auto mark = [&](std::int64_t at, bool jump) {
            if (at < 1 || at > slots) return;
            leader[static_cast<std::size_t>(at)] = true;
            if (jump) jumpedto[static_cast<std::size_t>(at)] = true;
        };
        mark(1, false);
        for (std::int32_t i = 0; i < slots; ++i) {
            const Instruction ins = code[static_cast<std::size_t>(i)];
            if (ins.op == JPU || ins.op == JPC || ins.op == CAL) mark(ins.arg, true);
            if (ins.op == PRS) mark(std::int64_t{i} + ins.arg + 1, true);
            if (!runop(ins)) mark(i + 1, false);
        }
    }

    // reg(position) is about to hold that position's value: the position four
    // away that shares the register goes back to its cell.
    void claim(std::int32_t position) {
        for (std::int32_t q = -maxdelta - 1; q <= maxdelta + 1; ++q)
            if (q != position && (q & 3) == (position & 3) && at(q).kind == Known::reg) at(q) = Known{};
    }
    // The value at `position` in its register.
    Reg32 inreg(std::int32_t position) {
        Known& k = at(position);
        const Reg32 r = reg(position);
        claim(position);
        if (k.kind == Known::imm) {
            mov(r, k.value);
        } else if (k.kind == Known::mem) {
            mov(r, stackcell(position));
        }
        k = {Known::reg, 0};
        return r;
    }
    void settop(std::int32_t d) {
        if (d != 0) lea(top, ptr[top + d]);
    }
    // A two-operand operation of a run: the left operand's register takes the result.
    void binary(std::int32_t j, std::int32_t op) {
        using namespace pcode;
        const Reg32 l = inreg(delta - 1);
        const Known right = at(delta);
        const Reg32 r = reg(delta);
        // The right operand as a literal, its register or its cell.
        auto arith = [&](auto emit) {
            if (right.kind == Known::imm) emit(l, static_cast<std::uint32_t>(right.value));
            else if (right.kind == Known::reg) emit(l, r);
            else emit(l, stackcell(delta));
        };
        switch (op) {
        case ADD: arith([this](const Reg32& a, const auto& b) { add(a, b); }); break;
        case SUB: arith([this](const Reg32& a, const auto& b) { sub(a, b); }); break;
        case DVD: {
            const Reg32 d = inreg(delta);
            Xbyak::Label divide, done;
            test(d, d);
            bail(Cc::e, j);
            cmp(d, -1);
            jne(divide);
            neg(l);  // wraps for the smallest value
            jmp(done);
            L(divide);
            mov(eax, l);
            cdq();
            idiv(d);
            mov(l, eax);
            L(done);
            break;
        }
        case MPY:
            if (right.kind == Known::imm) imul(l, l, right.value);
            else if (right.kind == Known::reg) imul(l, r);
            else imul(l, stackcell(delta));
            break;
        // the comparisons
#define BINOP(name, result, allowed, cc, wasm) COMPARISON_CASE_##cc(name)
#include "interpreter/binops.def"
#undef BINOP
            arith([this](const Reg32& a, const auto& b) { cmp(a, b); });
            setif(condition(op), al);
            movzx(l, al);
            break;
        default: throw std::logic_error("no run template for operation " + std::to_string(op));
        }
        mov(stackcell(delta - 1), l);
        --delta;
        at(delta) = {Known::reg, 0};
    }

    // ---------------------------------------------------------------- slots
    // A two-operand operation on its own: eax = below op top.
    template <class Emit>
    void twooperands(std::int32_t i, Emit emit) {
        cmp(top, 1);
        bail(Cc::l, i);
        mov(eax, stackcell(-1));
        emit();
        mov(stackcell(-1), eax);
        dec(top);
    }
    void compare(std::int32_t i, Cc cc) {
        twooperands(i, [&] {
            cmp(eax, stackcell(0));
            setif(cc, al);
            movzx(eax, al);
        });
    }

    // RET of slot i.
    void retslot(std::int32_t i) {
        // The three link cells are stack cells (the frame base register
        // never holds another); the return index must be one the translated
        // code may go on after, 1 <= back <= slots - 2, and the frame
        // returned to one whose link cells are stack cells too.
        mov(eax, dword[cells + frame * 4 + 4 * pcode::returnlink]);
        lea(ecx, ptr[rax - 1]);
        cmp(ecx, slots - 2);
        bail(Cc::ae, i);
        movsxd(rcx, dword[cells + frame * 4 + 4 * pcode::dynamiclink]);
        cmp(rcx, stackcells - pcode::linkcells);
        bail(Cc::a, i);
        spend(i);
        lea(top, ptr[frame - 1]);
        mov(frame, rcx);
        // The native return where the call under it came from the same
        // slot; else the native calls are dropped and the entry table
        // gives the place.
        Xbyak::Label elsewhere;
        cmp(eax, dword[rsp + 8]);
        jne(elsewhere);
        ret(8);
        L(elsewhere);
        mov(rsp, qword[state + offsetof(Regs, rsp0)]);
        jmp(qword[table + rax * 8 + 8]);
    }

    // One slot's template.
    void slot(std::int32_t i, const pcode::Instruction ins) {
        using namespace pcode;
        if (ins.op < 0 || ins.op >= opcount) return jumpexit(i);  // no operation: the reference engine reports it
        switch (static_cast<OpCode>(ins.op)) {  // every operation named
        case ADD: twooperands(i, [&] { add(eax, stackcell(0)); }); break;
        case SUB: twooperands(i, [&] { sub(eax, stackcell(0)); }); break;
        case MPY: twooperands(i, [&] { imul(eax, stackcell(0)); }); break;
        case DVD: {
            Xbyak::Label divide, done;
            cmp(top, 1);
            bail(Cc::l, i);
            mov(ecx, stackcell(0));
            test(ecx, ecx);
            bail(Cc::e, i);
            mov(eax, stackcell(-1));
            cmp(ecx, -1);
            jne(divide);
            neg(eax);  // wraps for the smallest value
            jmp(done);
            L(divide);
            cdq();
            idiv(ecx);
            L(done);
            mov(stackcell(-1), eax);
            dec(top);
            break;
        }
        // the comparisons
#define BINOP(name, result, allowed, cc, wasm) COMPARISON_CASE_##cc(name)
#include "interpreter/binops.def"
#undef BINOP
            compare(i, condition(ins.op));
            break;
        case NEG:
            needoperand(i);
            neg(stackcell(0));
            break;
        case ODD:
            needoperand(i);
            mov(eax, stackcell(0));
            cdq();
            mov(ecx, 2);
            idiv(ecx);
            mov(stackcell(0), edx);  // the remainder, negative for a negative value
            break;
        case LIT:
            needroom(i);
            mov(stackcell(1), ins.arg);
            inc(top);
            break;
        case LOD: {
            if (ins.lev > maxlev) return jumpexit(i);
            const Xbyak::Address cell = variable(i, ins.lev, ins.arg);
            needroom(i);
            mov(eax, cell);
            mov(stackcell(1), eax);
            inc(top);
            break;
        }
        case STO: {
            if (ins.lev > maxlev) return jumpexit(i);
            const Xbyak::Address cell = variable(i, ins.lev, ins.arg);
            needoperand(i);
            mov(ecx, stackcell(0));
            mov(cell, ecx);
            dec(top);
            break;
        }
        case INT:
            lea(rax, ptr[top + ins.arg]);
            cmp(rax, stackcells - 1);
            bail(Cc::g, i);
            cmp(rax, -1);
            bail(Cc::l, i);
            mov(top, rax);
            break;
        case JPU:
            if (!enterable(ins.arg, slots)) return jumpexit(i);
            spend(i);
            // A jump to a RET (the end of a then branch) returns at once; the
            // RET's own exits hand the RET over.
            if (code[static_cast<std::size_t>(ins.arg)].op == RET) return retslot(ins.arg);
            jumpentry(ins.arg);
            break;
        case JPC: {
            Xbyak::Label over;
            needoperand(i);
            mov(eax, stackcell(0));
            test(eax, eax);
            jnz(over, T_NEAR);
            if (enterable(ins.arg, slots)) {
                spend(i);
                dec(top);
                jumpentry(ins.arg);
            } else {
                jumpexit(i);
            }
            L(over);
            dec(top);
            break;
        }
        case CAL: {
            if (ins.lev > maxlev || !enterable(ins.arg, slots)) return jumpexit(i);
            staticbase(i, ins.lev);
            if (!std::exchange(callroom, false)) {
                cmp(top, stackcells - 1 - pcode::linkcells);
                bail(Cc::g, i);
            }
            spend(i);
            mov(stackcell(1 + pcode::staticlink), eax);
            mov(stackcell(1 + pcode::dynamiclink), frame.cvt32());
            mov(stackcell(1 + pcode::returnlink), i);  // the return index
            lea(frame, ptr[top + 1]);
            add(top, pcode::linkcells);
            // A native call with the return index beside its return address,
            // so the processor predicts the return; the return lands on the
            // next slot's template, which follows.
            Xbyak::Label room;
            cmp(rsp, qword[state + offsetof(Regs, limit)]);
            jae(room);
            mov(rsp, qword[state + offsetof(Regs, rsp0)]);
            L(room);
            push(i);
            call(entry[static_cast<std::size_t>(ins.arg)]);
            break;
        }
        case RET: retslot(i); break;
        case PRN:
            needoperand(i);
            mov(esi, stackcell(0));
            callout(helpers.prn, i);
            dec(top);
            break;
        case PRL: callout(helpers.prl, i); break;
        case PRS: {
            // Only a string that ends inside the code, with a slot after it.
            if (ins.arg < 0 || static_cast<std::int64_t>(i) + ins.arg + 1 >= slots) return jumpexit(i);
            spend(i);
            mov(esi, static_cast<std::int32_t>(text.size()));  // first
            mov(ecx, ins.arg);                                 // n
            for (std::int32_t k = 1; k <= ins.arg; ++k)
                text.push_back(static_cast<char>(code[static_cast<std::size_t>(i + k)].arg));
            callout(helpers.prs, i);
            jumpentry(i + ins.arg + 1);
            break;
        }
        case INP:
        case NUL:
        case ASC: jumpexit(i); break;  // the reference engine reads, and reports the others
        }
    }

    std::vector<pcode::Instruction> code;  // every slot present; the PRS template reads its characters
    Helpers helpers;                       // the output layer's entries
    std::string& text;                     // the characters of every PRS
    std::int32_t slots;                    // translated, from index 0
    std::vector<Xbyak::Label> entry, exit;  // per slot, slots + 1
    std::vector<bool> leader;               // per slot, slots + 1: a run starts here (findleaders)
    std::vector<bool> jumpedto;             // per slot, slots + 1: a jump, call or string goes there
    std::vector<bool> exitused;             // per slot, slots + 1: some code leaves through its exit
    std::vector<std::size_t> entryat;       // per slot, slots + 1: the offset of its entry
    std::map<std::tuple<std::int32_t, std::int32_t, bool>, Xbyak::Label> catchup;  // {slot, delta, spent}: exits to put right
    Xbyak::Label leave, thrown;

    std::array<Known, 2 * maxdelta + 3> known{};
    static constexpr std::int32_t nearcells = maxdelta + 3;  // stack top positions a template names
    std::vector<Xbyak::Address> near;                        // the cell at each, from -nearcells
    std::int32_t delta = 0;  // the run's stack top, relative to `top`
    bool hoisted = false;    // the stack top checks of this run are done at its start
    std::int32_t framechecked = -1;  // base + this is a stack cell, checked at the run's start
    bool callroom = false;           // the run before the CAL checked its room
};

}  // namespace

bool Machine::Jit::build(const std::vector<pcode::Instruction>& program) {
    try {
        auto t = std::make_unique<Translator>(
            program,
            Translator::Helpers{reinterpret_cast<const void*>(&prn), reinterpret_cast<const void*>(&prl),
                                reinterpret_cast<const void*>(&prs)},
            text);
        t->translate();
        slots = t->translated();
        entries.resize(static_cast<std::size_t>(slots) + 1);
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = t->entryof(i);
        enter = reinterpret_cast<Enter>(reinterpret_cast<std::uintptr_t>(t->start()));
        code = std::move(t);
    } catch (const std::exception&) {
        return false;  // no memory for the code (or a template beyond its limits): the fast engine runs
    }
    text.append(outslack, '\0');  // what emitpadded may read past the last string
    return true;
}

Status Machine::runjit() {
    if (!jit) {
        jit.reset(new Jit());
        if (!jit->build(code)) jit->enter = nullptr;
        jit->regs.table = jit->entries.data();
        jit->regs.machine = this;
    }
    if (!jit->enter) return runfast();
    Regs& r = jit->regs;
    for (;;) {
        // Reference steps until the next instruction is one the translated
        // code may enter.
        std::int32_t next = 0;
        for (;;) {
            next = jumpswitch ? pc : wrapadd(pc, 1);
            // The translated code keeps the frame base at a frame whose link
            // cells are stack cells; with another, the reference engine steps.
            if (enterable(next, jit->slots) && base >= 0 && base <= stacksize - pcode::linkcells) break;
            const Status s = cycle();
            if (s != Status::running) return s;
        }
        r.sp = sptr;
        r.bp = base;
        r.budget = budget;
        r.stack = stack.data();  // the vector may have been given new cells since
        const std::int32_t at = jit->enter(&r, jit->entries[static_cast<std::size_t>(next)]);
        sptr = static_cast<std::int32_t>(r.sp);
        base = static_cast<std::int32_t>(r.bp);
        budget = r.budget;
        if (at < 0) {
            // Where the reference engine stands when its output throws.
            pc = jit->failed;
            jumpswitch = 0;
            std::rethrow_exception(std::exchange(jit->error, nullptr));
        }
        pc = at;
        jumpswitch = 1;
        const Status s = cycle();
        if (s != Status::running) return s;
    }
}

#else

struct Machine::Jit {};

// A WebAssembly build translates into WebAssembly where it can, when no
// budget of transfers is to be kept.
Status Machine::runjit() {
    if (budget == unlimited) {
        std::uint64_t steps = unlimited;
        const Status s = runwasm(steps);
        if (s != Status::running) return s;
    }
    return runfast();
}

#endif

void Machine::JitDeleter::operator()(Jit* j) const { delete j; }

}  // namespace interpreter
