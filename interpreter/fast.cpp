// The fast engine. The code is decoded once into one operation per slot,
// each fused with the instructions after it where they form a frequent shape
// (a variable with a literal or another variable and an operator, a result
// stored or tested by JPC, a CAL with its callee's INT); a jump into the
// middle of a fused run simply lands on that slot's own operation. Machine
// state lives in locals and dispatch is direct threading where the compiler
// has computed goto, a switch otherwise.
//
// Exactness rests on one rule: an operation first checks everything that
// could make it differ from the plain cycle (a cell outside the stack, a
// zero divisor, an exhausted budget, a target outside the code), before it
// changes anything. If a check fails, the reference engine executes the
// first instruction the operation covers, reporting the error if there is
// one, and the fast engine resumes after it.
#include <string>
#include <vector>

#include "interpreter/internal.h"
#include "interpreter/interpreter.h"

#if defined(__GNUC__) && !defined(QUARN_SWITCH_DISPATCH)
#define QUARN_THREADED 1
#else
#define QUARN_THREADED 0
#endif

namespace interpreter {

namespace {

enum Kind : std::int32_t {
#define FASTOP(name) K_##name,
#include "interpreter/fastops.def"
#undef FASTOP
    K_FIRSTBIN
};

// The fused forms of every two-operand operation X, in this order, with the
// instructions each covers: FUSED_FORMS(FORM, op) expands FORM(op, form) for
// each. The enum, the label table, the switch and the handlers below all come
// from this one list; a handler L_<op>_<form> missing or left over does not
// compile. Every LOD n and STO n is one of the own block (n = 0) or of the
// block around it (n = 1).
#define FUSED_FORMS(FORM, op) \
    FORM(op, PLAIN)         /* X */ \
    FORM(op, LIT)           /* LIT b; X */ \
    FORM(op, LV)            /* LOD n b; X */ \
    FORM(op, LVLIT)         /* LOD n a; LIT b; X */ \
    FORM(op, LVLV)          /* LOD n a; LOD n b; X */ \
    FORM(op, STO)           /* X; STO n c */ \
    FORM(op, LVLIT_STO)     /* LOD n a; LIT b; X; STO n c */ \
    FORM(op, LVLV_STO)      /* LOD n a; LOD n b; X; STO n c */ \
    FORM(op, JPC)           /* X; JPC t */ \
    FORM(op, LVLIT_JPC)     /* LOD n a; LIT b; X; JPC t */ \
    FORM(op, LVLV_JPC)      /* LOD n a; LOD n b; X; JPC t */ \
    FORM(op, LIT_JPC)       /* LIT b; X; JPC t */ \
    FORM(op, LVLIT_STO_JPU) /* LOD n a; LIT b; X; STO n c; JPU t (a loop's last statement) */ \
    FORM(op, LVLIT_STO_CAL) /* LOD n a; LIT b; X; STO n c; CAL l m with INT 0 k at m */

enum Form : std::int32_t {
#define FORM_ENUM(op, form) F_##form,
    FUSED_FORMS(FORM_ENUM, _)
#undef FORM_ENUM
    F_COUNT
};

// The two-operand operations (isbinary), in code order; binops.def lists
// each one's result.
constexpr int binopcount = [] {
    int n = 0;
    for (int op = 0; op < pcode::opcount; ++op) n += isbinary(op);
    return n;
}();
[[maybe_unused]] constexpr int kindcount = K_FIRSTBIN + binopcount * F_COUNT;

struct Fop {
    const void* h = nullptr;  // handler (threaded dispatch)
    std::int32_t kind = K_SLOW;
    std::int32_t pc = 0;      // index of the first instruction covered
    std::int32_t a = 0;       // first variable address, literal, count or level
    std::int32_t b = 0;       // literal or second variable address
    std::int32_t c = 0;       // address stored to
    std::int32_t n = 0;       // a callee's variable count (CAL with INT)
    std::int8_t la = 0, lb = 0, lc = 0;  // level differences (0 or 1) of a, b, c
    const Fop* t = nullptr;   // jump target or continuation
};

// P-code operation -> its place among the two-operand operations, or -1.
constexpr int binindex(std::int32_t op) {
    if (!isbinary(op)) return -1;
    int index = 0;
    for (int before = 0; before < op; ++before) index += isbinary(before);
    return index;
}

// binops.def names every two-operand operation once, in code order.
constexpr int binopslisted = 0
#define BINOP(name, expr, ok, cc, wasm) +1
#include "interpreter/binops.def"
#undef BINOP
    ;
static_assert(binopslisted == binopcount);
constexpr bool binopsinorder() {
    int expect = 0;
    bool ok = true;
#define BINOP(name, expr, ok_, cc, wasm) ok = ok && binindex(pcode::name) == expect++;
#include "interpreter/binops.def"
#undef BINOP
    return ok;
}
static_assert(binopsinorder());

}  // namespace

struct Machine::Decoded {
    std::vector<Fop> ops;  // one per code slot
    std::string text;      // the characters of every PRS, side by side
};

// Here, where Decoded is complete.
Machine::Machine(const std::vector<pcode::Instruction>& program, Io streams)
    : code(codesize), stack(stacksize, 0), io(std::move(streams)), out(outchunk + outslack) {
    for (std::size_t i = 0; i < program.size() && i < code.size(); ++i) code[i] = program[i];
}

Machine::~Machine() = default;

namespace {

using pcode::Instruction;

// A target that the fast engine may enter: inside the code and not index 0,
// since reaching 0 ends the run and that is the reference engine's business.
bool enterable(std::int32_t target) { return target >= 1 && target < codesize; }

// A frame base whose link cells all lie inside the stack, as RET reads them.
bool linksinside(std::int32_t b) { return inside(b, stacksize - pcode::linkcells + 1); }

// A return address the fast engine may go back to, 1 <= back <= codesize - 2:
// returning to index 0 ends the run, and one outside the code fails, both
// for the reference engine.
bool returnable(std::int32_t back) { return inside(wrapsub(back, 1), codesize - 2); }

void decode(const std::vector<Instruction>& code, std::vector<Fop>& ops, std::string& text) {
    using namespace pcode;
    // One slot more than the code: falling off its end meets the reference
    // engine, which reports the empty slot.
    ops.assign(codesize + 1, Fop{});
    ops[codesize].pc = codesize;
    auto at = [&](std::size_t j) { return j < code.size() ? code[j] : Instruction{}; };
    // Fused forms take variables of the own block and of the one around it.
    auto near = [&](std::size_t j) { return at(j).lev == 0 || at(j).lev == 1; };
    auto lodnear = [&](std::size_t j) { return at(j).op == LOD && near(j); };
    auto stonear = [&](std::size_t j) { return at(j).op == STO && near(j); };
    auto lit = [&](std::size_t j) { return at(j).op == LIT; };
    auto bin = [&](std::size_t j) { return binindex(at(j).op) >= 0; };
    auto jpc = [&](std::size_t j) { return at(j).op == JPC && enterable(at(j).arg); };
    auto jpu = [&](std::size_t j) { return at(j).op == JPU && enterable(at(j).arg); };
    // A CAL that enters an INT, as CAL with INT takes it.
    auto calint = [&](std::size_t j) {
        const Instruction c = at(j);
        if (c.op != CAL || (c.lev != 0 && c.lev != 1) || !enterable(c.arg) || !enterable(c.arg + 1)) return false;
        const Instruction entry = at(static_cast<std::size_t>(c.arg));
        return entry.op == INT && entry.arg >= 0 && entry.arg < stacksize;
    };

    for (std::size_t i = 0; i < static_cast<std::size_t>(codesize); ++i) {
        Fop& f = ops[i];
        f.pc = static_cast<std::int32_t>(i);
        const Instruction ins = at(i);
        if (ins.op == NUL) continue;  // empty slots: the reference engine reports them
        auto form = [&](std::size_t opat, Form fm) {
            f.kind = K_FIRSTBIN + binindex(at(opat).op) * F_COUNT + fm;
        };
        // Longest shape first.
        if (lodnear(i) && lit(i + 1) && bin(i + 2) && stonear(i + 3) && calint(i + 4)) {
            form(i + 2, F_LVLIT_STO_CAL);
            f.a = ins.arg;
            f.la = static_cast<std::int8_t>(ins.lev);
            f.b = at(i + 1).arg;
            f.c = at(i + 3).arg;
            f.lc = static_cast<std::int8_t>(at(i + 3).lev);
            f.lb = static_cast<std::int8_t>(at(i + 4).lev);  // the CAL's
            f.n = at(static_cast<std::size_t>(at(i + 4).arg)).arg;
            f.t = &ops[static_cast<std::size_t>(at(i + 4).arg) + 1];
        } else if (lodnear(i) && lit(i + 1) && bin(i + 2) && stonear(i + 3) && jpu(i + 4)) {
            form(i + 2, F_LVLIT_STO_JPU);
            f.a = ins.arg;
            f.la = static_cast<std::int8_t>(ins.lev);
            f.b = at(i + 1).arg;
            f.c = at(i + 3).arg;
            f.lc = static_cast<std::int8_t>(at(i + 3).lev);
            f.t = &ops[static_cast<std::size_t>(at(i + 4).arg)];
        } else if (lodnear(i) && (lit(i + 1) || lodnear(i + 1)) && bin(i + 2) && (stonear(i + 3) || jpc(i + 3))) {
            const bool l = lit(i + 1);
            f.a = ins.arg;
            f.la = static_cast<std::int8_t>(ins.lev);
            f.b = at(i + 1).arg;
            f.lb = static_cast<std::int8_t>(l ? 0 : at(i + 1).lev);
            if (stonear(i + 3)) {
                form(i + 2, l ? F_LVLIT_STO : F_LVLV_STO);
                f.c = at(i + 3).arg;
                f.lc = static_cast<std::int8_t>(at(i + 3).lev);
            } else {
                form(i + 2, l ? F_LVLIT_JPC : F_LVLV_JPC);
                f.t = &ops[static_cast<std::size_t>(at(i + 3).arg)];
            }
        } else if (lodnear(i) && (lit(i + 1) || lodnear(i + 1)) && bin(i + 2)) {
            form(i + 2, lit(i + 1) ? F_LVLIT : F_LVLV);
            f.a = ins.arg;
            f.la = static_cast<std::int8_t>(ins.lev);
            f.b = at(i + 1).arg;
            f.lb = static_cast<std::int8_t>(lit(i + 1) ? 0 : at(i + 1).lev);
        } else if (lit(i) && bin(i + 1) && jpc(i + 2)) {
            form(i + 1, F_LIT_JPC);
            f.b = ins.arg;
            f.t = &ops[static_cast<std::size_t>(at(i + 2).arg)];
        } else if ((lit(i) || lodnear(i)) && bin(i + 1)) {
            form(i + 1, lit(i) ? F_LIT : F_LV);
            f.b = ins.arg;
            f.lb = static_cast<std::int8_t>(lit(i) ? 0 : ins.lev);
        } else if (bin(i) && stonear(i + 1)) {
            form(i, F_STO);
            f.c = at(i + 1).arg;
            f.lc = static_cast<std::int8_t>(at(i + 1).lev);
        } else if (bin(i) && jpc(i + 1)) {
            form(i, F_JPC);
            f.t = &ops[static_cast<std::size_t>(at(i + 1).arg)];
        } else if (lodnear(i) && stonear(i + 1) && jpu(i + 2) && at(static_cast<std::size_t>(at(i + 2).arg)).op == RET) {
            f.kind = K_LV_STO_RET;
            f.a = ins.arg;
            f.la = static_cast<std::int8_t>(ins.lev);
            f.c = at(i + 1).arg;
            f.lc = static_cast<std::int8_t>(at(i + 1).lev);
        } else if ((lit(i) || lodnear(i)) && stonear(i + 1)) {
            f.kind = lit(i) ? K_LIT_STO : K_LV_STO;
            f.a = ins.arg;
            f.la = static_cast<std::int8_t>(lit(i) ? 0 : ins.lev);
            f.c = at(i + 1).arg;
            f.lc = static_cast<std::int8_t>(at(i + 1).lev);
        } else if (bin(i)) {
            form(i, F_PLAIN);
        } else {
            f.a = ins.arg;
            switch (ins.op) {
            case NEG: f.kind = K_NEG; break;
            case ODD: f.kind = K_ODD; break;
            case LIT: f.kind = K_LIT; break;
            case RET: f.kind = K_RET; break;
            case CAL:
                if (!enterable(ins.arg)) break;
                f.b = ins.lev;
                f.kind = K_CAL;
                f.t = &ops[static_cast<std::size_t>(ins.arg)];
                if (const Instruction entry = at(static_cast<std::size_t>(ins.arg));
                    (ins.lev == 0 || ins.lev == 1) && entry.op == INT && entry.arg >= 0 && entry.arg < stacksize &&
                    enterable(ins.arg + 1)) {
                    f.kind = K_CALINT;
                    f.c = entry.arg;
                    f.t = &ops[static_cast<std::size_t>(ins.arg) + 1];
                }
                break;
            case LOD: f.kind = ins.lev == 0 ? K_LOD0 : K_LOD; f.b = ins.lev; break;
            case STO: f.kind = ins.lev == 0 ? K_STO0 : K_STO; f.b = ins.lev; break;
            case INT: f.kind = K_INT; break;
            case JPU:
            case JPC:
                if (!enterable(ins.arg)) break;
                f.kind = ins.op == JPU ? K_JPU : K_JPC;
                f.t = &ops[static_cast<std::size_t>(ins.arg)];
                if (ins.op == JPU && at(static_cast<std::size_t>(ins.arg)).op == RET) f.kind = K_JPU_RET;
                break;
            case PRN: f.kind = K_PRN; break;
            case PRS:
                // Only a string that ends inside the code, with an operation after it.
                if (ins.arg < 0 || i + static_cast<std::size_t>(ins.arg) + 1 >= static_cast<std::size_t>(codesize))
                    break;
                f.kind = K_PRS;
                f.b = static_cast<std::int32_t>(text.size());
                for (std::size_t k = 1; k <= static_cast<std::size_t>(ins.arg); ++k)
                    text.push_back(static_cast<char>(at(i + k).arg));
                break;
            case PRL: f.kind = K_PRL; break;
            case INP:
            case NUL:
            case ASC: break;  // the reference engine reads, and reports the others
            default: break;   // formed above (two-operand), or no operation: the reference engine
            }
        }
    }
}

}  // namespace

Status Machine::runfast() {
#if QUARN_THREADED
    static const void* const labels[kindcount] = {
#define FASTOP(name) &&L_##name,
#include "interpreter/fastops.def"
#undef FASTOP
#define FORM_LABEL(op, form) &&L_##op##_##form,
#define BINOP(name, expr, ok, cc, wasm) FUSED_FORMS(FORM_LABEL, name)
#include "interpreter/binops.def"
#undef BINOP
#undef FORM_LABEL
    };
#define NEXT goto* op->h
#else
#define NEXT goto dispatch
#endif

    if (!decoded) {
        decoded = std::make_unique<Decoded>();
        decode(code, decoded->ops, decoded->text);
        decoded->text.append(outslack, '\0');  // what emitpadded may read past the last string
#if QUARN_THREADED
        for (Fop& f : decoded->ops) f.h = labels[f.kind];
#endif
    }
    Fop* const ops = decoded->ops.data();
    const char* const text = decoded->text.data();
    std::int32_t* const st = stack.data();

    // The machine state, in locals while the fast engine runs.
    std::int32_t sp = sptr;
    std::int32_t bp = base;
    std::uint64_t left = budget;
    const Fop* op = nullptr;

    auto save = [&] {
        sptr = sp;
        base = bp;
        budget = left;
    };
    // The second operand of a two-variable form: the first one pushed may
    // have landed on its cell.
    auto second = [&](std::int32_t at2, std::int32_t first) { return at2 == sp + 1 ? first : st[at2]; };
    // The next push lands above the link cells of the frame at bp (a stack
    // cell), so no cell a fused form pushes is one of them.
    auto abovelinks = [&] { return sp + 1 >= bp + pcode::linkcells; };
    // The cell of a variable of this block (lev 0) or the one around it (lev
    // 1), or -1 where the reference engine must decide: a static link
    // outside the stack, or a stack top so low that the cells a fused form
    // writes could be that link itself.
    auto var = [&](std::int32_t lev, std::int32_t addr) -> std::int32_t {
        if (lev == 0) return wrapadd(bp, addr);
        if (!inside(bp, stacksize) || !abovelinks()) return -1;
        return wrapadd(st[bp], addr);
    };
    // sbase: follows `lev` static links from bp into `b`; false where one is
    // no stack cell, which the reference engine reports.
    auto sbase = [&](std::int32_t lev, std::int32_t& b) {
        b = bp;
        for (std::int32_t i = 0; i < lev; ++i) {
            if (!inside(b, stacksize)) return false;
            b = st[b];
        }
        return true;
    };
    // CAL: opens a frame above sp, its links for the CAL at `back` and `cells`
    // more for the callee's INT, and goes on at `to`.
    auto call = [&](std::int32_t link, std::int32_t back, std::int32_t cells, const Fop* to) {
        st[sp + 1 + pcode::staticlink] = link;
        st[sp + 1 + pcode::dynamiclink] = bp;
        st[sp + 1 + pcode::returnlink] = back;
        bp = sp + 1;
        sp += pcode::linkcells + cells;
        op = to;
    };
    // RET: closes the frame at bp and goes on after the CAL at `back`.
    auto leave = [&](std::int32_t back) {
        sp = bp - 1;
        bp = st[bp + pcode::dynamiclink];
        op = &ops[back + 1];
    };

resume:
    // Reference steps until the next instruction is one the fast engine may
    // enter; then the state goes back into locals.
    for (;;) {
        const std::int32_t next = jumpswitch ? pc : wrapadd(pc, 1);
        if (enterable(next)) {
            op = &ops[next];
            break;
        }
        const Status s = cycle();
        if (s != Status::running) return s;
    }
    sp = sptr;
    bp = base;
    left = budget;
    NEXT;

slow:
    save();
    pc = op->pc;
    jumpswitch = 1;
    {
        const Status s = cycle();
        if (s != Status::running) return s;
    }
    goto resume;

#if !QUARN_THREADED
dispatch:
    switch (op->kind) {
#define FASTOP(name) \
    case K_##name: goto L_##name;
#include "interpreter/fastops.def"
#undef FASTOP
#define FORM_CASE(op, form) \
    case K_FIRSTBIN + binindex(pcode::op) * F_COUNT + F_##form: goto L_##op##_##form;
#define BINOP(name, expr, ok, cc, wasm) FUSED_FORMS(FORM_CASE, name)
#include "interpreter/binops.def"
#undef BINOP
#undef FORM_CASE
    default: goto L_SLOW;
    }
#endif

// ------------------------------------------------------------ single operations

L_SLOW:
    goto slow;
L_NEG:
    if (!inside(sp, stacksize)) goto slow;
    st[sp] = wrapsub(0, st[sp]);
    ++op;
    NEXT;
L_ODD:
    if (!inside(sp, stacksize)) goto slow;
    st[sp] %= 2;
    ++op;
    NEXT;
L_LIT:
    if (sp >= stacksize - 1) goto slow;
    st[++sp] = op->a;
    ++op;
    NEXT;
L_RET: {
    if (!linksinside(bp) || left == 0) goto slow;
    const std::int32_t back = st[bp + pcode::returnlink];
    if (!returnable(back)) goto slow;
    --left;
    leave(back);
    NEXT;
}
L_CAL: {
    std::int32_t b;
    if (!sbase(op->b, b)) goto slow;
    if (sp > stacksize - 1 - pcode::linkcells || left == 0) goto slow;
    --left;
    call(b, op->pc, 0, op->t);
    NEXT;
}
L_CALINT: {
    // Level difference 0 or 1 only (the decoder sees to it).
    std::int32_t b = bp;
    if (op->b != 0) {
        if (!inside(bp, stacksize)) goto slow;
        b = st[bp];
    }
    if (sp > stacksize - 1 - pcode::linkcells - op->c || left == 0) goto slow;
    --left;
    call(b, op->pc, op->c, op->t);
    NEXT;
}
L_LOD: {
    std::int32_t b;
    if (!sbase(op->b, b)) goto slow;
    const std::int32_t at = wrapadd(b, op->a);
    if (sp >= stacksize - 1 || !inside(at, stacksize)) goto slow;
    st[sp + 1] = st[at];
    ++sp;
    ++op;
    NEXT;
}
L_LOD0: {
    const std::int32_t at = wrapadd(bp, op->a);
    if (sp >= stacksize - 1 || !inside(at, stacksize)) goto slow;
    st[sp + 1] = st[at];
    ++sp;
    ++op;
    NEXT;
}
L_STO: {
    std::int32_t b;
    if (!sbase(op->b, b)) goto slow;
    const std::int32_t at = wrapadd(b, op->a);
    if (!inside(sp, stacksize) || !inside(at, stacksize)) goto slow;
    st[at] = st[sp];
    --sp;
    ++op;
    NEXT;
}
L_STO0: {
    const std::int32_t at = wrapadd(bp, op->a);
    if (!inside(sp, stacksize) || !inside(at, stacksize)) goto slow;
    st[at] = st[sp];
    --sp;
    ++op;
    NEXT;
}
L_INT: {
    const std::int64_t top = std::int64_t{sp} + op->a;
    if (top > stacksize - 1 || top < -1) goto slow;
    sp = static_cast<std::int32_t>(top);
    ++op;
    NEXT;
}
L_JPU:
    if (left == 0) goto slow;
    --left;
    op = op->t;
    NEXT;
L_JPU_RET: {
    // The jump over an else branch straight to the block's end.
    if (!linksinside(bp) || left < 2) goto slow;
    const std::int32_t back = st[bp + pcode::returnlink];
    if (!returnable(back)) goto slow;
    left -= 2;
    leave(back);
    NEXT;
}
L_JPC:
    if (!inside(sp, stacksize)) goto slow;
    if (st[sp] == 0) {
        if (left == 0) goto slow;
        --left;
        --sp;
        op = op->t;
        NEXT;
    }
    --sp;
    ++op;
    NEXT;
L_PRN:
    if (!inside(sp, stacksize)) goto slow;
    printnumber(st[sp]);
    --sp;
    ++op;
    NEXT;
L_PRS:
    if (left == 0) goto slow;
    --left;
    emitpadded(std::string_view(text + op->b, static_cast<std::size_t>(op->a)));
    op += op->a + 1;
    NEXT;
L_PRL:
    emitbyte('\n');
    ++op;
    NEXT;
L_LIT_STO: {
    const std::int32_t at = var(op->lc, op->c);
    if (sp >= stacksize - 1 || !inside(at, stacksize)) goto slow;
    st[sp + 1] = op->a;  // the pushed cell keeps the value, as after LIT
    st[at] = op->a;
    op += 2;
    NEXT;
}
L_LV_STO: {
    const std::int32_t from = var(op->la, op->a);
    const std::int32_t at = var(op->lc, op->c);
    if (sp >= stacksize - 1 || !inside(from, stacksize) || !inside(at, stacksize)) goto slow;
    const std::int32_t v = st[sp + 1] = st[from];
    st[at] = v;
    op += 2;
    NEXT;
}

L_LV_STO_RET: {
    // LOD a; STO c; JPU to a RET: the then branch of an if that ends its block.
    const std::int32_t from = var(op->la, op->a);
    const std::int32_t at = var(op->lc, op->c);
    if (sp >= stacksize - 1 || !inside(from, stacksize) || !inside(at, stacksize)) goto slow;
    // The links that RET reads must not be among the cells just written.
    if (!linksinside(bp) || !abovelinks() || at == bp + pcode::dynamiclink || at == bp + pcode::returnlink ||
        left < 2)
        goto slow;
    const std::int32_t back = st[bp + pcode::returnlink];
    if (!returnable(back)) goto slow;
    const std::int32_t v = st[sp + 1] = st[from];
    st[at] = v;
    left -= 2;
    leave(back);
    NEXT;
}

// ------------------------------------------------------------ two-operand operations
// The checks of each form are those of its instructions in turn: a push
// needs a free cell above sp, an operator two cells, a variable its cell.
// Nothing is written before every check has passed, since the reference
// engine redoes the form from its first instruction; then each cell the
// instructions would have written gets its value, the pushed ones included.

#define BINOP(name, expr, ok, cc, wasm)                                                                       \
    L_##name##_PLAIN : {                                                                                \
        if (sp < 1) goto slow;                                                                          \
        const std::int32_t l = st[sp - 1], r = st[sp];                                                  \
        if (!(ok)) goto slow;                                                                           \
        st[sp - 1] = (expr);                                                                            \
        --sp;                                                                                           \
        op += 1;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_LIT : {                                                                                  \
        if (!inside(sp, stacksize - 1)) goto slow;                                                      \
        const std::int32_t l = st[sp], r = op->b;                                                       \
        if (!(ok)) goto slow;                                                                           \
        st[sp + 1] = r;                                                                                 \
        st[sp] = (expr);                                                                                \
        op += 2;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_LV : {                                                                                   \
        const std::int32_t at = var(op->lb, op->b);                                                     \
        if (!inside(sp, stacksize - 1) || !inside(at, stacksize)) goto slow;                            \
        const std::int32_t l = st[sp], r = st[at];                                                      \
        if (!(ok)) goto slow;                                                                           \
        st[sp + 1] = r;                                                                                 \
        st[sp] = (expr);                                                                                \
        op += 2;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_LVLIT : {                                                                                \
        const std::int32_t at = var(op->la, op->a);                                                     \
        if (sp >= stacksize - 2 || !inside(at, stacksize)) goto slow;                                   \
        const std::int32_t l = st[at], r = op->b;                                                       \
        if (!(ok)) goto slow;                                                                           \
        st[sp + 2] = r;                                                                                 \
        st[++sp] = (expr);                                                                              \
        op += 3;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_LVLV : {                                                                                 \
        const std::int32_t at = var(op->la, op->a), at2 = var(op->lb, op->b);                           \
        if (sp >= stacksize - 2 || !inside(at, stacksize) || !inside(at2, stacksize)) goto slow;        \
        const std::int32_t l = st[at], r = second(at2, l);                                              \
        if (!(ok)) goto slow;                                                                           \
        st[sp + 2] = r;                                                                                 \
        st[++sp] = (expr);                                                                              \
        op += 3;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_STO : {                                                                                  \
        const std::int32_t to = var(op->lc, op->c);                                                     \
        if (sp < 1 || !inside(to, stacksize)) goto slow;                                                \
        const std::int32_t l = st[sp - 1], r = st[sp];                                                  \
        if (!(ok)) goto slow;                                                                           \
        const std::int32_t v = (expr);                                                                  \
        st[sp - 1] = v;                                                                                 \
        st[to] = v;                                                                                     \
        sp -= 2;                                                                                        \
        op += 2;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_LVLIT_STO : {                                                                            \
        const std::int32_t at = var(op->la, op->a), to = var(op->lc, op->c);                            \
        if (sp >= stacksize - 2 || !inside(at, stacksize) || !inside(to, stacksize)) goto slow;         \
        const std::int32_t l = st[at], r = op->b;                                                       \
        if (!(ok)) goto slow;                                                                           \
        const std::int32_t v = (expr);                                                                  \
        st[sp + 1] = v;                                                                                 \
        st[sp + 2] = r;                                                                                 \
        st[to] = v;                                                                                     \
        op += 4;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_LVLV_STO : {                                                                             \
        const std::int32_t at = var(op->la, op->a), at2 = var(op->lb, op->b), to = var(op->lc, op->c);  \
        if (sp >= stacksize - 2 || !inside(at, stacksize) || !inside(at2, stacksize) ||                 \
            !inside(to, stacksize))                                                                     \
            goto slow;                                                                                  \
        const std::int32_t l = st[at], r = second(at2, l);                                              \
        if (!(ok)) goto slow;                                                                           \
        const std::int32_t v = (expr);                                                                  \
        st[sp + 1] = v;                                                                                 \
        st[sp + 2] = r;                                                                                 \
        st[to] = v;                                                                                     \
        op += 4;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_JPC : {                                                                                  \
        if (sp < 1) goto slow;                                                                          \
        const std::int32_t l = st[sp - 1], r = st[sp];                                                  \
        if (!(ok)) goto slow;                                                                           \
        const std::int32_t v = (expr);                                                                  \
        if (v == 0 && left == 0) goto slow;                                                             \
        st[sp - 1] = v;                                                                                 \
        sp -= 2;                                                                                        \
        if (v == 0) {                                                                                   \
            --left;                                                                                     \
            op = op->t;                                                                                 \
            NEXT;                                                                                       \
        }                                                                                               \
        op += 2;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_LVLIT_JPC : {                                                                            \
        const std::int32_t at = var(op->la, op->a);                                                     \
        if (sp >= stacksize - 2 || !inside(at, stacksize)) goto slow;                                   \
        const std::int32_t l = st[at], r = op->b;                                                       \
        if (!(ok)) goto slow;                                                                           \
        const std::int32_t v = (expr);                                                                  \
        if (v == 0 && left == 0) goto slow;                                                             \
        st[sp + 1] = v;                                                                                 \
        st[sp + 2] = r;                                                                                 \
        if (v == 0) {                                                                                   \
            --left;                                                                                     \
            op = op->t;                                                                                 \
            NEXT;                                                                                       \
        }                                                                                               \
        op += 4;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                   \
    L_##name##_LVLV_JPC : {                                                                             \
        const std::int32_t at = var(op->la, op->a), at2 = var(op->lb, op->b);                           \
        if (sp >= stacksize - 2 || !inside(at, stacksize) || !inside(at2, stacksize)) goto slow;        \
        const std::int32_t l = st[at], r = second(at2, l);                                              \
        if (!(ok)) goto slow;                                                                           \
        const std::int32_t v = (expr);                                                                  \
        if (v == 0 && left == 0) goto slow;                                                             \
        st[sp + 1] = v;                                                                                 \
        st[sp + 2] = r;                                                                                 \
        if (v == 0) {                                                                                   \
            --left;                                                                                     \
            op = op->t;                                                                                 \
            NEXT;                                                                                       \
        }                                                                                               \
        op += 4;                                                                                        \
        NEXT;                                                                                           \
    }                                                                                                     \
    L_##name##_LIT_JPC : {                                                                                \
        if (!inside(sp, stacksize - 1)) goto slow;                                                        \
        const std::int32_t l = st[sp], r = op->b;                                                         \
        if (!(ok)) goto slow;                                                                             \
        const std::int32_t v = (expr);                                                                    \
        if (v == 0 && left == 0) goto slow;                                                               \
        st[sp + 1] = r;                                                                                   \
        st[sp] = v;                                                                                       \
        --sp;                                                                                             \
        if (v == 0) {                                                                                     \
            --left;                                                                                       \
            op = op->t;                                                                                   \
            NEXT;                                                                                         \
        }                                                                                                 \
        op += 3;                                                                                          \
        NEXT;                                                                                             \
    }                                                                                                     \
    L_##name##_LVLIT_STO_JPU : {                                                                          \
        const std::int32_t at = var(op->la, op->a), to = var(op->lc, op->c);                              \
        if (sp >= stacksize - 2 || !inside(at, stacksize) || !inside(to, stacksize) || left == 0)         \
            goto slow;                                                                                    \
        const std::int32_t l = st[at], r = op->b;                                                         \
        if (!(ok)) goto slow;                                                                             \
        const std::int32_t v = (expr);                                                                    \
        st[sp + 1] = v;                                                                                   \
        st[sp + 2] = r;                                                                                   \
        st[to] = v;                                                                                       \
        --left;                                                                                           \
        op = op->t;                                                                                       \
        NEXT;                                                                                             \
    }                                                                                                     \
    L_##name##_LVLIT_STO_CAL : {                                                                          \
        const std::int32_t at = var(op->la, op->a), to = var(op->lc, op->c);                              \
        if (sp >= stacksize - 2 || !inside(at, stacksize) || !inside(to, stacksize)) goto slow;           \
        std::int32_t link = bp;                                                                           \
        if (op->lb != 0) {                                                                                \
            if (!inside(bp, stacksize) || !abovelinks() || to == bp + pcode::staticlink) goto slow;       \
            link = st[bp];                                                                                \
        }                                                                                                 \
        if (sp > stacksize - 1 - pcode::linkcells - op->n || left == 0) goto slow;                        \
        const std::int32_t l = st[at], r = op->b;                                                         \
        if (!(ok)) goto slow;                                                                             \
        st[to] = (expr);                                                                                  \
        --left;                                                                                           \
        call(link, op->pc + 4, op->n, op->t);                                                             \
        NEXT;                                                                                             \
    }
#include "interpreter/binops.def"
#undef BINOP
#undef NEXT
}

}  // namespace interpreter
