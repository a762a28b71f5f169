// The WebAssembly translation, for the build that runs in a browser: the code
// becomes one function of a module made at run time, which works on the
// machine's own stack cells in the program's memory, so every cell is where
// the reference engine keeps it. Each slot is a case of one dispatch: a
// straight run of slots falls through, a jump, call or return dispatches
// anew. Every slot checks first what the cycle would check (the budget of
// instructions, stack bounds, static links, variable addresses, a zero
// divisor, the RET frame) and hands anything out of the ordinary, and every
// input and output, to the reference engine: it leaves with the machine
// state as it stands before that slot, one cycle runs it, and the function
// is entered again. A straight run of instructions that can make its tests
// once on its way in also has a translation of its own before its first
// slot (see fastrun), which the slots stand behind. A proved program's
// first run from the fresh state takes the proven translation instead
// (wasmproven.cpp), which keeps no cell it need not. Where the browser
// refuses to make modules, or elsewhere than in a WebAssembly build, the
// other engines run instead.
#include <algorithm>
#include <exception>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/internal.h"
#include "interpreter/interpreter.h"
#include "interpreter/wasmcode.h"
#include "interpreter/wasmproven.h"
#include "pcode/prove.h"

#ifdef __EMSCRIPTEN__
#include <emscripten.h>
#endif

namespace interpreter {

namespace {

using namespace wasmcode;

// What the translated function reads on entry and leaves on its way out.
struct alignas(8) Exchange {
    std::int32_t sptr;
    std::int32_t base;
    std::int32_t pc;      // the next instruction to execute (as with jumpswitch 1)
    std::int32_t unused;
    std::uint64_t steps;  // instructions the run may still execute
};

// Why the function came back.
enum Leave : std::int32_t {
    step = 1,    // the reference engine executes the instruction at pc
    outofsteps,  // no instruction is left in the budget
    jumpedto0,   // a jump or call to index 0 ended the run
    endedat0,    // control came back to index 0 as the cycle ends it (RET, or slot 0 run through)
};

// The function's locals: the parameter (where the exchange is), then these.
enum Local : std::uint32_t {
    exchange = 0, sp = 1, bp = 2, pc = 3, why = 4, b = 5, l = 6, r = 7, steps = 8,
    cellbase = 9,   // a run's lowest stack cell it touches, as an address less the cells' start
    framebase = 10, // base * 4
    firsttemp = 11  // a run's values held between its instructions
};

// The deepest static chain followed in translated code; deeper ones go to
// the reference engine.
constexpr std::int32_t chainlimit = 16;

class Translator : Writer {
public:
    Translator(const std::vector<pcode::Instruction>& code, std::uint32_t stackaddress)
        : program(code), slots(static_cast<std::uint32_t>(code.size())), cells(stackaddress) {}

    std::vector<std::uint8_t> module() {
        findruns();
        Code instructions;
        f = &instructions;
        // The state from the exchange.
        get(exchange), load32(offsetof(Exchange, sptr)), set(sp);
        get(exchange), load32(offsetof(Exchange, base)), set(bp);
        get(exchange), load32(offsetof(Exchange, pc)), set(pc);
        get(exchange), load64(offsetof(Exchange, steps)), set(steps);
        op(loop), f->byte(voidtype);
        op(block), f->byte(voidtype);  // the way out
        dispatchtable(slots, pc);
        for (std::uint32_t k = 0; k < slots; ++k) {
            at = k;
            slot(program[k]);
            op(end);
        }
        // Past the last slot, or dispatched outside the code: the reference
        // engine meets what lies there.
        at = slots;
        constant(step), set(why);
        op(end);
        // The state back into the exchange, and why.
        get(exchange), get(sp), store32(offsetof(Exchange, sptr));
        get(exchange), get(bp), store32(offsetof(Exchange, base));
        get(exchange), get(pc), store32(offsetof(Exchange, pc));
        get(exchange), get(steps), store64(offsetof(Exchange, steps));
        get(why);
        op(ret);
        op(end);  // the loop
        op(unreachable);
        op(end);
        const Code body = functionbody({{7, i32type}, {1, i64type}, {firsttemp - cellbase + mosttemps, i32type}}, instructions);
        // run(exchange) -> why
        return assemble({functiontype({i32type}, {i32type})}, {}, {{0, body}}, 0);
    }

private:
    const std::vector<pcode::Instruction>& program;
    std::uint32_t slots;
    std::uint32_t cells;  // address of stack[0]
    mutable std::uint32_t at = 0;  // the slot being written

    // The address of the cell whose index is on the operand stack; the cell
    // itself; a store into the cell whose address lies under the value.
    void address() { constant(2), op(i32shl); }
    void cell() { address(), load32(cells); }
    void putcell() { store32(cells); }
    // The address of cell x + plus, the index added first: the index may be
    // -1, which an offset added to the address would not bring back.
    void addr(Local x, std::int32_t plus) {
        get(x);
        if (plus) constant(plus), op(i32add);
        address();
    }
    void cellat(Local x, std::int32_t plus) { addr(x, plus), load32(cells); }

    // Branch depths from the slot's code: the slots after it, then the way
    // out, then the dispatch loop.
    std::uint32_t out() const { return slots - at + depth; }
    std::uint32_t dispatch() const { return out() + 1; }

    // Leaves with `reason`, the next instruction being `next`.
    void leave(Leave reason, std::int32_t next) {
        constant(next), set(pc), constant(reason), set(why);
        op(br), f->u32(out());
    }
    // The reference engine runs this slot when the test on the stack holds.
    void handover() {
        open();
        leave(step, static_cast<std::int32_t>(at));
        close();
    }
    void spend() { get(steps), f->byte(i64const), f->s64(1), op(i64sub), set(steps); }
    // Control to `target`, as a jump or call leaves it.
    void go(std::int32_t target) {
        if (target == 0) {
            leave(jumpedto0, 0);
        } else if (inside(target, static_cast<std::int32_t>(slots))) {
            constant(target), set(pc);
            op(br), f->u32(dispatch());
        } else {
            leave(step, target);  // the reference meets what lies there
        }
    }
    // A return from the frame at bp, its links held in `back` and `caller`:
    // to instruction 0 it ends the run, elsewhere the dispatch goes on there.
    void returnfrom(std::uint32_t back, std::uint32_t caller) {
        cellat(bp, pcode::returnlink), set(back);
        cellat(bp, pcode::dynamiclink), set(caller);
        get(bp), constant(1), op(i32sub), set(sp);
        get(caller), set(bp);
        get(back), op(i32eqz);
        open();
        leave(endedat0, 0);
        close();
        get(back), constant(1), op(i32add), set(pc);
        op(br), f->u32(dispatch());
    }
    // b := the frame `lev` static links away, each link checked.
    void chain(std::int32_t lev) {
        get(bp), set(b);
        for (std::int32_t i = 0; i < lev; ++i) {
            get(b), constant(stacksize), op(i32ltu), op(i32eqz), handover();  // below 0 counts too
            get(b), cell(), set(b);
        }
    }

    void slot(const pcode::Instruction& ins) {
        using namespace pcode;
        depth = 0;
        if (runend[at]) fastrun();
        depth = 0;
        const std::int32_t k = static_cast<std::int32_t>(at);
        // The budget first, as the watched run tests it before each instruction.
        get(steps), op(i64eqz);
        open();
        leave(outofsteps, k);
        close();
        switch (ins.op) {
#define BINOP(name, result, allowed, cc, wasm) case pcode::name:
#include "interpreter/binops.def"
#undef BINOP
            get(sp), constant(1), op(i32lts), handover();
            if (ins.op == DVD) get(sp), cell(), op(i32eqz), handover();
            spend();
            get(sp), constant(1), op(i32sub), set(sp);
            get(sp), cell(), set(l);
            cellat(sp, 1), set(r);
            get(sp), address();
            if (ins.op == DVD) {
                divide([&] { get(l); }, [&] { get(r); });
            } else {
                get(l), get(r), op(binaryinstruction(ins.op));
            }
            putcell();
            break;
        case NEG:
        case ODD:
            get(sp), constant(0), op(i32lts), handover();
            spend();
            get(sp), address();
            if (ins.op == NEG) constant(0), get(sp), cell(), op(i32sub);
            else get(sp), cell(), constant(2), op(i32rems);
            putcell();
            break;
        case LIT:
            get(sp), constant(stacksize - 1), op(i32ges), handover();
            spend();
            get(sp), constant(1), op(i32add), tee(sp);
            address(), constant(ins.arg), putcell();
            break;
        case RET:
            get(bp), constant(stacksize - linkcells), op(i32gtu), handover();  // below 0 counts too
            spend();
            returnfrom(r, l);
            return;
        case CAL:
            if (ins.lev < 0 || ins.lev > chainlimit) break;
            chain(ins.lev);
            get(sp), constant(stacksize - 1 - linkcells), op(i32gts), handover();
            spend();
            addr(sp, 1 + staticlink), get(b), putcell();
            addr(sp, 1 + dynamiclink), get(bp), putcell();
            addr(sp, 1 + returnlink), constant(k), putcell();
            get(sp), constant(1), op(i32add), set(bp);
            get(sp), constant(linkcells), op(i32add), set(sp);
            go(ins.arg);
            return;
        case LOD:
        case STO:
            if (ins.lev < 0 || ins.lev > chainlimit) break;
            chain(ins.lev);
            if (ins.op == LOD) get(sp), constant(stacksize - 1), op(i32ges), handover();
            else get(sp), constant(0), op(i32lts), handover();
            get(b), constant(ins.arg), op(i32add), set(b);  // the variable's cell
            get(b), constant(stacksize), op(i32ltu), op(i32eqz), handover();
            spend();
            if (ins.op == LOD) {
                get(sp), constant(1), op(i32add), tee(sp);
                address(), get(b), cell(), putcell();
            } else {
                get(b), address(), get(sp), cell(), putcell();
                get(sp), constant(1), op(i32sub), set(sp);
            }
            break;
        case INT: {
            // In 64 bits, so that no argument wraps past the test.
            get(sp), op(i64extends), f->byte(i64const), f->s64(ins.arg), op(i64add);
            f->byte(i64const), f->s64(stacksize - 1), op(i64gts), handover();
            get(sp), op(i64extends), f->byte(i64const), f->s64(ins.arg), op(i64add);
            f->byte(i64const), f->s64(-1), op(i64lts), handover();
            spend();
            get(sp), constant(ins.arg), op(i32add), set(sp);
            break;
        }
        case JPU:
            spend();
            go(ins.arg);
            return;
        case JPC:
            get(sp), constant(0), op(i32lts), handover();
            spend();
            get(sp), cell(), set(l);
            get(sp), constant(1), op(i32sub), set(sp);
            get(l), op(i32eqz);
            open();
            go(ins.arg);
            close();
            break;
        default:
            break;
        }
        if (!translated(ins.op)) {
            leave(step, k);
            return;
        }
        // Run through slot 0, the run ends there, as the cycle ends it.
        if (k == 0) {
            leave(endedat0, 0);
            return;
        }
        // Into the slot after, or past the last one: the way out sees pc.
        if (at + 1 == slots) constant(static_cast<std::int32_t>(slots)), set(pc);
    }


    // Straight runs: from an instruction control may come to from elsewhere
    // up to a jump, call or return, or up to the next such instruction. A
    // run whose every test on the stack pointer, the base and the budget can
    // be made once on its way in runs as one piece: its cells are reached at
    // fixed offsets, the values it makes stay in locals for the instructions
    // after (every cell is still written, so the stack stays exact), and it
    // spends its instructions at once. Tests only the data can answer (a
    // zero divisor, a static link, a variable's address) go, when they fail,
    // to the slot of that instruction with the state as it stands there,
    // which tests again and hands it over as the slots do. Where the tests on
    // the way in fail, the slots run one by one, so the budget stops at its
    // instruction exactly.
    std::vector<std::uint32_t> runend;  // a run's slot after its last; 0 where none starts
    // Longer runs are cut, so that a run's locals stay well within what
    // browsers take in one function.
    static constexpr std::uint32_t longestrun = 256;
    std::uint32_t mosttemps = 0;

    bool control(std::int32_t op) const {
        using namespace pcode;
        return op == JPU || op == JPC || op == CAL || op == RET;
    }
    bool runnable(std::uint32_t k) const {
        at = k;
        return translated(program[k].op);
    }

    void findruns() {
        using namespace pcode;
        runend.assign(slots + 1, 0);
        std::vector<bool> entry(slots + 1, false);
        if (slots > 1) entry[1] = true;
        for (std::uint32_t k = 0; k < slots; ++k) {
            const Instruction& ins = program[k];
            if (ins.op == JPU || ins.op == JPC || ins.op == CAL)
                if (inside(ins.arg, static_cast<std::int32_t>(slots))) entry[static_cast<std::uint32_t>(ins.arg)] = true;
            if (control(ins.op) || !runnable(k)) entry[k + 1] = true;
        }
        // Slot 0 ends the run when it is run through: it stays a slot.
        for (std::uint32_t k = 1; k < slots; ++k) {
            if (!entry[k] || !runnable(k)) continue;
            std::uint32_t e = k;
            while (!control(program[e].op) && e + 1 < slots && !entry[e + 1] && runnable(e + 1) &&
                   e + 1 - k < longestrun)
                ++e;
            runend[k] = e + 1;
            if (e + 1 < slots) entry[e + 1] = true;
        }
        at = 0;
    }

    // What a run's instructions need of the pointer and base on the way in.
    struct Bounds {
        std::int64_t splow = INT64_MIN, sphigh = INT64_MAX, bplow = INT64_MIN, bphigh = INT64_MAX;
        std::int64_t lowest = INT64_MAX;  // lowest cell offset touched
        bool frame = false;               // base-relative cells at fixed offsets
        bool chains = false;              // the base is tested to be a cell: a chain's first link needs no test
        void sp(std::int64_t lo, std::int64_t hi) { splow = std::max(splow, lo), sphigh = std::min(sphigh, hi); }
        void bp(std::int64_t lo, std::int64_t hi) { bplow = std::max(bplow, lo), bphigh = std::min(bphigh, hi); }
        // A cell the run reaches; the test keeps every access inside the
        // stack whatever the pointer on the way in.
        void touch(std::int64_t off) { lowest = std::min(lowest, off), sp(-off, stacksize - 1 - off); }
        bool fits() const {
            const auto in32 = [](std::int64_t lo, std::int64_t hi) {
                return lo <= hi && lo <= INT32_MAX && hi >= INT32_MIN;
            };
            return in32(splow, sphigh) && in32(bplow, bphigh);
        }
    };

    Bounds bounds(std::uint32_t first, std::uint32_t last) const {
        using namespace pcode;
        Bounds n;
        std::int64_t off = 0;
        for (std::uint32_t j = first; j < last; ++j) {
            const Instruction& ins = program[j];
            switch (ins.op) {
#define BINOP(name, result, allowed, cc, wasm) case pcode::name:
#include "interpreter/binops.def"
#undef BINOP
                n.sp(1 - off, INT64_MAX), n.touch(off - 1), --off;
                break;
            case NEG: case ODD: n.sp(-off, INT64_MAX), n.touch(off); break;
            case LIT: n.sp(INT64_MIN, stacksize - 2 - off), n.touch(off + 1), ++off; break;
            case LOD:
            case STO:
                if (ins.op == LOD) n.sp(INT64_MIN, stacksize - 2 - off), n.touch(off + 1);
                else n.sp(-off, INT64_MAX), n.touch(off);
                if (ins.lev == 0) n.bp(std::max<std::int64_t>(0, -std::int64_t{ins.arg}), stacksize - 1 - std::int64_t{ins.arg}), n.frame = true;
                else n.bp(0, stacksize - 1), n.chains = true;
                off += ins.op == LOD ? 1 : -1;
                break;
            case INT: n.sp(-1 - off - ins.arg, stacksize - 1 - off - ins.arg), off += ins.arg; break;
            case JPC: n.sp(-off, INT64_MAX), n.touch(off), --off; break;
            case CAL:
                n.sp(INT64_MIN, stacksize - 1 - linkcells - off), n.touch(off + 1);
                if (ins.lev > 0) n.bp(0, stacksize - 1), n.chains = true;
                break;
            case RET: n.bp(0, stacksize - linkcells); break;
            default: break;
            }
        }
        return n;
    }

    // A value the run holds: a constant, or a local.
    struct Held {
        bool constant;
        std::int32_t value;  // the constant, or the local
    };
    std::map<std::int64_t, Held> held;          // cell offset from the way in's pointer -> its value
    std::uint32_t temps = 0;
    bool basetested = false;  // the way in tests that the base is a cell
    std::uint32_t runfirst = 0, runlast = 0;
    std::int64_t lowest = 0;

    std::uint32_t temp() {
        const std::uint32_t t = firsttemp + temps++;
        mosttemps = std::max(mosttemps, temps);
        return t;
    }
    // Branch depth to the start of slot j from inside the run at slot `at`.
    std::uint32_t toslot(std::uint32_t j) const { return j == at ? depth - 1 : j - at - 1 + depth; }
    std::uint32_t celloffset(std::int64_t off) const {
        return static_cast<std::uint32_t>(cells + 4 * static_cast<std::uint64_t>(off - lowest));
    }
    void push(const Held& h) {
        if (h.constant) constant(h.value);
        else get(static_cast<std::uint32_t>(h.value));
    }
    Held read(std::int64_t off) {
        if (auto found = held.find(off); found != held.end()) return found->second;
        const std::uint32_t t = temp();
        get(cellbase), load32(celloffset(off)), set(t);
        return held[off] = Held{false, static_cast<std::int32_t>(t)};
    }
    // The value on the operand stack into cell `off`.
    void write(std::int64_t off) {
        const std::uint32_t t = temp();
        set(t);
        get(cellbase), get(t), store32(celloffset(off));
        held[off] = Held{false, static_cast<std::int32_t>(t)};
    }
    void writeconstant(std::int64_t off, std::int32_t v) {
        get(cellbase), constant(v), store32(celloffset(off));
        held[off] = Held{true, v};
    }
    void setsp(std::int64_t off) {
        if (off) get(sp), constant(static_cast<std::int32_t>(off)), op(i32add), set(sp);
    }
    // The state of instruction j (done: how many of the run's came before)
    // and its slot, which tests and hands over.
    void fallback(std::uint32_t j, std::int64_t off) {
        const std::uint32_t left = runlast - j;
        get(steps), f->byte(i64const), f->s64(left), op(i64add), set(steps);
        setsp(off);
        op(br), f->u32(toslot(j));
    }
    // Fails to instruction j when the test on the operand stack holds.
    void failif(std::uint32_t j, std::int64_t off) {
        open();
        fallback(j, off);
        close();
    }
    // The base `lev` static links away, each link tested, into a local.
    std::uint32_t runchain(std::int32_t lev, std::uint32_t j, std::int64_t off) {
        if (lev == 0) return bp;
        // Followed anew each time: a cell the run writes may be a link.
        const std::uint32_t t = temp();
        get(bp), set(t);
        for (std::int32_t i = 0; i < lev; ++i) {
            if (i > 0 || !basetested) get(t), constant(stacksize), op(i32ltu), op(i32eqz), failif(j, off);
            get(t), cell(), set(t);
        }
        return t;
    }
    // Control to `target` at the run's end, the pointer already moved.
    void runto(std::int64_t target) {
        const std::int64_t end = slots;
        if (target == 0) {
            leave(jumpedto0, 0);
        } else if (target > at && target <= end) {
            if (target == end) constant(static_cast<std::int32_t>(slots)), set(pc);
            op(br), f->u32(toslot(static_cast<std::uint32_t>(target)));
        } else if (target > 0 && target < end) {
            constant(static_cast<std::int32_t>(target)), set(pc);
            op(br), f->u32(dispatch());
        } else {
            leave(step, static_cast<std::int32_t>(target));  // the reference meets what lies there
        }
    }
    // The offset of variable `arg` from the frame's base address (tested to fit).
    std::uint32_t frameoffset(std::int32_t arg) const {
        return static_cast<std::uint32_t>(cells + 4 * std::int64_t{arg});
    }

    void fastrun() {
        using namespace pcode;
        runfirst = at;
        runlast = runend[at];
        const Bounds n = bounds(runfirst, runlast);
        if (!n.fits()) return;
        basetested = n.chains;
        lowest = n.lowest == INT64_MAX ? 0 : n.lowest;
        for (std::uint32_t j = runfirst; j < runlast; ++j) {
            const Instruction& ins = program[j];
            if ((ins.op == LOD || ins.op == STO) && ins.lev == 0) {
                const std::int64_t offset = cells + 4 * std::int64_t{ins.arg};
                if (offset < 0 || offset > UINT32_MAX) return;
            }
        }
        held.clear(), temps = 0;
        op(block), f->byte(voidtype);
        depth = 1;
        const std::int64_t length = runlast - runfirst;
        get(steps), f->byte(i64const), f->s64(length), op(i64ltu), op(brif), f->u32(0);
        // lo <= x <= hi in one unsigned comparison of x - lo.
        const auto test = [&](Local x, std::int64_t lo, std::int64_t hi) {
            lo = std::max<std::int64_t>(lo, INT32_MIN), hi = std::min<std::int64_t>(hi, INT32_MAX);
            if (lo == INT32_MIN && hi == INT32_MAX) return;
            get(x);
            if (lo) constant(static_cast<std::int32_t>(lo)), op(i32sub);
            constant(static_cast<std::int32_t>(static_cast<std::uint32_t>(hi - lo))), op(i32gtu), op(brif), f->u32(0);
        };
        test(sp, n.splow, n.sphigh);
        test(bp, n.bplow, n.bphigh);
        if (n.lowest != INT64_MAX) addr(sp, static_cast<std::int32_t>(lowest)), set(cellbase);
        if (n.frame) get(bp), address(), set(framebase);
        get(steps), f->byte(i64const), f->s64(length), op(i64sub), set(steps);
        std::int64_t off = 0;
        for (std::uint32_t j = runfirst; j < runlast; ++j) {
            const Instruction& ins = program[j];
            switch (ins.op) {
#define BINOP(name, result, allowed, cc, wasm) case pcode::name:
#include "interpreter/binops.def"
#undef BINOP
            {
                const Held l = read(off - 1), r = read(off);
                if (ins.op == DVD) {
                    if (r.constant && r.value == 0) {
                        fallback(j, off);
                        op(end);  // the rest cannot be reached
                        return;
                    }
                    if (r.constant && r.value == -1) {
                        constant(0), push(l), op(i32sub);
                    } else if (r.constant) {
                        push(l), push(r), op(binaryinstruction(DVD));
                    } else {
                        push(r), op(i32eqz), failif(j, off);
                        divide([&] { push(l); }, [&] { push(r); });
                    }
                } else {
                    push(l), push(r), op(binaryinstruction(ins.op));
                }
                write(off - 1);
                --off;
                break;
            }
            case NEG: {
                const Held v = read(off);
                constant(0), push(v), op(i32sub), write(off);
                break;
            }
            case ODD: {
                const Held v = read(off);
                push(v), constant(2), op(i32rems), write(off);
                break;
            }
            case LIT:
                writeconstant(++off, ins.arg);
                break;
            case LOD:
            case STO: {
                Held v{};
                if (ins.op == STO) v = read(off);
                if (ins.lev == 0) {
                    get(framebase);
                } else {
                    const std::uint32_t base = runchain(ins.lev, j, off);
                    const std::uint32_t t = temp();
                    get(base), constant(ins.arg), op(i32add), tee(t);
                    constant(stacksize), op(i32ltu), op(i32eqz), failif(j, off);
                    get(t), address();
                }
                // lev 0: base + arg is a cell, tested on the way in.
                const std::uint32_t offset = ins.lev == 0 ? frameoffset(ins.arg) : cells;
                if (ins.op == LOD) {
                    load32(offset), write(++off);
                } else {
                    push(v), store32(offset);
                    // The variable may be a cell the run holds.
                    held.clear();
                    --off;
                }
                break;
            }
            case INT:
                off += ins.arg;
                break;
            case JPU:
                setsp(off);
                runto(ins.arg);
                break;
            case JPC: {
                const Held v = read(off);
                --off;
                setsp(off);
                push(v), op(i32eqz);
                open();
                runto(ins.arg);
                close();
                runto(runlast);
                break;
            }
            case CAL: {
                const std::uint32_t base = runchain(ins.lev, j, off);
                get(base), write(off + 1 + staticlink);
                get(bp), write(off + 1 + dynamiclink);
                writeconstant(off + 1 + returnlink, static_cast<std::int32_t>(j));
                get(sp), constant(static_cast<std::int32_t>(off + 1)), op(i32add), set(bp);
                setsp(off + linkcells);
                runto(ins.arg);
                break;
            }
            case RET: {
                const std::uint32_t back = temp(), caller = temp();
                returnfrom(back, caller);
                break;
            }
            default:
                break;
            }
        }
        if (!control(program[runlast - 1].op)) {
            setsp(off);
            runto(runlast);
        }
        op(end);
    }

    bool translated(std::int32_t opcode) const {
        using namespace pcode;
        switch (opcode) {
#define BINOP(name, result, allowed, cc, wasm) case pcode::name:
#include "interpreter/binops.def"
#undef BINOP
        case NEG: case ODD: case LIT: case INT: case JPU: case JPC:
            return true;
        case CAL: case LOD: case STO: {
            const std::int32_t lev = program[at].lev;
            return lev >= 0 && lev <= chainlimit;
        }
        default:
            return false;
        }
    }
};

#ifdef __EMSCRIPTEN__

// Instructions the translated function runs at most before it leaves and is
// entered again.
constexpr std::uint64_t stepsperentry = std::uint64_t{1} << 20;

// The module made from the bytes, instantiated on the program's own memory;
// 0 where the browser makes no modules at run time.
// The proven translation's helper is `helper` called with the machine.
EM_JS(int, quarn_wasm_make, (const std::uint8_t* bytes, int length, void* machine), {
    try {
        const io = (kind, value, at) => Module["_quarn_wasm_io"](machine, kind, value, at);
        const made = new WebAssembly.Instance(new WebAssembly.Module(HEAPU8.slice(bytes, bytes + length)),
                                              {env : {memory : wasmMemory, io : io}});
        Module.quarnTranslations = Module.quarnTranslations || [null];
        Module.quarnTranslations.push(made.exports.run);
        return Module.quarnTranslations.length - 1;
    } catch (e) {
        return 0;
    }
});

// -1 where the host's stack ran out, which the proven translation's frames
// are sized never to meet.
EM_JS(int, quarn_wasm_run, (int handle, void* exchange), {
    try {
        return Module.quarnTranslations[handle](exchange);
    } catch (e) {
        if (e instanceof RangeError) return -1;
        throw e;
    }
});

// The module let go, so that its code can be freed.
EM_JS(void, quarn_wasm_drop, (int handle), { Module.quarnTranslations[handle] = null; });

#endif

}  // namespace

// The translation of one machine's code, made on first use.
struct Machine::Wasm {
    bool made = false;
    int handle = 0;  // 0: none could be made
    Exchange exchange{};
    // The proven translation, for a first run from the fresh state.
    int proven = 0;
    wasmproven::Exchange provenexchange{};
    std::exception_ptr error;  // what the helper caught

    // The proven translation's helper: the machine's own output and input.
    static std::int32_t io(Machine& m, std::int32_t kind, std::int32_t value, std::int32_t at) noexcept {
        try {
            switch (kind) {
            case pcode::INP:
                m.pc = at;  // the place an input error names
                m.readnumber(m.wasm->provenexchange.value);
                break;
            case pcode::PRN: m.printnumber(value); break;
            case pcode::PRL: m.emitbyte('\n'); break;
            case pcode::PRS:
                for (std::int32_t i = 1; i <= m.code[static_cast<std::size_t>(at)].arg; ++i) {
                    const std::int32_t c = wrapadd(at, i);
                    m.emitbyte(static_cast<char>(inside(c, codesize) ? m.code[static_cast<std::size_t>(c)].arg : 0));
                }
                break;
            default: break;
            }
            return 0;
        } catch (...) {
            m.wasm->error = std::current_exception();
            return 1;
        }
    }
};

void Machine::WasmDeleter::operator()(Wasm* w) const {
#ifdef __EMSCRIPTEN__
    if (w->handle) quarn_wasm_drop(w->handle);
    if (w->proven) quarn_wasm_drop(w->proven);
#endif
    delete w;
}

std::int32_t Machine::wasmhelper(Machine* m, std::int32_t kind, std::int32_t value, std::int32_t at) noexcept {
    return Wasm::io(*m, kind, value, at);
}

Status Machine::runwasmproven(std::uint64_t& steps) {
#ifdef __EMSCRIPTEN__
    if (exact || pc != 0 || jumpswitch != 1 || base != 0 || sptr != pcode::initialtop) return Status::running;
    if (!wasm) wasm.reset(new Wasm);
    const std::vector<std::uint8_t> bytes =
        wasmproven::module(code, pcode::prove(code), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(stack.data())),
                           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&wasm->provenexchange)));
    if (bytes.empty()) return Status::running;
    if (!wasm->proven) wasm->proven = quarn_wasm_make(bytes.data(), static_cast<int>(bytes.size()), this);
    if (!wasm->proven) return Status::running;
    ran = Mode::proven;
    wasmproven::Exchange& x = wasm->provenexchange;
    x.steps = steps;
    const int end = quarn_wasm_run(wasm->proven, &x);
    steps = x.steps;
    pc = x.at;
    jumpswitch = 0;
    switch (end) {
    case wasmproven::ended:
        // As the main block's RET leaves the machine.
        pc = 0;
        base = 0;
        sptr = pcode::initialtop;
        return Status::ended;
    case wasmproven::stopped: jumpswitch = 1; return Status::stopped;
    case wasmproven::faulted: fail(static_cast<Fault>(x.fault), x.at);
    case wasmproven::thrown: std::rethrow_exception(std::exchange(wasm->error, nullptr));
    default: throw std::runtime_error("the browser's stack is too small for this program's calls");
    }
#else
    (void)steps;
    return Status::running;
#endif
}

Status Machine::runwasm(std::uint64_t& steps) {
#ifdef __EMSCRIPTEN__
    if (!wasm) wasm.reset(new Wasm);
    if (!wasm->made) {
        wasm->made = true;
        // The loaded code only: the slots after it hold zeros, which the
        // reference engine refuses as it should.
        std::size_t used = code.size();
        while (used > 0 && code[used - 1].op == 0 && code[used - 1].lev == 0 && code[used - 1].arg == 0) --used;
        const std::vector<pcode::Instruction> program(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(used));
        try {
            const std::vector<std::uint8_t> bytes =
                Translator(program, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(stack.data())))
                    .module();
            wasm->handle = quarn_wasm_make(bytes.data(), static_cast<int>(bytes.size()), this);
        } catch (const std::logic_error&) {
            wasm->handle = 0;  // a translation it cannot make: the portable engines run
        }
    }
    if (wasm->handle == 0) return Status::running;
    Exchange& x = wasm->exchange;
    for (;;) {
        x.sptr = sptr;
        x.base = base;
        x.pc = next();
        // The budget in slices, so that the function is entered again now
        // and then: the engine's optimised code of it, made while the first
        // call runs, takes over only at a call.
        const std::uint64_t slice = std::min<std::uint64_t>(steps, stepsperentry);
        x.steps = slice;
        const int why = quarn_wasm_run(wasm->handle, &x);
        sptr = x.sptr;
        base = x.base;
        pc = x.pc;
        jumpswitch = 1;
        steps -= slice - x.steps;
        switch (why) {
        case jumpedto0: return Status::ended;
        case endedat0: jumpswitch = 0; return Status::ended;
        case outofsteps:
            if (steps == 0) return Status::stopped;
            continue;
        default: break;
        }
        // The instruction the translation hands over, by the reference
        // engine; one outside the code has not met the budget's test yet.
        if (steps == 0) return Status::stopped;
        --steps;
        const Status s = cycle();
        if (s != Status::running) return s;
    }
#else
    (void)steps;
    return Status::running;
#endif
}

Status Machine::runsteps(std::uint64_t& steps) {
    budget = unlimited;
    const bool fresh = !std::exchange(started, true);
    try {
        Status s = fresh ? runwasmproven(steps) : Status::running;
        if (s == Status::running) s = runwasm(steps);
        if (s == Status::running) {
            Watch w;
            w.steps = steps;
            s = run(w);
            steps = w.steps;
        }
        flush();
        return s;
    } catch (...) {
        flush();
        throw;
    }
}

}  // namespace interpreter

#ifdef __EMSCRIPTEN__
// Called by the proven translation's modules, through the page's script.
extern "C" EMSCRIPTEN_KEEPALIVE std::int32_t quarn_wasm_io(interpreter::Machine* machine, std::int32_t kind,
                                                           std::int32_t value, std::int32_t at) {
    return interpreter::Machine::wasmhelper(machine, kind, value, at);
}
#endif

