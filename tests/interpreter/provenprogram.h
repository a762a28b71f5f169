// A generator of random programs the proof accepts, for the engines' tests
// (the JIT's proven mode natively, the WebAssembly translation in the page's build).
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "pcode/pcode.h"

namespace interptest {

// Random programs the proof accepts: statements over the main block's
// variables (kept in registers or not, read first or not) and a
// procedure's locals, with expressions deep enough to spill past the
// registers, every operation, literals at the ends of the range, division
// by 0 and -1, conditions taken by JPC, counted loops and calls.
class ProvenProgram {
    using Instruction = pcode::Instruction;

public:
    explicit ProvenProgram(std::uint32_t seed) : rng(seed) {}

    std::vector<Instruction> make() {
        using namespace pcode;
        code = {{CAL, 0, 0}};
        // The procedure: writes its locals, then statements over them and the globals.
        procedure = static_cast<std::int32_t>(code.size());
        code.push_back({INT, 0, 3});
        inside = true;
        for (std::int32_t a = 3; a < 6; ++a) {
            expression(2);
            code.push_back({STO, 0, a});
            written = a - 2;
        }
        statements(3, 2);
        code.push_back({RET, 0, 0});
        inside = false;
        code[0].arg = static_cast<std::int32_t>(code.size());
        code.push_back({INT, 0, 6});
        statements(8, 3);
        code.push_back({RET, 0, 0});
        return code;
    }

private:
    std::int32_t pick(std::int32_t n) { return static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(n)); }
    void variable(pcode::OpCode op) {
        // Inside the procedure: its locals (lev 0) or the globals (lev 1),
        // cells 3 to 7; cell 8 is the loops' counter.
        if (inside && written > 0 && pick(2) == 0) code.push_back({op, 0, 3 + pick(written)});
        else code.push_back({op, inside ? 1 : 0, 3 + pick(5)});
    }
    void expression(int depth) {
        using namespace pcode;
        static constexpr std::int32_t literals[] = {0, 1, -1, 2, 7, -2147483647 - 1, 2147483647, 100};
        if (depth == 0 || pick(3) == 0) {
            if (pick(2) == 0) code.push_back({LIT, 0, literals[pick(8)]});
            else variable(LOD);
            return;
        }
        static constexpr OpCode binops[] = {ADD, SUB, MPY, DVD, EQL, NEQ, LSS, GTR, LEQ, GEQ};
        const std::int32_t kind = pick(12);
        if (kind < 2) {
            expression(depth - 1);
            code.push_back({kind == 0 ? NEG : ODD, 0, 0});
        } else if (kind < 4) {
            // The right operand first in depth: the left waits below it.
            expression(0);
            expression(depth + 2);
            code.push_back({binops[pick(10)], 0, 0});
        } else {
            expression(depth - 1);
            expression(depth - 1);
            code.push_back({binops[pick(10)], 0, 0});
        }
    }
    void statements(int count, int nesting) {
        using namespace pcode;
        for (int k = 0; k < count; ++k) {
            const std::int32_t kind = nesting > 0 ? pick(10) : pick(6);
            if (kind < 3) {
                expression(3);
                variable(STO);
            } else if (kind < 5) {
                expression(2);
                code.push_back({PRN, 0, 0});
                if (pick(3) == 0) code.push_back({PRL, 0, 0});
            } else if (kind == 5 && !inside) {
                code.push_back({CAL, 0, procedure});
            } else if (kind < 8) {
                // if expression then statements
                expression(2);
                const std::size_t jump = code.size();
                code.push_back({JPC, 0, 0});
                statements(1 + pick(3), nesting - 1);
                code[jump].arg = static_cast<std::int32_t>(code.size());
            } else {
                // a loop counted by a global of its own, cell 8, which nothing else stores
                if (inside || counting) continue;
                counting = true;
                code.push_back({LIT, 0, 1 + pick(4)});
                code.push_back({STO, 0, 8});
                const std::int32_t head = static_cast<std::int32_t>(code.size());
                code.push_back({LOD, 0, 8});
                code.push_back({LIT, 0, 0});
                code.push_back({GTR, 0, 0});
                const std::size_t leave = code.size();
                code.push_back({JPC, 0, 0});
                statements(1 + pick(3), nesting - 1);
                code.push_back({LOD, 0, 8});
                code.push_back({LIT, 0, 1});
                code.push_back({SUB, 0, 0});
                code.push_back({STO, 0, 8});
                code.push_back({JPU, 0, head});
                code[leave].arg = static_cast<std::int32_t>(code.size());
                counting = false;
            }
        }
    }
    std::mt19937 rng;
    std::vector<Instruction> code;
    std::int32_t procedure = 0;
    bool inside = false;    // in the procedure's statements
    std::int32_t written = 0;  // the procedure's locals written so far
    bool counting = false;  // in a counted loop: cell 8 is its counter
};

// Recursion that never ends, in a proven program: P with `vars` variables
// does "if n > 0 then begin n := n - 1; a := 1 + ... + 1 (`deep` values);
// call P; [a := n, unless `last`] end" from n = 100000, so that the frame
// that does not fit falls on each kind of instruction that checks for room.
inline std::vector<pcode::Instruction> endlessrecursion(std::int32_t vars, std::int32_t deep, bool last) {
    using namespace pcode;
    std::vector<Instruction> code = {{CAL, 0, 0}, {INT, 0, vars}, {LOD, 1, 3}, {LIT, 0, 0}, {GTR, 0, 0},
                                     {JPC, 0, 0}, {LOD, 1, 3},    {LIT, 0, 1}, {SUB, 0, 0}, {STO, 1, 3}};
    for (std::int32_t k = 0; k < deep; ++k) code.push_back({LIT, 0, 1});
    for (std::int32_t k = 1; k < deep; ++k) code.push_back({ADD, 0, 0});
    code.push_back({STO, 1, 4});
    code.push_back({CAL, 1, 1});
    if (!last) code.push_back({LOD, 1, 3}), code.push_back({STO, 1, 4});
    code[5].arg = static_cast<std::int32_t>(code.size());
    code.push_back({RET, 0, 0});
    code[0].arg = static_cast<std::int32_t>(code.size());
    for (const Instruction i : {Instruction{INT, 0, 2}, {LIT, 0, 100000}, {STO, 0, 3}, {CAL, 0, 1}, {LOD, 0, 4},
                                {PRN, 0, 0}, {RET, 0, 0}})
        code.push_back(i);
    return code;
}

}  // namespace interptest
