// The code file line format and the loader's field rules.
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
    EXPECT_EQ(failure(text + "999 RET 0 0\n", pcode::transcapacity), "Program too long.");
    // The interpreter's capacity, with four-digit indexes from 1000 on.
    std::string big;
    for (int i = 0; i < 4999; ++i) big += pcode::formatline(i, {pcode::PRL, 0, 0});
    EXPECT_EQ(readcode(big, pcode::interpcapacity).last(), 4998);
    EXPECT_EQ(failure(big + "4999  PRL  0     0\n", pcode::interpcapacity), "Program too long.");
    // A file that stops at exactly the capacity minus one, cut in the last line.
    EXPECT_EQ(failure(big + "4999  PRL", pcode::interpcapacity), "");
}

}  // namespace
