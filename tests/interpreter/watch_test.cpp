// The watched run against the plain reference run: the same output, error,
// state and number of instructions, one trace line for each instruction, a
// budget that stops a run exactly where asked and lets it go on from there.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/interpreter/harness.h"

namespace {

using interpreter::Status;
using interpreter::Watch;

// The code is listing text, one instruction to a line with its address first, and goes to
// interptest::load as it stands. The pointers refer to string literals, so entries can be copied
// freely.
struct Program {
    const char* name;
    const char* code;
    const char* input;
};

// Tests pick entries by position (0 is the factorial, 1 the division by zero), and
// AgreesWithTheReferenceRun picks the loop by the name "endless". Append new programs at the end
// and keep that name.
const Program programs[] = {
    // n! by recursion, with a local in each frame
    {"factorial", R"(000  CAL  0    21
001  INT  0     1
002  LOD  1     3
003  LIT  0     1
004  LEQ  0     0
005  JPC  0     9
006  LIT  0     1
007  STO  1     4
008  JPU  0    20
009  LOD  1     3
010  STO  0     3
011  LOD  1     3
012  LIT  0     1
013  SUB  0     0
014  STO  1     3
015  CAL  1     1
016  LOD  1     4
017  LOD  0     3
018  MPY  0     0
019  STO  1     4
020  RET  0     0
)" "021  INT  0     2\n022  INP  0     0\n023  STO  0     3\n024  CAL  0     1\n025  PRS  0     2\n"
     "026  ASC  0    33\n027  ASC  0    61\n028  LOD  0     4\n029  PRN  0     0\n030  PRL  0     0\n031  RET  0     0\n",
     "6\n"},
    // a division by zero after some output
    {"divzero", "000  CAL  0     1\n001  INT  0     0\n002  LIT  0     7\n003  PRN  0     0\n004  LIT  0     1\n"
                "005  LIT  0     0\n006  DVD  0     0\n007  RET  0     0\n",
     ""},
    // an endless loop
    {"endless", "000  CAL  0     1\n001  INT  0     1\n002  LOD  0     3\n003  LIT  0     1\n004  ADD  0     0\n"
                "005  STO  0     3\n006  JPU  0     2\n",
     ""},
};

// What one watched run leaves behind. The outcome has the same type as the one the reference run
// returns, so the two compare with a single ==.
struct Watched {
    interptest::Outcome outcome;
    Watch watch;
    std::string trace;
    std::uint64_t lines = 0;
};

// Runs p for at most `steps` instructions on a fresh machine. A failure of the program is caught
// and becomes outcome.error, so a failing program can be compared like any other.
Watched watched(const Program& p, std::uint64_t steps) {
    Watched w;
    const std::string input = p.input;
    std::size_t pos = 0;
    interpreter::Machine m(interptest::load(p.code), interptest::io(w.outcome.out, input, pos));
    w.watch.steps = steps;
    w.watch.trace = [&](std::string_view s) { w.trace.append(s); };
    try {
        w.outcome.status = m.run(w.watch);
    } catch (const common::Failure& f) {
        w.outcome.error = f.message;
    }
    // Placed after the try block so that the machine's state is also recorded when the program
    // fails.
    interptest::keepstate(w.outcome, m);
    // Counts line ends, so it gives the number of trace lines as long as every line ends in
    // exactly one newline.
    w.lines = static_cast<std::uint64_t>(std::count(w.trace.begin(), w.trace.end(), '\n'));
    return w;
}

constexpr std::uint64_t endlesssteps = 1000;  // how far the endless loop is followed

TEST(Watch, AgreesWithTheReferenceRun) {
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        const bool endless = std::string(p.name) == "endless";
        const auto budget = endless ? endlesssteps : interpreter::unlimited;
        const Watched w = watched(p, budget);
        if (endless) {
            EXPECT_EQ(w.outcome.status, Status::stopped);
            EXPECT_EQ(w.watch.stats.executed, endlesssteps);
            EXPECT_EQ(w.lines, endlesssteps);
            // The reference run below gets no budget and would not come back from this loop, so
            // only the stop and its counts are checked here.
            continue;
        }
        interptest::Outcome ref = interptest::run(interptest::load(p.code), p.input, interpreter::Engine::reference);
        EXPECT_EQ(w.outcome, ref);
        // A failing instruction is in neither number: divzero fails in its seventh instruction and
        // has 6 lines and 6 executed.
        EXPECT_EQ(w.lines, w.watch.stats.executed);
        const auto& perop = w.watch.stats.perop;
        // The start value is a 64-bit zero because accumulate adds in the type of that value; a
        // plain 0 would sum in int.
        EXPECT_EQ(std::accumulate(perop.begin(), perop.end(), std::uint64_t{0}), w.watch.stats.executed);
        EXPECT_EQ(w.watch.stats.calls, perop[pcode::CAL]);
    }
}

TEST(Watch, FactorialFigures) {
    const Watched w = watched(programs[0], interpreter::unlimited);
    // The two ASC characters 33 and 61 come first, then 720 right-aligned in 8 columns.
    EXPECT_EQ(w.outcome.out, "!=     720\n");
    EXPECT_EQ(w.watch.stats.calls, 7u);       // the main block and fact for 6 down to 1
    EXPECT_EQ(w.watch.stats.mostframes, 7);
    EXPECT_EQ(w.watch.stats.frames, 0);       // every frame given back
    // Each frame has three cells of its own before its variables, which start at offset 3. The
    // main block adds two (5 cells), the recursive procedure one (4 cells). The peak is in the
    // innermost call, with both operands of LEQ on the stack: 3 + 5 + 24 + 2 = 34.
    EXPECT_EQ(w.watch.stats.deepest, 3 + 5 + 6 * 4 + 2);  // outer cells, main frame, six frames, two operands
    // The last line shows the state after the main block's RET.
    const std::string last = w.trace.substr(w.trace.rfind('\n', w.trace.size() - 2) + 1);
    // The final stack can stand in for the stack at that step because nothing runs after this RET.
    // Base 0 and sptr 2 mean that just the three outer cells 0 to 2 are left.
    EXPECT_EQ(last, interpreter::traceline(w.watch.stats.executed, 31, {pcode::RET, 0, 0}, 0, 2, w.outcome.stack));
}

TEST(Watch, BudgetStopsWhereAskedAndTheRunGoesOn) {
    const Program& p = programs[0];
    const Watched whole = watched(p, interpreter::unlimited);
    const std::uint64_t total = whole.watch.stats.executed;
    // Budgets 0, 7, 14 and so on. With 0 the run must stop before its first instruction.
    for (std::uint64_t n = 0; n <= total + 1; n += 7) {
        SCOPED_TRACE(n);
        std::string out;
        const std::string input = p.input;
        std::size_t pos = 0;
        interpreter::Machine m(interptest::load(p.code), interptest::io(out, input, pos));
        Watch first;
        first.steps = n;
        const Status s = m.run(first);
        // A budget equal to the total counts as ended, not stopped: the last instruction was still
        // paid for.
        EXPECT_EQ(s, n < total ? Status::stopped : Status::ended);
        EXPECT_EQ(first.stats.executed, std::min(n, total));
        // A run that has ended leaves nothing to go on with.
        if (s != Status::stopped) continue;
        // A new Watch counts from zero, so the two counts must add up to the total. Machine, input
        // position and output string stay the same, so an instruction run twice or left out at the
        // seam would show in the sum or the output.
        Watch rest;
        EXPECT_EQ(m.run(rest), Status::ended);
        EXPECT_EQ(first.stats.executed + rest.stats.executed, total);
        EXPECT_EQ(out, whole.outcome.out);
    }
}

TEST(Watch, OutputAndTraceInTheOrderTheyHappen) {
    std::string both;
    interpreter::Io io;
    // The brackets mark what the program wrote, which sets it apart from the trace text in the
    // same string.
    io.write = [&](std::string_view s) { both.append("<").append(s).append(">"); };
    interpreter::Machine m(interptest::load(programs[1].code), io);
    Watch w;
    w.trace = [&](std::string_view s) { both.append(s); };
    EXPECT_THROW(m.run(w), common::Failure);
    // CAL, INT, LIT; the output of PRN before its line; two LITs; DVD fails and has no line.
    const std::size_t output = both.find("<       7>");
    // Must be an ASSERT: the iterator arithmetic below would run past the string if the output
    // were not found.
    ASSERT_NE(output, std::string::npos);
    EXPECT_EQ(std::count(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(output), '\n'), 3);
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 6);
    EXPECT_EQ(w.stats.executed, 6u);
}

TEST(Watch, TraceLines) {
    struct Case {
        std::uint64_t step;
        std::int32_t at;
        pcode::Instruction ins;
        std::int32_t base, sptr;
        const char* line;
    };
    // The expected lines show that at most four cells are printed, ending at sptr: sptr 4 prints
    // cells 1 to 4, sptr 2 prints 0 to 2, and sptr -1 prints none. Numbers are padded to 6
    // columns, and wider ones push the line out instead of being cut.
    std::vector<std::int32_t> stack(interpreter::stacksize);
    stack[0] = -5;
    stack[1] = 1234567;
    stack[2] = 2;
    // Written as a subtraction because 2147483648 does not fit an int, so the minus sign would be
    // applied to a wider type.
    stack[3] = -2147483647 - 1;
    stack[4] = 9;
    // step  at     instruction          base  sptr  expected
    const Case cases[] = {
        {1, 0, {pcode::CAL, 0, 1}, 3, 4,
         "     1  000  CAL  0     1  base     3  sptr     4  stack 1234567      2 -2147483648      9\n"},
        {1234567, 1000, {pcode::LIT, 0, 32767}, 0, 2,
         "1234567  1000  LIT  0 32767  base     0  sptr     2  stack     -5 1234567      2\n"},
        {2, 7, {pcode::ASC, 0, -124}, 0, 0, "     2  007  ASC  0  -124  base     0  sptr     0  stack     -5\n"},
        {3, 9, {pcode::INT, 0, -3}, 0, -1, "     3  009  INT  0    -3  base     0  sptr    -1  stack\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(interpreter::traceline(c.step, c.at, c.ins, c.base, c.sptr, stack), c.line);
}

}  // namespace
