// The JIT's proven mode: a program that pcode::prove accepts reads no cell
// it has not written, so its stack memory can be seen only through what it
// writes. Its translation, once per instruction, keeps the evaluation stack
// in registers (its depth at each instruction is known, so the stack top is
// no register at all), keeps the variables no inner procedure reaches in
// registers, follows static links only into frames the proof marks and
// writes only those link cells, reaches the main block's other variables at
// their fixed cells, returns natively (the caller's frame base is kept on
// the native stack, the return index nowhere), and turns a CAL followed by
// RET into a jump. The frame base still moves exactly as the machine's, so
// "Stack overflow" is found at the same instruction with the same budget of
// cells: the checks of a straight run of instructions are made once at its
// start, and only when one fails does a second look find the instruction.
// Output, messages and status are the reference engine's; the stack memory
// is not, and the state after the run is the reference engine's only where
// it ends normally.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/conditions.h"
#include "interpreter/internal.h"
#include "interpreter/interpreter.h"
#include "interpreter/nativeframe.h"
#include "pcode/prove.h"

#if defined(__x86_64__) && defined(__linux__) && __has_include(<xbyak/xbyak.h>)
#define QUARN_PROVEN 1
#include <xbyak/xbyak.h>
#else
#define QUARN_PROVEN 0
#endif

namespace interpreter {

#if QUARN_PROVEN

namespace {

// What the translated code and its helpers share.
struct State {
    std::int32_t* stack;
    Machine* machine;
    std::uint64_t rsp0;  // the native stack with no block of the program on it
    std::int32_t fault;  // the Fault that ended the run
    std::int32_t at;     // the instruction it names
    std::int32_t value;  // the number INP read
};

// Register roles. The evaluation stack's first positions live in
// scratch registers: the proof leaves no value on the evaluation stack
// under a call, an input or an output but the one PRN takes. The variables
// no inner procedure reaches live in callee-saved registers, which each
// block saves on entry and gives back at its RET. eax, ecx and edx are
// scratch; rdi, rsi, rdx and rcx carry the helpers' arguments.
using Xbyak::Reg32;
using Xbyak::Reg64;
constexpr Reg64 cells = Xbyak::util::r12;  // &stack[0]
constexpr Reg64 frame = Xbyak::util::r13;  // base, as the machine's
constexpr Reg64 state = Xbyak::util::r15;  // State*
const Reg32 positions[] = {Xbyak::util::r8d, Xbyak::util::r9d, Xbyak::util::r10d,
                           Xbyak::util::r11d, Xbyak::util::esi, Xbyak::util::edi};
constexpr std::int32_t inregisters = static_cast<std::int32_t>(std::size(positions));
const Reg64 keepers[] = {Xbyak::util::rbx, Xbyak::util::rbp, Xbyak::util::r14};  // for variables
constexpr std::int32_t keepercount = static_cast<std::int32_t>(std::size(keepers));
constexpr std::int32_t mainbase = pcode::linkcells;  // the CAL at index 0 lays the main frame here

}  // namespace

struct Machine::Proven {
    State regs{};
    std::string text;                  // the characters of every PRS
    std::exception_ptr error;          // what a helper caught
    std::unique_ptr<Xbyak::CodeGenerator> code;
    using Enter = std::int32_t (*)(State*);
    Enter enter = nullptr;

    // The helpers return nonzero when the output or input layer threw; the
    // translated code then leaves at once and the exception goes on in C++.
    template <class Work>
    static std::int32_t guard(State* s, std::int32_t at, Work work) noexcept {
        try {
            work(*s->machine);
            return 0;
        } catch (...) {
            s->machine->proven->error = std::current_exception();
            s->at = at;
            return 1;
        }
    }
    static std::int32_t prn(State* s, std::int32_t v, std::int32_t at) noexcept {
        return guard(s, at, [v](Machine& m) { m.printnumber(v); });
    }
    static std::int32_t prl(State* s, std::int32_t, std::int32_t at) noexcept {
        return guard(s, at, [](Machine& m) { m.emitbyte('\n'); });
    }
    static std::int32_t prs(State* s, std::int32_t first, std::int32_t at, std::int32_t n) noexcept {
        return guard(s, at, [first, n](Machine& m) {
            m.emitpadded(std::string_view(m.proven->text.data() + first, static_cast<std::size_t>(n)));
        });
    }
    static std::int32_t inp(State* s, std::int32_t, std::int32_t at) noexcept {
        return guard(s, at, [s, at](Machine& m) {
            m.pc = at;  // the place an input error names
            m.readnumber(s->value);
        });
    }
};

namespace {

using pcode::Instruction;

class ProvenTranslator : public Xbyak::CodeGenerator {
public:
    struct Helpers {
        const void* prn;
        const void* prl;
        const void* prs;
        const void* inp;
    };

    ProvenTranslator(const std::vector<Instruction>& program, const pcode::Proof& proof, Helpers helpers,
                     std::string& text)
        : Xbyak::CodeGenerator(1 << 16, Xbyak::AutoGrow), code(program), proof(proof), helpers(helpers),
          text(text), labels(program.size()), target(pcode::entered(program, proof)) {}

    void translate() {
        prologue();
        std::vector<std::vector<std::int32_t>> members(proof.blocks.size());
        for (std::size_t pc = 0; pc < code.size(); ++pc)
            if (proof.blockof[pc] >= 0) members[static_cast<std::size_t>(proof.blockof[pc])].push_back(static_cast<std::int32_t>(pc));
        for (std::size_t b = 0; b < proof.blocks.size(); ++b) block(static_cast<std::int32_t>(b), members[b]);
        for (Pending& p : stubs) overflowstub(p);
        readyRE();
    }
    const void* start() const { return getCode() + lead; }

private:
    // ---------------------------------------------------------------- frame
    // The entry (State* in rdi): the main block is called with its frame at
    // cell 3; its RET comes back here and the run has ended (0). A fault
    // leaves with 1, a throwing helper with 2.
    void prologue() {
        traplead(*this);
        savecalleesaved(*this);
        sub(rsp, 8);
        mov(state, rdi);
        mov(qword[state + offsetof(State, rsp0)], rsp);
        mov(cells, qword[state + offsetof(State, stack)]);
        mov(frame, mainbase);
        call(labels[static_cast<std::size_t>(proof.blocks[0].entry)]);
        xor_(eax, eax);
        L(leave);
        mov(rsp, qword[state + offsetof(State, rsp0)]);
        add(rsp, 8);
        restorecalleesaved(*this);
        ret();
        L(faulted);
        mov(eax, 1);
        jmp(leave, T_NEAR);
        L(thrown);
        mov(eax, 2);
        jmp(leave, T_NEAR);
    }
    void fail(Fault f, std::int32_t pc) {
        mov(dword[state + offsetof(State, fault)], static_cast<std::int32_t>(f));
        mov(dword[state + offsetof(State, at)], pc);
        jmp(faulted, T_NEAR);
    }
    // A helper call with the native stack aligned as the ABI wants, whatever
    // the depth of calls; rsi and rcx carry the arguments already.
    void callout(const void* helper, std::int32_t pc) {
        mov(rdi, state);
        mov(edx, pc);
        mov(rax, rsp);
        and_(rsp, -16);
        sub(rsp, 8);
        push(rax);
        mov(rax, reinterpret_cast<std::uintptr_t>(helper));
        call(rax);
        pop(rsp);
        test(eax, eax);
        jnz(thrown, T_NEAR);
    }

    // ---------------------------------------------------------------- values
    // What the translation knows of each evaluation stack position: its
    // value in its home (a register, or past them its own cell), a literal
    // not yet written, a variable not yet read, or a copy of a variable
    // kept in a register (alias: `value` is the keeper).
    struct Known {
        enum Kind { home, imm, var, alias } kind = home;
        std::int32_t value = 0;
        std::int32_t offset = 0;  // var: the cell is cells + 4 * offset, or with `framed` frame too
        bool framed = false;
    };
    static Reg32 keeper(std::int32_t k) { return keepers[k].cvt32(); }
    Xbyak::Address cell(bool framed, std::int32_t offset) const {
        return framed ? dword[cells + frame * 4 + 4 * offset] : dword[cells + 4 * offset];
    }
    bool inreg(std::int32_t p) const { return p < inregisters; }
    Reg32 reg(std::int32_t p) const { return positions[p]; }
    Xbyak::Address slot(std::int32_t p) const { return cell(true, frameof() + p); }
    Known& at(std::int32_t p) {
        if (static_cast<std::size_t>(p) >= known.size()) known.resize(static_cast<std::size_t>(p) + 1);
        return known[static_cast<std::size_t>(p)];
    }
    std::int32_t frameof() const { return proof.blocks[static_cast<std::size_t>(current)].frame(); }

    // Position p's value into its home.
    void materialize(std::int32_t p) {
        Known& k = at(p);
        if (k.kind == Known::imm) {
            if (inreg(p)) mov(reg(p), k.value);
            else mov(slot(p), k.value);
        } else if (k.kind == Known::var) {
            if (inreg(p)) {
                mov(reg(p), cell(k.framed, k.offset));
            } else {
                mov(edx, cell(k.framed, k.offset));  // edx: the one scratch no caller holds a value in here
                mov(slot(p), edx);
            }
        } else if (k.kind == Known::alias) {
            if (inreg(p)) mov(reg(p), keeper(k.value));
            else mov(slot(p), keeper(k.value));
        }
        k = Known{};
    }
    void settle(std::int32_t below) {
        for (std::int32_t p = 0; p < below; ++p) materialize(p);
    }
    // Position p's value in a register: its own, or eax for one past them.
    Reg32 value(std::int32_t p, const Reg32& scratch) {
        materialize(p);
        if (inreg(p)) return reg(p);
        mov(scratch, slot(p));
        return scratch;
    }
    void store(std::int32_t p, const Reg32& r) {
        if (inreg(p)) {
            if (r != reg(p)) mov(reg(p), r);
        } else {
            mov(slot(p), r);
        }
        at(p) = Known{};
    }

    // The variable of `ins` in the current block: its cell, with the static links
    // followed into eax where its frame is neither the own nor the main one.
    Xbyak::Address variable(const Instruction& ins) {
        const std::int32_t declaring = proof.ancestor(current, ins.lev);
        if (declaring == current) return cell(true, ins.arg);
        if (declaring == 0) return cell(false, mainbase + ins.arg);
        follow(ins.lev);
        return dword[cells + rax * 4 + 4 * ins.arg];
    }
    // eax = the frame lev static links away (lev >= 1).
    void follow(std::int32_t lev) {
        mov(eax, dword[cells + frame * 4 + 4 * pcode::staticlink]);
        for (std::int32_t k = 1; k < lev; ++k) mov(eax, dword[cells + rax * 4 + 4 * pcode::staticlink]);
    }

    // ---------------------------------------------------------------- overflow
    // The stack top before instruction pc is base + frame - 1 + depth; each
    // check is "base > limit". A straight run (up to a transfer, an output,
    // an input or a division, or before a jump target) checks the lowest
    // limit at its start, as nothing can be seen before its first failing
    // instruction; the stub then finds that instruction. The limit of an
    // instruction that checks no room is checksnoroom.
    std::int32_t limit(std::int32_t pc) const {
        return roomlimit(code[static_cast<std::size_t>(pc)], frameof(), proof.depth[static_cast<std::size_t>(pc)]);
    }
    struct Pending {
        std::vector<std::pair<std::int32_t, std::int32_t>> checks;  // {instruction, limit} in order
        Xbyak::Label label;
    };
    void runchecks(const std::vector<std::int32_t>& mine, std::size_t from) {
        Pending p;
        std::int32_t lowest = stacksize;
        for (std::size_t k = from; k < mine.size(); ++k) {
            const std::int32_t pc = mine[k];
            if (k > from && target[static_cast<std::size_t>(pc)]) break;
            if (const std::int32_t l = limit(pc); l != checksnoroom) {
                p.checks.push_back({pc, l});
                lowest = std::min(lowest, l);
            }
            if (endsstraightrun(code[static_cast<std::size_t>(pc)].op)) break;
        }
        if (p.checks.empty()) return;
        cmp(frame, lowest);
        stubs.push_back(std::move(p));
        jg(stubs.back().label, T_NEAR);
    }
    void overflowstub(Pending& p) {
        L(p.label);
        for (const auto& [pc, l] : p.checks) {
            Xbyak::Label fits;
            cmp(frame, l);
            jle(fits, T_NEAR);
            fail(Fault::overflow, pc);
            L(fits);
        }
        int3();  // one of them fails
    }

    // ---------------------------------------------------------------- kept variables
    // A block whose variables no inner procedure reaches keeps the most used
    // of them in the keepers: its own instructions are the only ones that
    // see them. The main block's start at 0, as their cells do.
    void choosekept(const std::vector<std::int32_t>& mine) {
        const pcode::ProvenBlock& b = proof.blocks[static_cast<std::size_t>(current)];
        keeperof.assign(static_cast<std::size_t>(b.frame()), -1);
        used.clear();
        if (b.reached) return;
        std::vector<std::pair<std::int32_t, std::int32_t>> uses;  // {count, address}
        for (std::int32_t a = pcode::linkcells; a < b.frame(); ++a) uses.push_back({0, a});
        for (const std::int32_t pc : mine) {
            const Instruction& i = code[static_cast<std::size_t>(pc)];
            if ((i.op == pcode::LOD || i.op == pcode::STO) && i.lev == 0)
                ++uses[static_cast<std::size_t>(i.arg - pcode::linkcells)].first;
        }
        std::stable_sort(uses.begin(), uses.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        for (const auto& [count, address] : uses) {
            if (count == 0 || static_cast<std::int32_t>(used.size()) == keepercount) break;
            keeperof[static_cast<std::size_t>(address)] = static_cast<std::int32_t>(used.size());
            used.push_back(static_cast<std::int32_t>(used.size()));
        }
    }
    std::int32_t kept(std::int32_t address) const {
        return address >= 0 && static_cast<std::size_t>(address) < keeperof.size() ? keeperof[static_cast<std::size_t>(address)] : -1;
    }
    void enterblock() {
        for (const std::int32_t k : used) push(keepers[k]);
        if (current == 0)
            for (const std::int32_t k : used) xor_(keeper(k), keeper(k));
    }
    void giveback() {
        for (auto k = used.rbegin(); k != used.rend(); ++k) pop(keepers[*k]);
    }
    void leaveblock() {
        giveback();
        ret();
    }

    // ---------------------------------------------------------------- blocks
    // The instructions of block b, in index order: each falls through to the
    // next one of its block, or is a transfer.
    void block(std::int32_t b, const std::vector<std::int32_t>& mine) {
        current = b;
        choosekept(mine);
        bool checked = false;  // the run the next instruction belongs to has its checks
        for (std::size_t k = 0; k < mine.size(); ++k) {
            const std::int32_t pc = mine[k];
            const std::int32_t depth = proof.depth[static_cast<std::size_t>(pc)];
            if (target[static_cast<std::size_t>(pc)]) {
                settle(depth);
                L(labels[static_cast<std::size_t>(pc)]);
                for (Known& v : known) v = Known{};  // every way here settles the values
                checked = false;
            }
            if (!checked) runchecks(mine, k);
            checked = true;
            const bool skipnext = instruction(pc, depth, k + 1 < mine.size() ? mine[k + 1] : -1);
            if (skipnext) ++k;
            if (endsstraightrun(code[static_cast<std::size_t>(mine[k])].op)) checked = false;
        }
    }

    // Returns true when the instruction after it (at `next`) was translated with it.
    bool instruction(std::int32_t pc, std::int32_t d, std::int32_t next) {
        using namespace pcode;
        const Instruction& ins = code[static_cast<std::size_t>(pc)];
        switch (ins.op) {
        case INT: enterblock(); break;  // the frame is the base's distance to the next one; its check is made
        case LIT: at(d) = {Known::imm, ins.arg, 0, false}; break;
        case LOD: {
            const std::int32_t declaring = proof.ancestor(current, ins.lev);
            if (declaring == current && kept(ins.arg) >= 0) {
                at(d) = {Known::alias, kept(ins.arg), 0, false};
            } else if (declaring == current) {
                at(d) = {Known::var, 0, ins.arg, true};
            } else if (declaring == 0) {
                at(d) = {Known::var, 0, mainbase + ins.arg, false};
            } else {
                at(d) = Known{};
                const Xbyak::Address from = variable(ins);
                if (inreg(d)) {
                    mov(reg(d), from);
                } else {
                    mov(eax, from);
                    mov(slot(d), eax);
                }
            }
            break;
        }
        case STO: {
            // A variable not yet read could be this one.
            for (std::int32_t p = 0; p < d - 1; ++p)
                if (at(p).kind == Known::var || at(p).kind == Known::alias) materialize(p);
            const Known v = at(d - 1);
            if (const std::int32_t k = ins.lev == 0 ? kept(ins.arg) : -1; k >= 0) {
                if (v.kind == Known::imm) mov(keeper(k), v.value);
                else if (v.kind == Known::var) mov(keeper(k), cell(v.framed, v.offset));
                else if (v.kind == Known::alias) mov(keeper(k), keeper(v.value));
                else if (inreg(d - 1)) mov(keeper(k), reg(d - 1));
                else mov(keeper(k), slot(d - 1));
                at(d - 1) = Known{};
                break;
            }
            Reg32 r = ecx;  // the value, unless it is a literal; eax is left to the static links
            if (v.kind == Known::var) mov(ecx, cell(v.framed, v.offset));
            else if (v.kind == Known::alias) r = keeper(v.value);
            else if (v.kind == Known::home && inreg(d - 1)) r = reg(d - 1);
            else if (v.kind == Known::home) mov(ecx, slot(d - 1));
            const Xbyak::Address to = variable(ins);
            if (v.kind == Known::imm) mov(to, v.value);
            else mov(to, r);
            at(d - 1) = Known{};
            break;
        }
        case NEG:
        case ODD: {
            Known& k = at(d - 1);
            if (k.kind == Known::imm) {
                k.value = ins.op == NEG ? wrapsub(0, k.value) : k.value % 2;
                break;
            }
            const Reg32 r = value(d - 1, eax);
            if (ins.op == NEG) {
                neg(r);
            } else {
                mov(eax, r);
                cdq();
                mov(ecx, 2);
                idiv(ecx);
                mov(r, edx);
            }
            store(d - 1, r);
            break;
        }
        case DVD: division(pc, d); break;
        case JPU:
            settle(d);
            if (code[static_cast<std::size_t>(ins.arg)].op == RET) leaveblock();  // the end of a then branch
            else jmp(labels[static_cast<std::size_t>(ins.arg)], T_NEAR);
            break;
        case JPC: {
            settle(d - 1);
            const Reg32 r = value(d - 1, eax);
            test(r, r);
            jz(labels[static_cast<std::size_t>(ins.arg)], T_NEAR);
            break;
        }
        case CAL: return procedurecall(pc, ins, next);
        case RET: leaveblock(); break;
        case INP:
            callout(helpers.inp, pc);
            mov(eax, dword[state + offsetof(State, value)]);
            store(d, eax);
            break;
        case PRN:
            mov(esi, value(0, eax));
            callout(helpers.prn, pc);
            break;
        case PRL: callout(helpers.prl, pc); break;
        case PRS:
            mov(esi, static_cast<std::int32_t>(text.size()));  // first
            mov(ecx, ins.arg);                                 // n
            for (std::int32_t k = 1; k <= ins.arg; ++k) text.push_back(static_cast<char>(code[static_cast<std::size_t>(pc + k)].arg));
            callout(helpers.prs, pc);
            break;
        default:
            if (!isbinary(ins.op)) throw std::logic_error("proven translation: an operation the proof lets through");
            return binary(pc, ins.op, d, next);
        }
        return false;
    }

    // A CAL: the static link only where the callee's frame is looked into;
    // the caller's base on the native stack; a CAL before RET is a jump.
    bool procedurecall(std::int32_t pc, const Instruction& ins, std::int32_t next) {
        const std::int32_t callee = proof.blockof[static_cast<std::size_t>(ins.arg)];
        const std::int32_t above = frameof();  // the new frame's distance from this one (no values held)
        if (proof.blocks[static_cast<std::size_t>(callee)].linked) {
            const std::int32_t parent = proof.ancestor(current, ins.lev);
            const Xbyak::Address link = dword[cells + frame * 4 + 4 * (above + pcode::staticlink)];
            if (parent == current) {
                mov(link, frame.cvt32());
            } else if (parent == 0) {
                mov(link, mainbase);
            } else {
                follow(ins.lev);
                mov(link, eax);
            }
        }
        Xbyak::Label& entry = labels[static_cast<std::size_t>(ins.arg)];
        // A RET next, or a jump to one: the callee's RET returns for both.
        const Instruction after = next == pc + 1 ? code[static_cast<std::size_t>(next)] : Instruction{};
        if (after.op == pcode::RET || (after.op == pcode::JPU && code[static_cast<std::size_t>(after.arg)].op == pcode::RET)) {
            giveback();
            add(frame, above);
            jmp(entry, T_NEAR);
            // The instruction after it is still translated where control comes to it otherwise.
            return !target[static_cast<std::size_t>(next)];
        }
        push(frame);
        add(frame, above);
        call(entry);
        pop(frame);
        return false;
    }

    void division(std::int32_t pc, std::int32_t d) {
        const Known right = at(d - 1);
        const Known left = at(d - 2);
        if (right.kind == Known::imm && left.kind == Known::imm && right.value != 0) {
            at(d - 2) = {Known::imm, quotient(left.value, right.value), 0, false};
            at(d - 1) = Known{};
            return;
        }
        if (right.kind == Known::imm && right.value == 0) {
            settle(d);
            return fail(Fault::divzero, pc);
        }
        const Reg32 l = value(d - 2, eax);
        if (right.kind == Known::imm && right.value == -1) {
            neg(l);
            store(d - 2, l);
            at(d - 1) = Known{};
            return;
        }
        if (l != eax) mov(eax, l);
        Xbyak::Label done;  // reached past the division by -1
        if (right.kind == Known::imm) {
            mov(ecx, right.value);
        } else {
            mov(ecx, value(d - 1, ecx));
            Xbyak::Label divide, zero;
            test(ecx, ecx);
            jz(zero, T_NEAR);
            cmp(ecx, -1);
            jne(divide);
            neg(eax);  // wraps for the smallest value
            jmp(done);
            L(zero);
            fail(Fault::divzero, pc);
            L(divide);
        }
        cdq();
        idiv(ecx);
        L(done);
        store(d - 2, eax);
        at(d - 1) = Known{};
    }

    // The right operand of a two-operand operation as what it is.
    template <class Emit>
    void withright(std::int32_t p, Emit emit) {
        const Known k = at(p);
        if (k.kind == Known::imm) emit(Xbyak::Operand(), true, k.value);
        else if (k.kind == Known::alias) emit(keeper(k.value), false, 0);
        else if (k.kind == Known::var) emit(cell(k.framed, k.offset), false, 0);
        else if (inreg(p)) emit(reg(p), false, 0);
        else emit(slot(p), false, 0);
    }

    bool binary(std::int32_t pc, std::int32_t op, std::int32_t d, std::int32_t next) {
        using namespace pcode;
        Known& left = at(d - 2);
        const Known right = at(d - 1);
        if (left.kind == Known::imm && right.kind == Known::imm && !iscomparison(op)) {
            left.value = binaryresult(op, left.value, right.value);
            at(d - 1) = Known{};
            return false;
        }
        // A comparison a JPC takes at once: the flags decide, no value is made.
        const bool fused = iscomparison(op) && next == pc + 1 && code[static_cast<std::size_t>(next)].op == JPC &&
                           !target[static_cast<std::size_t>(next)];
        if (fused) settle(d - 2);
        const Reg32 l = value(d - 2, eax);
        auto apply = [&](auto emit) {
            withright(d - 1, [&](const auto& operand, bool isimm, std::int32_t imm) {
                if (isimm) emit(l, imm);
                else emit(l, operand);
            });
        };
        switch (op) {
        case ADD: apply([this](const Reg32& a, const auto& b) { add(a, b); }); break;
        case SUB: apply([this](const Reg32& a, const auto& b) { sub(a, b); }); break;
        case MPY:
            withright(d - 1, [&](const auto& operand, bool isimm, std::int32_t imm) {
                if (isimm) imul(l, l, imm);
                else imul(l, operand);
            });
            break;
        // the comparisons
#define BINOP(name, result, allowed, cc, wasm) COMPARISON_CASE_##cc(name)
#include "interpreter/binops.def"
#undef BINOP
            apply([this](const Reg32& a, const auto& b) { cmp(a, b); });
            if (fused) {
                jumpunless(op, labels[static_cast<std::size_t>(code[static_cast<std::size_t>(next)].arg)]);
                at(d - 2) = Known{};
                at(d - 1) = Known{};
                return true;
            }
            setif(*this, condition(op), al);
            movzx(l, al);
            break;
        default: throw std::logic_error("proven translation: no template for this operation");
        }
        store(d - 2, l);
        at(d - 1) = Known{};
        return false;
    }
    // The jump a JPC takes after the comparison: when it is false.
    void jumpunless(std::int32_t op, const Xbyak::Label& to) { jumpif(*this, negated(condition(op)), to); }

    const std::vector<Instruction>& code;
    const pcode::Proof& proof;
    Helpers helpers;
    std::string& text;
    std::vector<Xbyak::Label> labels;  // per instruction; placed at jump targets and block entries
    std::vector<bool> target;          // the instructions control comes to other than from the one before
    std::vector<Known> known;
    std::vector<std::int32_t> keeperof;  // per address of the current block: its keeper, or -1
    std::vector<std::int32_t> used;      // the keepers the current block holds variables in
    std::deque<Pending> stubs;         // a deque: the labels stay where they are as it grows
    std::int32_t current = 0;          // the block being translated
    Xbyak::Label leave, faulted, thrown;
};

}  // namespace

Mode jitmode(const std::vector<pcode::Instruction>& program) {
    return pcode::prove(program).proven() ? Mode::proven : Mode::exact;
}

Status Machine::runproven() {
    if (pc != 0 || jumpswitch != 1 || base != 0 || sptr != pcode::initialtop) return Status::running;
    if (!proven) {
        proven.reset(new Proven());
        const pcode::Proof proof = pcode::prove(code);
        if (proof.proven()) {
            try {
                auto t = std::make_unique<ProvenTranslator>(
                    code, proof,
                    ProvenTranslator::Helpers{reinterpret_cast<const void*>(&Proven::prn),
                                              reinterpret_cast<const void*>(&Proven::prl),
                                              reinterpret_cast<const void*>(&Proven::prs),
                                              reinterpret_cast<const void*>(&Proven::inp)},
                    proven->text);
                t->translate();
                proven->enter = reinterpret_cast<Proven::Enter>(reinterpret_cast<std::uintptr_t>(t->start()));
                proven->code = std::move(t);
                proven->text.append(outslack, '\0');  // what emitpadded may read past the last string
            } catch (const std::exception&) {
                proven->enter = nullptr;  // no memory for the code: the exact translation runs
            }
        }
        proven->regs.machine = this;
    }
    if (!proven->enter) return Status::running;
    ran = Mode::proven;
    State& s = proven->regs;
    s.stack = stack.data();
    const std::int32_t end = proven->enter(&s);
    if (end == 1) {
        pc = s.at;
        jumpswitch = 0;
        fail(static_cast<Fault>(s.fault), s.at);
    }
    if (end == 2) {
        pc = s.at;
        jumpswitch = 0;
        std::rethrow_exception(std::exchange(proven->error, nullptr));
    }
    // As the main block's RET leaves the machine.
    pc = 0;
    jumpswitch = 0;
    base = 0;
    sptr = pcode::initialtop;
    return Status::ended;
}

#else

struct Machine::Proven {};

Mode jitmode(const std::vector<pcode::Instruction>&) { return Mode::exact; }

// Elsewhere the WebAssembly build's proven translation, where there is one.
Status Machine::runproven() {
    std::uint64_t steps = unlimited;
    return runwasmproven(steps);
}

#endif

void Machine::ProvenDeleter::operator()(Proven* p) const { delete p; }

}  // namespace interpreter
