// The 80x86 conditions of the JIT's templates (jit.cpp, proven.cpp): their
// names, each comparison's condition as binops.def gives it, and the jump
// and set instructions that test one, for any Xbyak code generator.
#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "interpreter/internal.h"

namespace interpreter {

enum class Cc { b, ae, e, ne, a, s, l, ge, le, g };

// Whether an operation compares, and the condition under which it gives 1
// after cmp below, top.
struct Comparison {
    bool compares = false;
    Cc cc = Cc::e;
};
inline constexpr std::array<Comparison, pcode::opcount> comparisons = [] {
    struct Arithmetic {};
    struct Of {
        constexpr Comparison operator()(Cc cc) const { return {true, cc}; }
        constexpr Comparison operator()(Arithmetic) const { return {}; }
    } of;
    std::array<Comparison, pcode::opcount> table{};
    using enum Cc;
    [[maybe_unused]] constexpr Arithmetic none;
#define BINOP(name, result, allowed, cc, wasm) table[pcode::name] = of(cc);
#include "interpreter/binops.def"
#undef BINOP
    return table;
}();

// The case labels of every comparison, for the switches that name each
// operation, from binops.def's cc column:
//   #define BINOP(name, result, allowed, cc, wasm) COMPARISON_CASE_##cc(name)
//   #include "interpreter/binops.def"
//   #undef BINOP
// stands for `case pcode::EQL:` and the others; arithmetic gives nothing.
#define COMPARISON_CASE_none(name)
#define COMPARISON_CASE_e(name) case pcode::name:
#define COMPARISON_CASE_ne(name) case pcode::name:
#define COMPARISON_CASE_l(name) case pcode::name:
#define COMPARISON_CASE_g(name) case pcode::name:
#define COMPARISON_CASE_le(name) case pcode::name:
#define COMPARISON_CASE_ge(name) case pcode::name:

inline bool iscomparison(std::int32_t op) {
    return op >= 0 && op < pcode::opcount && comparisons[static_cast<std::size_t>(op)].compares;
}

// A comparison's condition; any other operation has none, and a template
// that asks for one is a fault of the translation, which then gives up.
inline Cc condition(std::int32_t op) {
    if (!iscomparison(op)) throw std::logic_error("no comparison: operation " + std::to_string(op));
    return comparisons[static_cast<std::size_t>(op)].cc;
}

// The condition that holds exactly where cc does not.
constexpr Cc negated(Cc cc) {
    switch (cc) {
    case Cc::b: return Cc::ae;
    case Cc::ae: return Cc::b;
    case Cc::e: return Cc::ne;
    case Cc::ne: return Cc::e;
    case Cc::l: return Cc::ge;
    case Cc::ge: return Cc::l;
    case Cc::le: return Cc::g;
    case Cc::g: return Cc::le;
    case Cc::a:
    case Cc::s: break;  // no template tests their opposites
    }
    throw std::logic_error("no opposite condition");
}

template <class Generator, class Label>
void jumpif(Generator& g, Cc cc, const Label& to) {
    switch (cc) {
    case Cc::b: g.jb(to, Generator::T_NEAR); break;
    case Cc::ae: g.jae(to, Generator::T_NEAR); break;
    case Cc::e: g.je(to, Generator::T_NEAR); break;
    case Cc::ne: g.jne(to, Generator::T_NEAR); break;
    case Cc::a: g.ja(to, Generator::T_NEAR); break;
    case Cc::s: g.js(to, Generator::T_NEAR); break;
    case Cc::l: g.jl(to, Generator::T_NEAR); break;
    case Cc::ge: g.jge(to, Generator::T_NEAR); break;
    case Cc::le: g.jle(to, Generator::T_NEAR); break;
    case Cc::g: g.jg(to, Generator::T_NEAR); break;
    }
}

template <class Generator, class Reg8>
void setif(Generator& g, Cc cc, const Reg8& r) {
    switch (cc) {
    case Cc::b: g.setb(r); break;
    case Cc::ae: g.setae(r); break;
    case Cc::e: g.sete(r); break;
    case Cc::ne: g.setne(r); break;
    case Cc::a: g.seta(r); break;
    case Cc::s: g.sets(r); break;
    case Cc::l: g.setl(r); break;
    case Cc::ge: g.setge(r); break;
    case Cc::le: g.setle(r); break;
    case Cc::g: g.setg(r); break;
    }
}

}  // namespace interpreter
