// The fast engine against the reference engine: the same program and input
// must give the same output, error line, status and final machine state,
// whether the program is well formed, mutated from a well-formed one, or
// random. Runs are bounded by a budget of control transfers, which both
// engines count alike.
#include <gtest/gtest.h>

#include <random>

#include "tests/interpreter/harness.h"
#include "tests/interpreter/provenprogram.h"

namespace {

// The sanitizer build runs the whole suite again many times slower; a fifth
// of the random rounds there still meets every shape, while the normal build
// runs them all and the fuzz target goes further.
#if defined(__SANITIZE_ADDRESS__)
constexpr int sanitizerscale = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int sanitizerscale = 5;
#else
constexpr int sanitizerscale = 1;
#endif
#else
constexpr int sanitizerscale = 1;
#endif

using interpreter::Engine;
using interptest::Outcome;
using pcode::Instruction;

struct Template {
    const char* name;
    const char* code;  // as the parser writes it
};

// Parser-shaped programs: recursion through a global, nested loops with a
// remainder, static links three levels deep, an input loop, strings.
const Template templates[] = {
    {"fibs", R"(000  CAL  0    30
001  INT  0     2
002  LOD  1     3
003  LIT  0     2
004  LSS  0     0
005  JPC  0     9
006  LOD  1     3
007  STO  1     4
008  JPU  0    29
009  LOD  1     3
010  STO  0     3
011  LOD  0     3
012  LIT  0     1
013  SUB  0     0
014  STO  1     3
015  CAL  1     1
016  LOD  1     4
017  STO  0     4
018  LOD  0     3
019  LIT  0     2
020  SUB  0     0
021  STO  1     3
022  CAL  1     1
023  LOD  0     4
024  LOD  1     4
025  ADD  0     0
026  STO  1     4
027  LOD  0     3
028  STO  1     3
029  RET  0     0
030  INT  0     2
031  LIT  0    12
032  STO  0     3
033  CAL  0     1
034  LOD  0     4
035  PRN  0     0
036  PRL  0     0
037  RET  0     0
)"},
    {"primess", R"(000  CAL  0     1
001  INT  0     5
002  LIT  0   300
003  STO  0     7
004  LIT  0     0
005  STO  0     5
006  LIT  0     2
007  STO  0     3
008  LOD  0     3
009  LOD  0     7
010  LSS  0     0
011  JPC  0    54
012  LIT  0     1
013  STO  0     6
014  LIT  0     2
015  STO  0     4
016  LOD  0     4
017  LOD  0     3
018  LOD  0     4
019  DVD  0     0
020  LEQ  0     0
021  JPC  0    41
022  LOD  0     3
023  LOD  0     3
024  LOD  0     4
025  DVD  0     0
026  LOD  0     4
027  MPY  0     0
028  SUB  0     0
029  LIT  0     0
030  EQL  0     0
031  JPC  0    36
032  LIT  0     0
033  STO  0     6
034  LOD  0     3
035  STO  0     4
036  LOD  0     4
037  LIT  0     1
038  ADD  0     0
039  STO  0     4
040  JPU  0    16
041  LOD  0     6
042  LIT  0     1
043  EQL  0     0
044  JPC  0    49
045  LOD  0     5
046  LIT  0     1
047  ADD  0     0
048  STO  0     5
049  LOD  0     3
050  LIT  0     1
051  ADD  0     0
052  STO  0     3
053  JPU  0     8
054  LOD  0     5
055  PRN  0     0
056  PRL  0     0
057  RET  0     0
)"},
    {"nest", R"(000  CAL  0    45
001  INT  0     0
002  LOD  1     3
003  LIT  0     1
004  ADD  0     0
005  STO  1     3
006  LOD  2     3
007  LOD  1     3
008  ADD  0     0
009  STO  2     3
010  LOD  3     3
011  LOD  2     3
012  ADD  0     0
013  STO  3     3
014  LOD  3     4
015  LIT  0     1
016  SUB  0     0
017  STO  3     4
018  LOD  3     3
019  PRN  0     0
020  LOD  3     4
021  PRN  0     0
022  LOD  2     3
023  PRN  0     0
024  LOD  1     3
025  PRN  0     0
026  PRL  0     0
027  LOD  3     4
028  LIT  0     0
029  GTR  0     0
030  JPC  0    32
031  CAL  2    33
032  RET  0     0
033  INT  0     1
034  LIT  0     1
035  STO  0     3
036  CAL  0     1
037  RET  0     0
038  INT  0     1
039  LIT  0    10
040  STO  0     3
041  CAL  0    33
042  LOD  0     3
043  PRN  0     0
044  RET  0     0
045  INT  0     2
046  LIT  0     0
047  STO  0     3
048  LIT  0     5
049  STO  0     4
050  CAL  0    38
051  PRL  0     0
052  RET  0     0
)"},
    {"readsum", R"(000  CAL  0     1
001  INT  0     2
002  LIT  0     0
003  STO  0     4
004  LIT  0     1
005  STO  0     3
006  INP  0     0
007  STO  0     3
008  LOD  0     3
009  LIT  0     0
010  NEQ  0     0
011  JPC  0    35
012  LOD  0     4
013  LOD  0     3
014  ADD  0     0
015  STO  0     4
016  LOD  0     4
017  LIT  0     3
018  DVD  0     0
019  PRN  0     0
020  LOD  0     4
021  LOD  0     3
022  MPY  0     0
023  PRN  0     0
024  LOD  0     4
025  NEG  0     0
026  PRN  0     0
027  LOD  0     4
028  ODD  0     0
029  JPC  0    32
030  LIT  0     1
031  PRN  0     0
032  INP  0     0
033  STO  0     3
034  JPU  0     8
035  PRL  0     0
036  RET  0     0
)"},
    {"strings", R"(000  CAL  0     1
001  INT  0     1
002  LIT  0     3
003  STO  0     3
004  LOD  0     3
005  LIT  0     0
006  GTR  0     0
007  JPC  0    23
008  PRS  0     5
009  ASC  0   105
010  ASC  0   116
011  ASC  0    39
012  ASC  0   115
013  ASC  0    32
014  LOD  0     3
015  PRN  0     0
016  PRS  0     0
017  PRL  0     0
018  LOD  0     3
019  LIT  0     1
020  SUB  0     0
021  STO  0     3
022  JPU  0     4
023  PRS  0     4
024  ASC  0   100
025  ASC  0   111
026  ASC  0   110
027  ASC  0   101
028  RET  0     0
)"},
    {"ex", R"(000  CAL  0     1
001  INT  0     1
002  INP  0     0
003  STO  0     3
004  PRS  0     2
005  ASC  0   120
006  ASC  0    61
007  LOD  0     3
008  PRN  0     0
009  PRL  0     0
010  RET  0     0
)"},
};

const char* const inputs[] = {
    "5 -7 3\n 12 0", "", "abc", "  \n\n -3\r\n+4 x 9", "99999999999 -99999999999 0",
    "--5 - 8 +0", "2147483647 -2147483648 1 0",
};

std::string show(const Outcome& o) {
    std::string s = "status " + std::to_string(static_cast<int>(o.status)) + " error [" + o.error +
                    "] out [" + o.out.substr(0, 200) + "] sptr " + std::to_string(o.sptr) +
                    " base " + std::to_string(o.base) + " pc " + std::to_string(o.pc) + " js " +
                    std::to_string(o.jumpswitch) + " budget " + std::to_string(o.budget);
    return s;
}

void same(const std::vector<Instruction>& code, const std::string& input, std::uint64_t budget,
          const std::string& what) {
    const Outcome ref = interptest::run(code, input, Engine::reference, budget, 3);
    const Outcome fast = interptest::run(code, input, Engine::fast, budget, 5);
    ASSERT_TRUE(ref == fast) << what << "\nreference: " << show(ref) << "\nfast:      " << show(fast);
    const Outcome jit = interptest::run(code, input, Engine::jit, budget, 7);
    ASSERT_TRUE(interptest::agrees(ref, jit)) << what << "\nreference: " << show(ref) << "\njit:       " << show(jit);
    // A run that ended within the budget ends alike without one, where the
    // JIT may take its proven mode.
    if (budget != interpreter::unlimited && ref.status != interpreter::Status::stopped) {
        const Outcome whole = interptest::run(code, input, Engine::jit, interpreter::unlimited, 7);
        const Outcome unbounded = interptest::run(code, input, Engine::reference, interpreter::unlimited, 3);
        ASSERT_TRUE(interptest::agrees(unbounded, whole))
            << what << "\nreference: " << show(unbounded) << "\njit:       " << show(whole);
    }
}

std::string dump(const std::vector<Instruction>& code) {
    std::string s;
    for (std::size_t i = 0; i < code.size(); ++i) s += pcode::formatline(static_cast<int>(i), code[i]);
    return s;
}

TEST(Differential, TemplatesAsWritten) {
    for (const auto& t : templates) {
        const auto code = interptest::load(t.code);
        for (const char* in : inputs) {
            same(code, in, interpreter::unlimited, t.name);
            for (std::uint64_t b : {0, 1, 2, 3, 10, 77}) same(code, in, b, t.name);
        }
    }
}

// A stopped run resumed again and again ends exactly as one whole run.
TEST(Differential, StopAndResume) {
    for (const auto& t : templates) {
        const auto code = interptest::load(t.code);
        const Outcome whole = interptest::run(code, inputs[0], Engine::reference);
        for (const auto& [engine, step] : {std::pair{Engine::fast, 1}, {Engine::fast, 2}, {Engine::fast, 5},
                                           {Engine::jit, 1}, {Engine::jit, 3}}) {
            std::string out, error;
            std::size_t pos = 0;
            interpreter::Io io;
            io.write = [&](std::string_view s) { out.append(s); };
            const std::string input = inputs[0];
            io.read = [&](char* buf, std::size_t n) {
                const std::size_t got = std::min(n, input.size() - pos);
                input.copy(buf, got, pos);
                pos += got;
                return got;
            };
            interpreter::Machine m(code, io);
            interpreter::Status s = interpreter::Status::stopped;
            try {
                while (s == interpreter::Status::stopped) s = m.run(engine, step);
            } catch (const common::Failure& f) {
                error = f.message;
            }
            EXPECT_EQ(out, whole.out) << t.name;
            EXPECT_EQ(error, whole.error) << t.name;
            EXPECT_EQ(m.stack, whole.stack) << t.name;
            EXPECT_EQ(m.sptr, whole.sptr) << t.name;
        }
    }
}

// Every operation code, level and argument the format and beyond can hold,
// weighted toward what makes the fused forms and the checks meet.
Instruction randominstruction(std::mt19937& rng, int size) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Instruction ins;
    const int r = pick(0, 99);
    if (r < 90) ins.op = pick(1, 25);
    else if (r < 95) ins.op = pick(0, 25);
    else ins.op = pick(-3, 40);
    const int l = pick(0, 99);
    ins.lev = l < 70 ? 0 : l < 90 ? 1 : l < 97 ? pick(2, 4) : pick(-2, 99);
    switch (ins.op) {
    case pcode::JPU:
    case pcode::JPC:
    case pcode::CAL:
        ins.arg = pick(0, 19) == 0 ? pick(-5, pcode::interpcapacity + 5) : pick(0, size + 1);
        break;
    case pcode::LOD:
    case pcode::STO: ins.arg = pick(0, 9) == 0 ? pick(-10000, 12000) : pick(-1, 8); break;
    case pcode::INT: ins.arg = pick(0, 9) == 0 ? pick(-10, 10000) : pick(0, 4); break;
    case pcode::PRS: ins.arg = pick(0, 9) == 0 ? pick(-10, 6000) : pick(0, 4); break;
    case pcode::LIT: {
        const int k = pick(0, 9);
        ins.arg = k == 0 ? std::numeric_limits<std::int32_t>::min()
                : k == 1 ? std::numeric_limits<std::int32_t>::max()
                : k == 2 ? -1
                : pick(-3, 20);
        break;
    }
    default: ins.arg = pick(0, 4) == 0 ? pick(-200, 200) : pick(0, 3); break;
    }
    return ins;
}

TEST(Differential, MutatedTemplates) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 3000 / sanitizerscale; ++round) {
        const auto& t = templates[round % std::size(templates)];
        auto code = interptest::load(t.code);
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < changes; ++k) {
            auto& ins = code[rng() % code.size()];
            const Instruction fresh = randominstruction(rng, static_cast<int>(code.size()));
            switch (rng() % 4) {
            case 0: ins.op = fresh.op; break;
            case 1: ins.lev = fresh.lev; break;
            case 2: ins.arg = fresh.arg; break;
            default: ins = fresh; break;
            }
        }
        // A small budget now and then stops runs at every kind of transfer.
        const std::uint64_t budget = round % 3 == 0 ? rng() % 64 : 20000;
        same(code, inputs[round % std::size(inputs)], budget, t.name + std::string(" mutated:\n") + dump(code));
    }
}

TEST(Differential, RandomPrograms) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 20000 / sanitizerscale; ++round) {
        const int size = 2 + static_cast<int>(rng() % 40);
        std::vector<Instruction> code;
        for (int i = 0; i < size; ++i) code.push_back(randominstruction(rng, size));
        // Mostly begin like the parser's code, so that more than one
        // instruction runs.
        if (rng() % 4 != 0) code[0] = {pcode::CAL, 0, 1 + static_cast<std::int32_t>(rng() % (size - 1))};
        const std::uint64_t budget = round % 3 == 0 ? rng() % 16 : 3000;
        same(code, inputs[round % std::size(inputs)], budget, "random:\n" + dump(code));
    }
}

// Straight runs of stack operations, the shape the JIT keeps in registers:
// deep expressions (so stack positions share registers), stores onto the
// expression's own cells and the static link, division by 0 and -1, INT
// both ways, JPC in and out of runs, and each check failing at any step.
TEST(Differential, StackRuns) {
    using namespace pcode;
    constexpr OpCode binops[] = {ADD, SUB, MPY, DVD, EQL, NEQ, LSS, GTR, LEQ, GEQ};
    constexpr std::int32_t literals[] = {-1, 0, 1, 2, 7, -2147483647 - 1, 2147483647, 65536};
    std::mt19937 rng(2027);
    auto pick = [&](int n) { return static_cast<std::int32_t>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 6000 / sanitizerscale; ++round) {
        // Some frames end just below the last cell, so runs meet the top.
        std::vector<Instruction> code = {{CAL, 0, 1}, {INT, 0, round % 4 == 0 ? 9985 + pick(14) : pick(8)}};
        const int size = 2 + pick(30);
        for (int i = 0; i < size; ++i) {
            const std::int32_t level = pick(5) == 0;
            switch (pick(10)) {
            case 0: case 1: code.push_back({LIT, 0, literals[pick(8)]}); break;
            case 2: case 3: code.push_back({LOD, level, pick(14) - 2}); break;
            case 4: code.push_back({STO, level, pick(14) - 2}); break;
            case 5: code.push_back({INT, 0, pick(9) - 4}); break;
            case 6: code.push_back({JPC, 0, pick(size + 4)}); break;
            default: code.push_back({binops[pick(10)], 0, 0}); break;
            }
        }
        code.push_back({PRN, 0, 0});
        code.push_back({RET, 0, 0});
        const std::uint64_t budget = round % 3 == 0 ? static_cast<std::uint64_t>(pick(8)) : 3000;
        same(code, "", budget, "run:\n" + dump(code));
    }
}

// Programs written to meet each check of the fast engine at its edge.
TEST(Differential, HandMadeEdges) {
    const char* const cases[] = {
        // deep recursion until the stack is gone
        "000 CAL 0 1\n001 INT 0 2\n002 CAL 1 1\n003 RET 0 0\n",
        // recursion that stops just below the top, then returns
        "000 CAL 0 1\n001 INT 0 1\n002 LOD 0 3\n003 LIT 0 1\n004 ADD 0 0\n005 STO 0 3\n"
        "006 LOD 1 3\n007 LIT 0 2498\n008 LSS 0 0\n009 JPC 0 11\n010 CAL 1 12\n011 RET 0 0\n"
        "012 INT 0 0\n013 LOD 1 3\n014 LIT 0 1\n015 ADD 0 0\n016 STO 1 3\n017 LOD 1 3\n"
        "018 LIT 0 2498\n019 LSS 0 0\n020 JPC 0 22\n021 CAL 1 12\n022 RET 0 0\n",
        // division by zero inside a fused form and on its own, INT_MIN / -1
        "000 JPU 0 1\n001 LIT 0 7\n002 LIT 0 0\n003 DVD 0 0\n004 PRN 0 0\n005 JPU 0 0\n",
        "000 CAL 0 1\n001 INT 0 2\n002 LIT 0 0\n003 STO 0 4\n004 LOD 0 3\n005 LOD 0 4\n006 DVD 0 0\n"
        "007 STO 0 3\n008 RET 0 0\n",
        "000 JPU 0 1\n001 LIT 0 32768\n002 LIT 0 65536\n003 MPY 0 0\n004 LIT 0 -1\n005 DVD 0 0\n"
        "006 PRN 0 0\n007 JPU 0 0\n",
        // jumps, calls and returns outside the code or onto data
        "000 JPU 0 4999\n", "000 JPU 0 -1\n", "000 CAL 0 5000\n", "000 JPU 0 2\n001 ASC 0 65\n002 JPU 0 1\n",
        "000 CAL 0 1\n001 INT 0 0\n002 LIT 0 -1\n003 STO 0 2\n004 RET 0 0\n",
        "000 CAL 0 1\n001 INT 0 0\n002 LIT 0 4998\n003 STO 0 2\n004 RET 0 0\n",
        "000 CAL 0 1\n001 INT 0 0\n002 LIT 0 20000\n003 STO 0 1\n004 RET 0 0\n005 RET 0 0\n",
        // PRS past the end of the code, backward, and at its edge
        "000 JPU 0 1\n001 PRS 0 6000\n", "000 JPU 0 1\n001 PRL 0 0\n002 PRS 0 -1\n",
        "000 JPU 0 4997\n",
        // variables and static links outside the stack
        "000 JPU 0 1\n001 LOD 0 10000\n", "000 JPU 0 1\n001 LIT 0 5\n002 STO 0 -1\n",
        "000 JPU 0 1\n001 LOD 99 3\n002 PRN 0 0\n003 JPU 0 0\n",
        "000 CAL 0 1\n001 INT 0 0\n002 LIT 0 -7\n003 STO 0 0\n004 LOD 1 3\n005 RET 0 0\n",
        "000 CAL 0 1\n001 INT 0 0\n002 LIT 0 -7\n003 STO 0 0\n004 LOD 1 3\n005 LIT 0 1\n006 ADD 0 0\n"
        "007 STO 1 3\n008 RET 0 0\n",
        // a static link below the first cell that still reaches a cell
        "000 CAL 0 1\n001 INT 0 0\n002 LIT 0 -2\n003 STO 0 0\n004 LOD 1 3\n005 PRN 0 0\n006 RET 0 0\n",
        // a callee that returns to a caller's frame whose link cells are no
        // stack cells, below the first and at the last; the caller's
        // variables still reach cells
        "000 CAL 0 1\n001 INT 0 1\n002 LIT 0 42\n003 STO 0 3\n004 CAL 0 8\n005 LOD 0 5\n006 PRN 0 0\n"
        "007 RET 0 0\n008 INT 0 0\n009 LIT 0 -2\n010 STO 0 1\n011 RET 0 0\n",
        "000 CAL 0 1\n001 INT 0 1\n002 CAL 0 7\n003 LOD 0 1\n004 LIT 0 1\n005 ADD 0 0\n006 RET 0 0\n"
        "007 INT 0 0\n008 LIT 0 9998\n009 STO 0 1\n010 RET 0 0\n",
        // operands below the first cell, INT both ways
        "000 JPU 0 1\n001 INT 0 -3\n002 ADD 0 0\n", "000 JPU 0 1\n001 INT 0 9997\n002 LIT 0 1\n003 LIT 0 2\n"
        "004 ADD 0 0\n005 PRN 0 0\n006 JPU 0 0\n",
        "000 JPU 0 1\n001 INT 0 9996\n002 LOD 0 3\n003 LIT 0 2\n004 ADD 0 0\n005 JPU 0 0\n",
        // the first instruction neither jumps nor calls; an empty file
        "000 LIT 0 5\n", "",
        // a fused store onto the cells it pushes through
        "000 CAL 0 1\n001 INT 0 1\n002 LOD 0 3\n003 LIT 0 9\n004 ADD 0 0\n005 STO 0 5\n"
        "006 INT 0 2\n007 LOD 0 5\n008 PRN 0 0\n009 LOD 0 4\n010 PRN 0 0\n011 RET 0 0\n",
    };
    for (const char* text : cases) {
        const auto code = interptest::load(text);
        for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{100000}})
            same(code, "12 x", budget, text);
    }
}

// Recursion that never ends, in proven programs: with 0 to 5 variables,
// expressions 1 to 4 values deep and the call last or not, the frame that
// does not fit falls on every kind of instruction that checks for room,
// after a comparison taken by a JPC too; proven mode must stop with the
// same message at the same instruction.
TEST(Differential, ProvenOverflowEverywhere) {
    using namespace pcode;
    for (std::int32_t vars = 0; vars <= 5; ++vars)
        for (std::int32_t deep = 1; deep <= 4; ++deep)
            for (const bool last : {true, false}) {
                const std::vector<Instruction> code = interptest::endlessrecursion(vars, deep, last);
                ASSERT_EQ(interpreter::jitmode(code), interpreter::Mode::proven) << dump(code);
                const Outcome ref = interptest::run(code, "", Engine::reference);
                const Outcome jit = interptest::run(code, "", Engine::jit);
                EXPECT_EQ(jit.mode, interpreter::Mode::proven);
                EXPECT_NE(ref.error, "");
                EXPECT_TRUE(interptest::agrees(ref, jit)) << dump(code) << "\nreference: " << show(ref)
                                                          << "\njit:       " << show(jit);
            }
}

TEST(Differential, ProvenRandomPrograms) {
    int proven = 0;
    for (std::uint32_t seed = 1; seed <= 3000 / sanitizerscale; ++seed) {
        const std::vector<Instruction> code = interptest::ProvenProgram(seed).make();
        if (interptest::run(code, "", Engine::reference, 200000).status == interpreter::Status::stopped) continue;
        const Outcome ref = interptest::run(code, "", Engine::reference);
        const Outcome jit = interptest::run(code, "", Engine::jit);
        proven += jit.mode == interpreter::Mode::proven;
        ASSERT_TRUE(interptest::agrees(ref, jit)) << dump(code) << "\nreference: " << show(ref)
                                                  << "\njit:       " << show(jit);
    }
    EXPECT_GT(proven, 2500 / sanitizerscale);  // the generator writes what the proof accepts
}

}  // namespace
