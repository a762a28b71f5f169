// The machine's operations, input conversion and number output, run
// in-process on every engine; the command line is covered by the golden
// cases in tests/golden/quarnrun.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "tests/interpreter/harness.h"

namespace {

using interpreter::Engine;
using pcode::Instruction;

constexpr std::int32_t intmin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t intmax = std::numeric_limits<std::int32_t>::max();

// JPU 0 1, then the body, then JPU 0 0: the run ends after the body.
std::vector<Instruction> framed(std::vector<Instruction> body) {
    body.insert(body.begin(), {pcode::JPU, 0, 1});
    body.push_back({pcode::JPU, 0, 0});
    return body;
}

// All engines, which must agree; the result is the reference's.
interptest::Outcome both(const std::vector<Instruction>& code, const std::string& input = "") {
    const auto ref = interptest::run(code, input, Engine::reference);
    const auto fast = interptest::run(code, input, Engine::fast);
    const auto jit = interptest::run(code, input, Engine::jit);
    EXPECT_TRUE(ref == fast) << "engines differ: " << ref.out << " / " << fast.out;
    EXPECT_TRUE(interptest::agrees(ref, jit)) << "jit differs: " << ref.out << " / " << jit.out;
    return ref;
}

struct Arith {
    pcode::OpCode op;
    std::int32_t left, right, result;
};

TEST(Machine, TwoOperandTable) {
    const Arith cases[] = {
        {pcode::ADD, intmax, 1, intmin},   {pcode::SUB, intmin, 1, intmax},
        {pcode::SUB, 3, 10, -7},           {pcode::MPY, 200, 200, 40000},
        {pcode::MPY, 65536, 65536, 0},     {pcode::MPY, intmin, -1, intmin},
        {pcode::DVD, 7, -2, -3},           {pcode::DVD, -7, 2, -3},
        {pcode::DVD, -7, -2, 3},           {pcode::DVD, intmin, -1, intmin},
        {pcode::DVD, intmin, 1, intmin},   {pcode::EQL, 4, 4, 1},
        {pcode::EQL, 4, 5, 0},             {pcode::NEQ, 4, 5, 1},
        {pcode::LSS, -1, 0, 1},            {pcode::LSS, 0, 0, 0},
        {pcode::GTR, intmax, intmin, 1},   {pcode::LEQ, 0, 0, 1},
        {pcode::LEQ, 1, 0, 0},             {pcode::GEQ, intmin, intmin, 1},
    };
    for (const auto& c : cases) {
        // Once from literals (the fused forms), once from variables.
        const auto lits = framed({{pcode::LIT, 0, c.left}, {pcode::LIT, 0, c.right}, {c.op, 0, 0}});
        const auto vars = std::vector<Instruction>{
            {pcode::CAL, 0, 1},  {pcode::INT, 0, 2},  {pcode::LIT, 0, c.left}, {pcode::STO, 0, 3},
            {pcode::LIT, 0, c.right}, {pcode::STO, 0, 4}, {pcode::LOD, 0, 3},  {pcode::LOD, 0, 4},
            {c.op, 0, 0},        {pcode::STO, 0, 3},  {pcode::RET, 0, 0}};
        const auto a = both(lits);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.stack[static_cast<std::size_t>(a.sptr)], c.result) << pcode::codemnemo[c.op] << " " << c.left << " " << c.right;
        const auto b = both(vars);
        EXPECT_EQ(b.stack[6], c.result) << pcode::codemnemo[c.op] << " " << c.left << " " << c.right;
    }
}

// The property table's stack effects are what the reference engine does:
// an operation after four values leaves the stack top moved by its effect
// (INT by its cells too), and one that never executes is refused.
TEST(Machine, StackEffectsAsTabled) {
    for (int op = 0; op < pcode::opcount; ++op) {
        const pcode::OpInfo& info = pcode::opinfo[op];
        if (info.flow != pcode::Flow::next && info.flow != pcode::Flow::branch && info.flow != pcode::Flow::never)
            continue;
        const std::int32_t arg = info.operand == pcode::Operand::variable ? 1 : 4;  // a cell, a jump target past the end
        std::vector<Instruction> code = {{pcode::JPU, 0, 1}, {pcode::LIT, 0, 1}, {pcode::LIT, 0, 2},
                                         {pcode::LIT, 0, 3}, {pcode::LIT, 0, 4}, {op, 0, arg}, {pcode::JPU, 0, 0}};
        code[5].arg = info.flow == pcode::Flow::branch ? 6 : arg;
        const auto o = interptest::run(code, "5\n", Engine::reference);
        if (info.flow == pcode::Flow::never) {
            EXPECT_EQ(o.error, "Unknown opcode " + std::to_string(op) + "\n") << info.mnemo;
            continue;
        }
        EXPECT_EQ(o.error, "") << info.mnemo;
        const int reserved = info.operand == pcode::Operand::frame ? arg : 0;  // INT's cells are the frame's
        EXPECT_EQ(o.sptr, pcode::initialtop + 4 - info.pops + info.pushes + reserved) << info.mnemo;
    }
}

TEST(Machine, OneOperandTable) {
    const struct {
        pcode::OpCode op;
        std::int32_t value, result;
    } cases[] = {
        {pcode::NEG, 5, -5}, {pcode::NEG, intmin, intmin}, {pcode::ODD, -3, -1},
        {pcode::ODD, 4, 0},  {pcode::ODD, 7, 1},           {pcode::ODD, intmin, 0},
    };
    for (const auto& c : cases) {
        const auto o = both(framed({{pcode::LIT, 0, c.value}, {c.op, 0, 0}}));
        EXPECT_EQ(o.stack[static_cast<std::size_t>(o.sptr)], c.result) << c.value;
    }
}

TEST(Machine, NumberOutput) {
    const struct {
        std::int32_t value;
        const char* text;
    } cases[] = {
        {42, "      42"}, {-5, "      -5"}, {0, "       0"}, {1234567, "  1234567"},
        {123456, "  123456"}, {-12345, "  -12345"}, {intmin, "  -2147483648"},
        {9, "       9"}, {10, "      10"}, {99, "      99"}, {100, "     100"},
        {99999, "   99999"}, {100000, "  100000"}, {999999, "  999999"}, {-99999, "  -99999"},
        {-100000, "  -100000"}, {999999999, "  999999999"}, {1000000000, "  1000000000"},
        {intmax, "  2147483647"}, {-1, "      -1"}, {-10, "     -10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(both(framed({{pcode::LIT, 0, c.value}, {pcode::PRN, 0, 0}})).out, c.text);
}

// INP as "%d": what each input leaves in two cells read one after the other
// (cells 7 and 8 hold 99 before, so an unwritten cell shows).
TEST(Machine, InputConversion) {
    // A read that finds no number ends the run at its INP (index 5 or 6),
    // with whatever the first read stored still in its cell.
    const std::string end5 = "End of input at instruction 5\n", end6 = "End of input at instruction 6\n";
    const std::string nan5 = "Input is not a number at instruction 5\n", nan6 = "Input is not a number at instruction 6\n";
    const struct {
        const char* input;
        std::int32_t first, second;
        std::string error;
    } cases[] = {
        {"12 34", 12, 34, ""},        {"  \n\n\t-3\r\n+4", -3, 4, ""}, {"abc 5", 99, 99, nan5},
        {"7abc", 7, 99, nan6},        {"--5", 99, 99, nan5},            {"- 8", 99, 99, nan5},
        {"", 99, 99, end5},           {" \n\t\r\n", 99, 99, end5},    {"5\n", 5, 99, end6},
        {"5 -", 5, 99, nan6},         {"+", 99, 99, nan5},
        {"2147483647 -2147483648", intmax, intmin, ""},
        {"99999999999 -99999999999", intmax, intmin, ""},             {"0x10", 0, 99, nan6},
        {"00012 +0", 12, 0, ""},
    };
    for (const auto& c : cases) {
        // Cells 7 and 8 get 99, the stack top goes back to 6, two INPs fill them.
        const auto code = std::vector<Instruction>{
            {pcode::CAL, 0, 1}, {pcode::INT, 0, 1}, {pcode::LIT, 0, 99}, {pcode::LIT, 0, 99},
            {pcode::INT, 0, -2}, {pcode::INP, 0, 0}, {pcode::INP, 0, 0}, {pcode::JPU, 0, 0}};
        for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
            const auto o = interptest::run(code, c.input, Engine::jit, interpreter::unlimited, chunk);
            EXPECT_EQ(o.stack[7], c.first) << c.input;
            EXPECT_EQ(o.stack[8], c.second) << c.input;
            EXPECT_EQ(o.error, c.error) << c.input;
        }
    }
}

// Output is handed on before the input is read, so a prompt shows first.
TEST(Machine, OutputBeforeInput) {
    std::string log;
    interpreter::Io io;
    io.write = [&](std::string_view s) { log.append("out:").append(s); };
    bool given = false;
    io.read = [&](char* buf, std::size_t) {
        log += "read;";
        buf[0] = '1';
        return given ? std::size_t{0} : (given = true, std::size_t{1});
    };
    const auto code = framed({{pcode::PRS, 0, 1}, {pcode::ASC, 0, 63}, {pcode::INP, 0, 0}});
    interpreter::Machine m(code, io);
    m.run();
    EXPECT_EQ(log.substr(0, 10), "out:?read;");
}

// Output larger than the buffer comes out whole and in order, in pieces no
// larger than the buffer; on a console each line end is handed on at once.
TEST(Machine, OutputInPieces) {
    constexpr int lines = 30, textlength = 3000;
    std::vector<Instruction> body = {{pcode::INT, 0, 2}};
    const auto top = static_cast<std::int32_t>(body.size() + 1);  // slots after framed's JPU
    body.insert(body.end(), {{pcode::LOD, 0, 3}, {pcode::LIT, 0, lines}, {pcode::LSS, 0, 0}, {pcode::JPC, 0, 0}});
    const std::size_t exit = body.size() - 1;
    body.push_back({pcode::PRS, 0, textlength});
    std::string text;
    for (int k = 0; k < textlength; ++k) {
        text.push_back(static_cast<char>('a' + k % 26));
        body.push_back({pcode::ASC, 0, 'a' + k % 26});
    }
    body.insert(body.end(), {{pcode::LOD, 0, 3}, {pcode::LIT, 0, 77777}, {pcode::MPY, 0, 0}, {pcode::PRN, 0, 0},
                             {pcode::LOD, 0, 3}, {pcode::NEG, 0, 0}, {pcode::PRN, 0, 0}, {pcode::PRL, 0, 0},
                             {pcode::LOD, 0, 3}, {pcode::LIT, 0, 1}, {pcode::ADD, 0, 0}, {pcode::STO, 0, 3},
                             {pcode::JPU, 0, top}});
    body[exit].arg = static_cast<std::int32_t>(body.size() + 1);
    const auto code = framed(body);

    std::string expected;
    for (int i = 0; i < lines; ++i) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "  %6d  %6d\n", i * 77777, -i);
        expected += text + numbers;
    }
    for (const Engine engine : {Engine::reference, Engine::fast, Engine::jit}) {
        for (const bool console : {false, true}) {
            std::vector<std::string> pieces;
            interpreter::Io io;
            io.write = [&](std::string_view s) { pieces.emplace_back(s); };
            io.linebuffered = console;
            interpreter::Machine m(code, io);
            m.run(engine);
            std::string all;
            for (const auto& p : pieces) {
                EXPECT_LE(p.size(), std::size_t{1} << 15);
                const std::size_t lineend = p.find('\n');
                if (console) {
                    EXPECT_TRUE(lineend == std::string::npos || lineend == p.size() - 1);
                }
                all += p;
            }
            EXPECT_EQ(all, expected) << "console " << console;
            EXPECT_GE(pieces.size(), console ? std::size_t{lines} : std::size_t{3});
        }
    }
}

// Output that cannot be handed on (a full disk, a reader gone) ends the run
// with the output layer's error from inside every engine, whichever of PRN,
// PRS and PRL meets it, on a console or not.
TEST(Machine, OutputFailureEndsTheRun) {
    const auto code = interptest::load(
        "000 JPU 0 1\n001 LIT 0 5\n002 PRN 0 0\n003 PRS 0 2\n004 ASC 0 65\n005 ASC 0 66\n"
        "006 PRL 0 0\n007 JPU 0 1\n");
    for (const Engine engine : {Engine::reference, Engine::fast, Engine::jit}) {
        for (const bool console : {false, true}) {
            for (const std::size_t room : {std::size_t{0}, std::size_t{100000}, std::size_t{100007}}) {
                std::size_t handed = 0;
                interpreter::Io io;
                io.write = [&](std::string_view s) {
                    if (handed + s.size() > room) throw common::Failure("Cannot write\n");
                    handed += s.size();
                };
                io.linebuffered = console;
                interpreter::Machine m(code, io);
                std::string error;
                try {
                    m.run(engine);
                } catch (const common::Failure& f) {
                    error = f.message;
                }
                EXPECT_EQ(error, "Cannot write\n");
            }
        }
    }
}

// Recursion gives back exactly its frames: after the calls return, the stack
// top is where it was, and the main block's RET leaves sptr 2, base 0.
TEST(Machine, FramesGivenBack) {
    const auto code = interptest::load(
        "000 CAL 0 10\n"
        "001 INT 0 1\n002 LOD 1 3\n003 LIT 0 1\n004 SUB 0 0\n005 STO 1 3\n"
        "006 LOD 1 3\n007 JPC 0 9\n008 CAL 1 1\n009 RET 0 0\n"
        "010 INT 0 1\n011 LIT 0 100\n012 STO 0 3\n013 CAL 0 1\n014 LIT 0 77\n015 RET 0 0\n");
    for (const auto& [e, exact] : {std::pair{Engine::reference, true}, {Engine::fast, true}, {Engine::jit, true},
                                   {Engine::jit, false}}) {
        const auto o = interptest::run(code, "", e, interpreter::unlimited, 4096, exact);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.sptr, 2);
        EXPECT_EQ(o.base, 0);
        EXPECT_EQ(o.pc, 0);
        EXPECT_EQ(o.stack[6], 0);   // counted down by 100 nested calls
        // Pushed right after the return, at sptr 6 + 1: proven mode keeps
        // values in registers and writes no such cell.
        EXPECT_EQ(o.stack[7], o.mode == interpreter::Mode::exact ? 77 : 0);
        EXPECT_EQ(o.mode, e == Engine::jit && !exact && interpreter::jitmode(code) == interpreter::Mode::proven
                              ? interpreter::Mode::proven
                              : interpreter::Mode::exact);
    }
}

struct FailureCase {
    const char* code;
    const char* error;
};

TEST(Machine, RunTimeErrors) {
    const FailureCase cases[] = {
        {"", "Unknown opcode 0\n"},
        {"000 JPU 0 2\n001 PRL 0 0\n002 ASC 0 65\n", "Unknown opcode 23\n"},
        {"000 NUL 0 0\n", "Unknown opcode 0\n"},
        {"000 JPU 0 1\n001 LIT 0 1\n002 LIT 0 0\n003 DVD 0 0\n", "Division by zero at instruction 3\n"},
        {"000 CAL 0 1\n001 INT 0 0\n002 CAL 0 1\n", "Stack overflow at instruction 2\n"},
        {"000 JPU 0 1\n001 INT 0 10000\n", "Stack overflow at instruction 1\n"},
        {"000 JPU 0 1\n001 INT 0 -2\n002 ADD 0 0\n", "Stack underflow at instruction 2\n"},
        {"000 JPU 0 1\n001 LOD 0 10000\n", "Variable outside the stack at instruction 1\n"},
        {"000 JPU 0 1\n001 LIT 0 1\n002 STO 0 -1\n", "Variable outside the stack at instruction 2\n"},
        {"000 JPU 0 1\n001 LIT 0 -9\n002 STO 0 0\n003 LOD 2 3\n", "Static link outside the stack at instruction 3\n"},
        {"000 JPU 0 1\n001 LIT 0 -9\n002 STO 0 0\n003 CAL 2 5\n", "Static link outside the stack at instruction 3\n"},
        {"000 CAL 0 1\n001 INT 0 0\n002 LIT 0 -1\n003 STO 0 1\n004 LIT 0 4\n005 STO 0 2\n006 RET 0 0\n",
         "Return from a frame outside the stack at instruction 6\n"},
        {"000 JPU 0 4998\n", "Unknown opcode 0\n"},
        {"000 JPU 0 1\n001 PRS 0 4999\n", "Unknown opcode 0\n"},
    };
    for (const auto& c : cases) {
        const auto o = both(interptest::load(c.code));
        EXPECT_EQ(o.error, c.error) << c.code;
    }
}

TEST(Machine, StringsAndTheirEnd) {
    // PRS 0 0 writes nothing and goes on right after itself; a character
    // code is written as its low 8 bits; PRS past the code writes zeros.
    EXPECT_EQ(both(framed({{pcode::PRS, 0, 0}, {pcode::PRL, 0, 0}})).out, "\n");
    EXPECT_EQ(both(framed({{pcode::PRS, 0, 2}, {pcode::ASC, 0, -124}, {pcode::ASC, 0, 321}})).out, "\x84\x41");
    const auto o = both({{pcode::JPU, 0, 1}, {pcode::PRS, 0, 4999}});
    EXPECT_EQ(o.out, std::string(4999, '\0'));
    EXPECT_EQ(o.error, "Unknown opcode 0\n");
}

}  // namespace
