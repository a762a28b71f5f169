// The evaluator: expressions into terms and instruction operands.
#include "assembler/internal.h"

namespace assembler::internal {

// Folds an expression tree into a Term and classifies the result for the encoder. A Term is a
// number plus at most two registers and one relocatable symbol, with marks for size, distance,
// segment and brackets. eval walks nodes_ recursively and asks symbolterm for names; operand turns
// the Term into a register, memory or immediate operand, while constant accepts a plain number
// alone. Until final_ is set, an undefined name gives a term with known off instead of an error,
// so a layout pass can go on, and operators carry that mark upwards.
Term Assembler::symbolterm(const std::string& name) {
    Term t;
    // Registers are looked up first, so a symbol of the same name cannot hide one.
    const int r = encoding::findregister(name);
    if (r >= 0) {
        t.regs[0] = r;
        t.nregs = 1;
        return t;
    }
    // A lookup with find, unlike symbol(), does not enter a name in the table just because it was
    // used.
    auto it = symindex_.find(name);
    const Symbol* sym = it == symindex_.end() ? nullptr : &syms_[static_cast<std::size_t>(it->second)];
    if (!sym || sym->kind == SymKind::undefined) {
        if (final_) fail("undefined symbol '" + name + "'");
        t.known = false;
        return t;
    }
    switch (sym->kind) {
    case SymKind::label: case SymKind::proc: case SymKind::var: case SymKind::external:
        t.sym = it->second;
        // A bare name means the memory at its address; memsym records that until offset, seg or a
        // jump says otherwise.
        t.memsym = true;
        t.size = sym->size;
        break;
    case SymKind::constant:
        // Known after the passes unless it depends on itself.
        if (final_ && !sym->term.known) fail("value of '" + name + "' cannot be determined");
        // The whole term is copied, not just its number, so a constant may stand for an address
        // expression and may itself still be unknown.
        t = sym->term;
        break;
    case SymKind::group:
        if (!model_) fail("'" + name + "' needs .model");
        t.sym = it->second;
        // A group name stands for its paragraph, not for an offset.
        t.seg = true;
        break;
    case SymKind::undefined: break;
    }
    return t;
}

Term Assembler::eval(int node) {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    // Checks that both sides are plain numbers and merges their known marks. The number it returns
    // is still the left one, so the caller must read both values and compute the result.
    auto both = [&](Term a, const Term& b, const char* what) {
        if (!a.pure() || !b.pure() || a.bracket || b.bracket)
            fail(std::string("operator ") + what + " needs constant operands");
        a.known = a.known && b.known;
        return a;
    };
    switch (n.op) {
    case Op::num: {
        Term t;
        t.num = n.num;
        return t;
    }
    case Op::str: {
        if (n.text.empty() || n.text.size() > 2) fail("character constant must hold one or two characters");
        Term t;
        // The first character ends up in the high byte: 'AB' gives 0x4142.
        for (char c : n.text) t.num = (t.num << 8) | static_cast<unsigned char>(c);
        return t;
    }
    case Op::ident: return symbolterm(n.text);
    case Op::dollar: {
        requiresegment();
        Term t;
        t.sym = dollar_;
        return t;
    }
    case Op::neg: case Op::pos: case Op::lnot: case Op::low: case Op::high: {
        Term t = eval(n.left);
        if (!t.pure() || t.bracket) fail("operator needs a constant operand");
        if (n.op == Op::neg) t.num = -t.num;
        // `not` works on 16 bits, so `not 0` is 0xFFFF, while a negated value keeps its sign and
        // can still pass as a small signed number.
        if (n.op == Op::lnot) t.num = ~t.num & 0xFFFF;
        if (n.op == Op::low) t.num &= 0xFF;
        if (n.op == Op::high) t.num = (t.num >> 8) & 0xFF;
        return t;
    }
    case Op::add: {
        Term a = eval(n.left);
        const Term b = eval(n.right);
        if (a.sym >= 0 && b.sym >= 0) fail("cannot add two relocatable values");
        if (a.nregs + b.nregs > 2) fail("too many registers in an address");
        // `[bx]+[si+4]` becomes BX and SI with the number 4. For size, distance and segment the
        // left side wins and the right side fills in what is missing.
        for (int i = 0; i < b.nregs; ++i) a.regs[a.nregs++] = b.regs[i];
        if (a.sym < 0) {
            a.sym = b.sym;
            a.seg = b.seg;
        }
        a.num += b.num;
        a.known = a.known && b.known;
        a.bracket = a.bracket || b.bracket;
        a.memsym = a.memsym || b.memsym;
        if (!a.size) a.size = b.size;
        if (a.dist == Dist::none) a.dist = b.dist;
        if (a.segover < 0) a.segover = b.segover;
        return a;
    }
    case Op::sub: {
        Term a = eval(n.left);
        const Term b = eval(n.right);
        if (b.nregs) fail("a register cannot be subtracted");
        if (b.sym >= 0) {
            // With a plain number on the left, the symbol of b is used just to keep the index
            // valid; the test below then rejects the expression.
            const Symbol& sa = syms_[static_cast<std::size_t>(a.sym < 0 ? b.sym : a.sym)];
            const Symbol& sb = syms_[static_cast<std::size_t>(b.sym)];
            if (a.sym < 0 || a.seg || b.seg || sa.seg < 0 || sa.seg != sb.seg)
                fail("cannot subtract relocatable values of different segments");
            // The distance between two labels of one segment does not change at link time, so it
            // becomes a plain number: offsets 32 and 20 give 12.
            a.num = (sa.value + a.num) - (sb.value + b.num);
            a.sym = -1;
            a.memsym = false;
        } else {
            a.num -= b.num;
        }
        a.known = a.known && b.known;
        return a;
    }
    case Op::mul: case Op::div: case Op::mod: case Op::shl: case Op::shr:
    case Op::land: case Op::lor: case Op::lxor: {
        // Indexed by the distance from Op::mul, so the names must keep the order of the
        // enumerators.
        static const char* const names[] = {"*", "/", "mod", "shl", "shr", "and", "or", "xor"};
        const char* what = names[static_cast<int>(n.op) - static_cast<int>(Op::mul)];
        Term a = eval(n.left);
        const Term b = eval(n.right);
        a = both(a, b, what);
        const std::int64_t x = a.num, y = b.num;
        switch (n.op) {
        case Op::mul: a.num = (x * y) & 0xFFFFFFFFLL; break;
        case Op::div: case Op::mod:
            if (y == 0) {
                // A forward reference counts as 0 in early passes, so a zero divisor is an error
                // only when both values are known.
                if (a.known) fail("division by zero");
                a.num = 0;
            } else {
                a.num = n.op == Op::div ? x / y : x % y;
            }
            break;
        // Counts outside 0 to 31 give 0, which also keeps C++ from shifting by an undefined
        // amount. The right shift first cuts to 32 bits: -1 shr 4 is 0x0FFFFFFF.
        case Op::shl: a.num = y >= 32 || y < 0 ? 0 : (x << y) & 0xFFFFFFFFLL; break;
        case Op::shr: a.num = y >= 32 || y < 0 ? 0 : (x & 0xFFFFFFFFLL) >> y; break;
        case Op::land: a.num = x & y; break;
        case Op::lor: a.num = x | y; break;
        default: a.num = x ^ y; break;
        }
        return a;
    }
    case Op::offset: {
        Term t = eval(n.left);
        if (t.nregs || t.bracket) fail("offset of a register expression");
        if (t.seg) fail("offset of a group or segment");
        t.memsym = false;
        // The size of the variable must not carry over to its address, or the offset of a byte
        // variable would not fit a word immediate.
        t.size = 0;
        return t;
    }
    case Op::seg: {
        Term t = eval(n.left);
        if (t.nregs || t.bracket) fail("seg of a register expression");
        if (t.sym < 0 && t.known) fail("seg needs a relocatable symbol");
        t.seg = true;
        // An added number moves the offset and not the segment, so it is dropped.
        t.num = 0;
        t.memsym = false;
        t.size = 0;
        return t;
    }
    case Op::shortop: {
        Term t = eval(n.left);
        t.dist = Dist::shortjump;
        return t;
    }
    case Op::ptr: {
        Term t = eval(n.left);
        const TypeName& type = typenames[static_cast<std::size_t>(n.num)];
        // A ptr type gives either a distance, as near and far do, or a size; the other property
        // keeps what the inner expression had.
        if (type.dist != Dist::none) t.dist = type.dist;
        else t.size = type.size;
        return t;
    }
    case Op::bracket: {
        Term t = eval(n.left);
        t.bracket = true;
        return t;
    }
    case Op::segover: {
        Term t = eval(n.left);
        t.segover = static_cast<int>(n.num);
        if (!t.bracket && t.sym < 0) t.bracket = true;  // es:5 is the address 5
        return t;
    }
    }
    fail("bad expression");
}

// Sorts a term into register, memory or immediate, in that order; jump says that a code label is a
// target and not memory to read.
Operand Assembler::operand(int node, bool jump) {
    Term t = eval(node);
    Operand o;
    o.size = t.size;
    o.dist = t.dist;
    o.value = Value{t.num, t.sym, t.seg, t.known};
    const Symbol* sym = t.sym >= 0 ? &syms_[static_cast<std::size_t>(t.sym)] : nullptr;
    // Only a lone register passes: brackets, a symbol, a nonzero number or a segment override make
    // it part of an address.
    if (t.nregs == 1 && !t.bracket && !t.memsym && t.num == 0 && t.sym < 0 && t.segover < 0) {
        o.kind = Operand::Kind::reg;
        o.reg = t.regs[0];
        const auto cls = encoding::registers[static_cast<std::size_t>(o.reg)].cls;
        const int rs = cls == encoding::RegClass::r8 ? 1 : 2;
        if (o.size && o.size != rs) fail("register size does not match its ptr type");
        // The register class already tells the size, so a matching ptr type adds nothing and is
        // cleared.
        o.size = 0;
        return o;
    }
    if (t.nregs && !t.bracket) fail("registers in an address need brackets");
    // Variables and sized externals are left out, so a jump to one of them goes through the
    // address stored there.
    const bool codetarget = sym && !t.bracket &&
                            (sym->kind == SymKind::label || sym->kind == SymKind::proc ||
                             (sym->kind == SymKind::external && sym->size == 0));
    if (t.bracket || (t.memsym && !(jump && codetarget))) {
        o.kind = Operand::Kind::mem;
        for (int i = 0; i < t.nregs; ++i) {
            const auto& r = encoding::registers[static_cast<std::size_t>(t.regs[i])];
            if (r.cls != encoding::RegClass::r16 || (r.num != 3 && r.num != 5 && r.num != 6 && r.num != 7))
                fail("only BX, BP, SI and DI can address memory");
            // There is one slot for BX or BP and one for SI or DI, so [bx+si] is accepted and
            // [bx+bp] is not.
            int& slot = r.num == 3 || r.num == 5 ? o.base : o.index;
            if (slot >= 0) fail("invalid combination of address registers");
            slot = r.num;
        }
        if (t.seg) fail("seg value used as an address");
        o.segover = t.segover;
        if (o.segover < 0 && sym && sym->seg == textseg) o.segover = 1;  // code is reached through CS
        // On memory, far and near describe the stored pointer: 4 bytes for offset and segment, 2
        // for an offset alone. The distance is then cleared, as it belongs to immediate targets.
        if (o.dist == Dist::farjump && !o.size) o.size = 4;
        if (o.dist == Dist::nearjump && !o.size) o.size = 2;
        o.dist = Dist::none;
        return o;
    }
    if (t.segover >= 0) fail("segment override needs a memory operand");
    o.kind = Operand::Kind::imm;
    if (!jump) return o;
    if (sym && sym->kind != SymKind::external && !t.seg) {
        if (sym->seg != curseg_ && o.dist != Dist::farjump) fail("jump target in another segment");
        if (o.dist == Dist::none && sym->dist == Dist::farjump) o.dist = Dist::farjump;
        o.local = sym->seg == curseg_;
        // The added number is part of the target, so `jmp $+2` aims two bytes past the location
        // counter.
        o.target = sym->value + t.num;
    } else if (sym && sym->kind == SymKind::external) {
        // local stays off for an external, which makes the encoder leave the distance to a fixup.
        if (o.dist == Dist::none && sym->dist == Dist::farjump) o.dist = Dist::farjump;
    } else if (!t.known) {
        o.local = true;  // a label not seen yet: assume near by until the next pass
    } else {
        fail("jump target must be a label");
    }
    return o;
}

// In layout passes an unresolved value is returned as 0, so callers must accept a provisional
// number; in the final pass it is an error.
std::int64_t Assembler::constant(int node, const char* what) {
    const Term t = eval(node);
    if (!t.pure() || t.bracket) fail(std::string(what) + " must be a constant");
    if (!t.known) {
        if (final_) fail(std::string(what) + " must be defined before use");
        return 0;
    }
    return t.num;
}

}  // namespace assembler::internal
