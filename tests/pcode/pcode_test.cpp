// The code file line format, the loader's field rules and the stack-use
// analysis.
#include <gtest/gtest.h>

#include "common/failure.h"
#include "pcode/pcode.h"

namespace {

using pcode::Instruction;
using pcode::readcode;

TEST(Pcode, LineFormat) {
    EXPECT_EQ(pcode::formatline(0, {pcode::CAL, 0, 1}), "000  CAL  0     1\n");
    EXPECT_EQ(pcode::formatline(1234, {pcode::ASC, 0, -124}), "1234  ASC  0  -124\n");
}

TEST(Pcode, LoadsWhatTheWriterWrites) {
    std::string text;
    for (int op = 0; op < pcode::opcount; ++op) text += pcode::formatline(op, {op, op % 3, op * 7 - 40});
    const auto loaded = readcode(text, pcode::interpcapacity);
    ASSERT_EQ(loaded.last(), pcode::opcount - 1);
    for (int op = 0; op < pcode::opcount; ++op) {
        EXPECT_EQ(loaded.code[op].op, op);
        EXPECT_EQ(loaded.code[op].lev, op % 3);
        EXPECT_EQ(loaded.code[op].arg, op * 7 - 40);
        EXPECT_EQ(loaded.mnemo[op], pcode::codemnemo[op]);
    }
}

struct FieldCase {
    const char* text;
    int last;  // index of the last instruction loaded
};

TEST(Pcode, FieldRules) {
    const FieldCase cases[] = {
        {"", -1},
        {"000  LIT  0     5\r\n001\tRET\t0\t0\r\n", 1},     // CR LF and tabs
        {"\n\n000 LIT 0 5\n\n\n001 RET 0 0\n", 1},           // blank lines
        {"000 LIT 0 5\n001 RET", 0},                         // cut last line
        {"7 LIT 0 5\n3 LIT 0 6\n", 1},                       // index compared with nothing
        {"000 LITX 0 5\n", -1},                              // 4th letter fails lev
        {"000 LIT 0 123456\n", 0},                           // arg takes 5, "6" is a cut index
        {"000 LIT 100 5\n", 0},                              // lev "10", then "0" index...
        {"000 LIT -1 5\n000 LIT +1 5\n", 1},                 // signs count toward the width
        {"000 LIT - 5\n", -1},                               // a sign without a digit
        {"000 LIT 0 -12345\n", 0},                           // arg "-1234", then "5" is an index
        {"99999999999999999999 LIT 0 5\n", 0},               // an index of any length
        {"000 LIT 0 5 001 RET 0 0", 1},                      // fields, not lines
    };
    for (const auto& c : cases) EXPECT_EQ(readcode(c.text, 5000).last(), c.last) << c.text;
    EXPECT_EQ(readcode("000 LIT 0 123456\n", 5000).code[0].arg, 12345);
    EXPECT_EQ(readcode("000 ASC 0  -124\n", 5000).code[0].arg, -124);
    EXPECT_EQ(readcode("000 LIT 0 -12345\n", 5000).code[0].arg, -1234);
    EXPECT_EQ(readcode("000 LIT -1 5\n", 5000).code[0].lev, -1);
}

std::string failure(const std::string& text, int capacity) {
    try {
        readcode(text, capacity);
    } catch (const common::Failure& f) {
        return f.message;
    }
    return "";
}

TEST(Pcode, Failures) {
    EXPECT_EQ(failure("000 add 0 0\n", 5000), "Unknown opcode symbol add\n");
    EXPECT_EQ(failure("000 addition 0 0\n", 5000), "");  // "add", then "it" is no lev
    std::string text;
    for (int i = 0; i < 999; ++i) text += pcode::formatline(i, {pcode::LIT, 0, i});
    EXPECT_EQ(failure(text, pcode::transcapacity), "");
    EXPECT_EQ(failure(text + "999 RET 0 0\n", pcode::transcapacity), "Program too long.\n");
    // The interpreter's capacity, with four-digit indexes from 1000 on.
    std::string big;
    for (int i = 0; i < 4999; ++i) big += pcode::formatline(i, {pcode::PRL, 0, 0});
    EXPECT_EQ(readcode(big, pcode::interpcapacity).last(), 4998);
    EXPECT_EQ(failure(big + "4999  PRL  0     0\n", pcode::interpcapacity), "Program too long.\n");
    // A file that stops at exactly the capacity minus one, cut in the last line.
    EXPECT_EQ(failure(big + "4999  PRL", pcode::interpcapacity), "");
}

// ---------------------------------------------------------------- stack use

using pcode::StackFault;

struct UseCase {
    const char* name;
    std::vector<Instruction> code;
    std::vector<int> entries;
    StackFault::Kind fault;
    int deepest;    // of the first block
    int calldepth;  // of the first block
};

TEST(StackUse, DepthsAndFaults) {
    using namespace pcode;
    const UseCase cases[] = {
        {"expression", {{CAL, 0, 1}, {INT, 0, 2}, {LIT, 0, 1}, {LOD, 0, 3}, {LIT, 0, 2}, {MPY, 0, 0},
                        {ADD, 0, 0}, {STO, 0, 4}, {RET, 0, 0}}, {1}, StackFault::none, 3, -1},
        {"call under values", {{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 1}, {CAL, 0, 6}, {PRN, 0, 0}, {RET, 0, 0},
                               {INT, 0, 1}, {RET, 0, 0}}, {1, 6}, StackFault::none, 1, 1},
        {"loop", {{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 0}, {JPC, 0, 5}, {JPU, 0, 2}, {RET, 0, 0}},
         {1}, StackFault::none, 1, -1},
        {"string skipped", {{CAL, 0, 1}, {INT, 0, 0}, {PRS, 0, 2}, {ASC, 0, 'h'}, {ASC, 0, 'i'}, {RET, 0, 0}},
         {1}, StackFault::none, 0, -1},
        {"paths meet unequal", {{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 0}, {JPC, 0, 5}, {LIT, 0, 1}, {RET, 0, 0}},
         {1}, StackFault::meets, 1, -1},
        {"takes too much", {{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 0}, {ADD, 0, 0}, {RET, 0, 0}},
         {1}, StackFault::takes, 1, -1},
        {"leaves values", {{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 0}, {RET, 0, 0}}, {1}, StackFault::leaves, 1, -1},
        {"two blocks share code", {{CAL, 0, 1}, {INT, 0, 0}, {JPU, 0, 4}, {INT, 0, 0}, {RET, 0, 0}},
         {1, 3}, StackFault::shared, 0, -1},
        {"cut short", {{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 1}}, {1}, StackFault::none, 1, -1},
        {"strings past either end", {{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 0}, {JPC, 0, 5}, {PRS, 0, 2147483647},
                                     {PRS, 0, -2147483647 - 1}}, {1}, StackFault::none, 1, -1},
    };
    for (const auto& c : cases) {
        const auto use = pcode::stackuse(c.code, c.entries);
        EXPECT_EQ(use.fault.kind, c.fault) << c.name;
        ASSERT_EQ(use.blocks.size(), c.entries.size()) << c.name;
        EXPECT_EQ(use.blocks[0].deepest, c.deepest) << c.name;
        EXPECT_EQ(use.blocks[0].calldepth, c.calldepth) << c.name;
    }
}

TEST(StackUse, WhereTheFaultIs) {
    using namespace pcode;
    // The JPC's target is reached with no value, then again from the LIT with one.
    const auto meets = stackuse({{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 0}, {JPC, 0, 5}, {LIT, 0, 1}, {RET, 0, 0}}, {1});
    EXPECT_EQ(meets.fault.pc, 5);
    EXPECT_EQ(meets.fault.from, 4);
    EXPECT_EQ(meets.fault.depth, 1);
    EXPECT_EQ(meets.fault.other, 0);
    const auto takes = stackuse({{CAL, 0, 1}, {INT, 0, 0}, {LIT, 0, 0}, {ADD, 0, 0}, {RET, 0, 0}}, {1});
    EXPECT_EQ(takes.fault.pc, 3);
    EXPECT_EQ(takes.fault.depth, 1);
    EXPECT_EQ(takes.fault.other, 2);
}

TEST(StackUse, FramesAndRoom) {
    using namespace pcode;
    // The main block holds two values under its CAL of a block of 5 variables.
    const std::vector<Instruction> code = {{CAL, 0, 1}, {INT, 0, 1}, {LIT, 0, 1}, {LIT, 0, 2}, {CAL, 0, 9},
                                           {ADD, 0, 0}, {STO, 0, 3}, {RET, 0, 0}, {NUL, 0, 0}, {INT, 0, 5},
                                           {RET, 0, 0}};
    EXPECT_EQ(blockentries(code), (std::vector<int>{1, 9}));
    const auto use = stackuse(code, blockentries(code));
    ASSERT_EQ(use.fault.kind, StackFault::none);
    EXPECT_EQ(use.blocks[0].frame(), linkcells + 1);
    EXPECT_EQ(use.blocks[0].room(), 2 + linkcells);  // the CAL's links above its two values
    EXPECT_EQ(use.blocks[1].frame(), linkcells + 5);
    EXPECT_EQ(use.largestframe(), linkcells + 5);
    EXPECT_EQ(use.deepest(), 2 + linkcells);
    EXPECT_EQ(use.before[5], 2);
    EXPECT_EQ(use.before[8], -1);
    // A jump back to the entry reserves the variables again.
    EXPECT_TRUE(stackuse({{CAL, 0, 1}, {INT, 0, 1}, {JPU, 0, 1}}, {1}).blocks[0].reentered);
    EXPECT_FALSE(use.blocks[0].reentered);
}

}  // namespace
