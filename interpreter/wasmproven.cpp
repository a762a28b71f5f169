// The proven WebAssembly translation. A proved program reads no cell it has
// not written and keeps no value on the evaluation stack under a call, an
// input or an output, so its stack memory is seen only through what it
// writes: each block becomes a function of its frame base and static link,
// the evaluation stack (its depth known at every instruction) and the
// variables no inner procedure reaches live in the function's locals, CAL
// calls the callee's function and RET returns from it. Cells are written
// only for the main block's variables, the variables an inner procedure
// reaches, and the static links the proof says are followed. The frame base
// moves as the machine's, so "Stack overflow" falls on the same instruction;
// and the budget of instructions stops the run at the same one. A straight
// run of instructions makes both tests once on its way in; where either
// fails it runs again instruction by instruction, testing each.
#include "interpreter/wasmproven.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "interpreter/internal.h"
#include "interpreter/wasmcode.h"

namespace interpreter::wasmproven {

namespace {

using namespace wasmcode;
using pcode::Instruction;

constexpr std::int32_t mainbase = pcode::linkcells;  // the CAL at index 0 lays the main frame here

// A block function's locals: its parameters, then these, then the
// evaluation stack's positions, then the variables it keeps.
enum Local : std::uint32_t { bp = 0, link = 1, steps = 2, why = 3, t = 4, firstvalue = 5 };

// The module's types; the helper is its function 0, the blocks' functions
// follow in the order of the proof's blocks, then the entry.
enum Type : std::uint32_t { blocktype, helpertype, entrytype };

// The host's stack holds one frame of a block function per active frame of
// the machine: the translation is taken only where the deepest recursion
// the machine's cells allow fits in this much, at a generous size a frame.
constexpr std::uint64_t hoststack = 512 * 1024;

class Translator : Writer {
public:
    Translator(const std::vector<Instruction>& code, const pcode::Proof& proof, std::uint32_t cells,
               std::uint32_t exchange)
        : code(code), proof(proof), cells(cells), exchange(exchange), target(pcode::entered(code, proof)) {}

    std::vector<std::uint8_t> module() {
        const std::size_t blocks = proof.blocks.size();
        std::vector<Code> bodies(blocks);
        std::uint64_t largestframe = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            current = static_cast<std::int32_t>(b);
            const Code instructions = function();
            bodies[b] = functionbody({{firstvalue - why + values + kept, i32type}}, instructions);
            largestframe = std::max<std::uint64_t>(largestframe, 8 * (firstvalue + values + kept) + 128);
        }
        std::int32_t smallest = stacksize;
        for (const pcode::ProvenBlock& b : proof.blocks) smallest = std::min(smallest, std::max(1, b.frame()));
        if (largestframe * static_cast<std::uint64_t>(stacksize / smallest + 1) > hoststack) return {};

        // The entry: the budget from the exchange, the main block, the budget back.
        Code entry;
        f = &entry;
        const std::uint32_t endlocal = 0, stepslocal = 1;
        // The CAL at index 0 is an instruction of the budget too.
        constant(0), load64(exchange + offsetof(Exchange, steps)), tee(stepslocal), op(i64eqz);
        op(if_), f->byte(voidtype);
        constant(0), constant(0), store32(exchange + offsetof(Exchange, at));
        constant(stopped), op(ret);
        op(end);
        constant(mainbase), constant(0), get(stepslocal), constant64(1), op(i64sub);
        op(call), f->u32(1);
        set(stepslocal), set(endlocal);
        constant(0), get(stepslocal), store64(exchange + offsetof(Exchange, steps));
        get(endlocal);
        op(end);
        std::vector<Function> functions;
        for (Code& body : bodies) functions.push_back({blocktype, std::move(body)});
        functions.push_back({entrytype, functionbody({{1, i32type}, {1, i64type}}, entry)});
        const std::vector<Code> types = {
            functiontype({i32type, i32type, i64type}, {i32type, i64type}),  // a block: (base, link, steps) -> (why, steps)
            functiontype({i32type, i32type, i32type}, {i32type}),           // the helper: (kind, value, at) -> failed
            functiontype({}, {i32type}),                                    // the entry: () -> how it ended
        };
        return assemble(types, {{"io", helpertype}}, functions, static_cast<std::uint32_t>(1 + blocks));
    }

private:
    const std::vector<Instruction>& code;
    const pcode::Proof& proof;
    std::uint32_t cells;     // address of stack[0]
    std::uint32_t exchange;  // address of the Exchange
    std::vector<bool> target;  // jumped to, or a block's entry

    // The block being translated: its instructions in index order, and
    // each one's position among them.
    std::int32_t current = 0;
    std::vector<std::int32_t> mine;
    std::vector<std::int32_t> position;
    std::uint32_t values = 0;  // positions of the evaluation stack its locals hold
    std::uint32_t kept = 0;    // variables kept in locals
    std::uint32_t at = 0;      // the position being written

    const pcode::ProvenBlock& block(std::int32_t b) const { return proof.blocks[static_cast<std::size_t>(b)]; }
    const Instruction& ins(std::int32_t j) const { return code[static_cast<std::size_t>(j)]; }
    std::int32_t stackdepth(std::int32_t j) const { return proof.depth[static_cast<std::size_t>(j)]; }
    std::uint32_t value(std::int32_t k) const { return firstvalue + static_cast<std::uint32_t>(k); }
    bool keeps() const { return !block(current).reached; }
    std::uint32_t variable(std::int32_t address) const {
        return firstvalue + values + static_cast<std::uint32_t>(address - pcode::linkcells);
    }

    Code function() {
        const pcode::ProvenBlock& b = block(current);
        mine.clear();
        position.assign(code.size(), -1);
        std::int32_t deepest = 0;
        for (std::size_t j = 0; j < code.size(); ++j) {
            if (proof.blockof[j] != current) continue;
            position[j] = static_cast<std::int32_t>(mine.size());
            mine.push_back(static_cast<std::int32_t>(j));
            const Instruction& i = code[j];
            if ((i.op == pcode::LOD || i.op == pcode::STO) && (i.arg < pcode::linkcells || i.arg > stacksize))
                throw std::logic_error("a variable in a link cell");
            if (i.op == pcode::INT && static_cast<std::int32_t>(j) == b.entry && i.arg < 0)
                throw std::logic_error("a frame below its links");
            deepest = std::max(deepest, stackdepth(static_cast<std::int32_t>(j)) + 1);
        }
        values = static_cast<std::uint32_t>(deepest);
        kept = keeps() ? static_cast<std::uint32_t>(std::max(0, b.variables)) : 0;
        const std::uint32_t n = static_cast<std::uint32_t>(mine.size());

        Code instructions;
        f = &instructions;
        if (b.linked && current != 0) get(bp), address(), get(link), store32(cells + 4 * pcode::staticlink);
        constant(position[static_cast<std::size_t>(b.entry)]), set(t);
        op(loop), f->byte(voidtype);
        dispatchtable(n, t);
        for (std::uint32_t k = 0; k < n; ++k) {
            at = k;
            depth = 0;
            const std::int32_t j = mine[k];
            if (target[static_cast<std::size_t>(j)] || k == 0 || endsrun(mine[k - 1]) ||
                successor(mine[k - 1]) != j)
                fastrun(k);
            depth = 0;
            careful(j);
            op(end);
        }
        op(unreachable);  // control never runs past the block's last instruction
        op(end);          // the loop
        op(unreachable);
        op(end);
        return instructions;
    }

    // ------------------------------------------------------------ control
    // Branch depths from the position's code to the start of position q
    // (after it), and to the dispatch.
    std::uint32_t toposition(std::uint32_t q) const { return q - at - 1 + depth; }
    std::uint32_t dispatch() const { return static_cast<std::uint32_t>(mine.size()) - at + depth; }
    // Control to instruction j of the block.
    void go(std::int32_t j) {
        const std::int32_t q = position[static_cast<std::size_t>(j)];
        if (q < 0) throw std::logic_error("control leaves its block");
        if (static_cast<std::uint32_t>(q) > at) {
            op(br), f->u32(toposition(static_cast<std::uint32_t>(q)));
        } else {
            constant(q), set(t);
            op(br), f->u32(dispatch());
        }
    }
    std::int32_t successor(std::int32_t j) const {
        return ins(j).op == pcode::PRS ? j + 1 + ins(j).arg : j + 1;
    }
    // Ends the run with `end` at instruction j.
    void leave(End end, std::int32_t j, std::int32_t fault = 0) {
        constant(0), constant(j), store32(exchange + offsetof(Exchange, at));
        if (end == faulted) constant(0), constant(fault), store32(exchange + offsetof(Exchange, fault));
        constant(end), get(steps), op(ret);
    }
    void leaveif(End end, std::int32_t j, std::int32_t fault = 0) {
        open();
        leave(end, j, fault);
        close();
    }

    // ------------------------------------------------------------ cells
    void address() { constant(2), op(i32shl); }
    // The frame base of the block `lev` static links out, on the operand stack.
    void frame(std::int32_t lev) {
        const std::int32_t declaring = proof.ancestor(current, lev);
        if (declaring == 0) {
            constant(mainbase);
        } else if (lev == 0) {
            get(bp);
        } else {
            get(link);
            for (std::int32_t k = 1; k < lev; ++k) address(), load32(cells + 4 * pcode::staticlink);
        }
    }
    // LOD and STO: where the variable is.
    bool inlocal(const Instruction& i) const { return i.lev == 0 && keeps(); }
    void variableaddress(const Instruction& i) {
        if (proof.ancestor(current, i.lev) == 0) {
            constant(0);  // a fixed cell: the offset says which
        } else {
            frame(i.lev), address();
        }
    }
    std::uint32_t variableoffset(const Instruction& i) const {
        const std::int32_t fixed = proof.ancestor(current, i.lev) == 0 ? mainbase : 0;
        return cells + 4 * static_cast<std::uint32_t>(fixed + i.arg);
    }

    // ------------------------------------------------------------ checks
    std::int32_t limit(std::int32_t j) const { return roomlimit(ins(j), block(current).frame(), stackdepth(j)); }
    bool endsrun(std::int32_t j) const { return endsstraightrun(ins(j).op); }

    // The run from position k on, when its tests hold on the way in; else
    // the careful code after it runs.
    void fastrun(std::uint32_t k) {
        std::uint32_t last = k;
        while (!endsrun(mine[last]) && last + 1 < mine.size() && successor(mine[last]) == mine[last + 1] &&
               !target[static_cast<std::size_t>(mine[last + 1])])
            ++last;
        std::int32_t lowest = checksnoroom;
        for (std::uint32_t q = k; q <= last; ++q) lowest = std::min(lowest, limit(mine[q]));
        const std::int64_t length = last - k + 1;
        op(Op::block), f->byte(voidtype);
        depth = 1;
        get(steps), constant64(length), op(i64ltu), op(brif), f->u32(0);
        if (lowest != checksnoroom) get(bp), constant(lowest), op(i32gts), op(brif), f->u32(0);
        get(steps), constant64(length), op(i64sub), set(steps);
        for (std::uint32_t q = k; q <= last; ++q) {
            at = k;  // branches count from the run's position
            operation(mine[q], q == last);
        }
        op(end);
    }

    // One instruction with its own tests, then on to its successor.
    void careful(std::int32_t j) {
        get(steps), op(i64eqz), leaveif(stopped, j);
        get(steps), constant64(1), op(i64sub), set(steps);
        const std::int32_t l = limit(j);
        if (l != checksnoroom) get(bp), constant(l), op(i32gts), leaveif(faulted, j, static_cast<std::int32_t>(Fault::overflow));
        operation(j, true);
    }

    // The instruction's work; `last`: control goes on to its successor
    // (else the next instruction of the run follows in line).
    void operation(std::int32_t j, bool last) {
        using namespace pcode;
        const Instruction& i = ins(j);
        const std::int32_t d = stackdepth(j);
        switch (i.op) {
#define BINOP(name, result, allowed, cc, wasm) case pcode::name:
#include "interpreter/binops.def"
#undef BINOP
            if (i.op == DVD) {
                get(value(d - 1)), op(i32eqz), leaveif(faulted, j, static_cast<std::int32_t>(Fault::divzero));
                divide([&] { get(value(d - 2)); }, [&] { get(value(d - 1)); });
            } else {
                get(value(d - 2)), get(value(d - 1)), op(binaryinstruction(i.op));
            }
            set(value(d - 2));
            break;
        case NEG: constant(0), get(value(d - 1)), op(i32sub), set(value(d - 1)); break;
        case ODD: get(value(d - 1)), constant(2), op(i32rems), set(value(d - 1)); break;
        case LIT: constant(i.arg), set(value(d)); break;
        case LOD:
            if (inlocal(i)) {
                get(variable(i.arg));
            } else {
                variableaddress(i), load32(variableoffset(i));
            }
            set(value(d));
            break;
        case STO:
            if (inlocal(i)) {
                get(value(d - 1)), set(variable(i.arg));
            } else {
                variableaddress(i), get(value(d - 1)), store32(variableoffset(i));
            }
            break;
        case INT: break;
        case JPU: go(i.arg); return;
        case JPC:
            get(value(d - 1)), op(i32eqz);
            open();
            go(i.arg);
            close();
            break;
        case CAL: {
            const std::int32_t callee = proof.blockof[static_cast<std::size_t>(i.arg)];
            if (callee <= 0 || block(callee).entry != i.arg) throw std::logic_error("a call into no block's entry");
            // The new frame's base: one past the caller's stack top.
            get(bp), constant(block(current).frame() + d), op(i32add);
            if (block(callee).parent == 0) constant(mainbase);
            else frame(i.lev);
            get(steps);
            op(call), f->u32(static_cast<std::uint32_t>(1 + callee));
            set(steps), set(why);
            get(why), open(), get(why), get(steps), op(ret), close();
            break;
        }
        case RET: constant(ended), get(steps), op(ret); return;
        case INP:
        case PRN:
        case PRL:
        case PRS:
            constant(i.op);
            if (i.op == PRN) get(value(d - 1));
            else constant(0);
            constant(j);
            op(call), f->u32(0);
            leaveif(thrown, j);
            if (i.op == INP) constant(0), load32(exchange + offsetof(Exchange, value)), set(value(d));
            break;
        default: throw std::logic_error("an instruction the proven translation does not take");
        }
        if (last) go(successor(j));
    }
};

}  // namespace

std::vector<std::uint8_t> module(const std::vector<Instruction>& code, const pcode::Proof& proof, std::uint32_t cells,
                                 std::uint32_t exchange) {
    if (!proof.proven()) return {};
    try {
        return Translator(code, proof, cells, exchange).module();
    } catch (const std::logic_error&) {
        return {};  // a shape this translation does not take: the exact one runs
    }
}

}  // namespace interpreter::wasmproven
