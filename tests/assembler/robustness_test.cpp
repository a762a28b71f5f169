// Hostile input: garbage, huge files, long lines and deep nesting end in
// clear errors or a correct object, never a crash, a hang or a flood.
#include <gtest/gtest.h>

#include <random>

#include "tests/assembler/support.h"

namespace {

// Feeds oversized, random and deeply nested source to the assembler and checks the exact errors or
// the size of the code. Most sources are wrapped by asmtest::program, whose seven leading lines
// put the body's first line at 8 in messages. Successful objects are read back with omftest::read,
// where segment 0 is the code.
assembler::Result assemble(const std::string& text) { return assembler::assemble("big.asm", text); }

std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Robustness, BinaryGarbageGivesErrorsOnly) {
    // The fixed seed repeats the same bytes on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::string text(4096, '\0');
        for (char& c : text) c = static_cast<char>(rng());
        const auto r = assemble(text);
        EXPECT_FALSE(r.errors.empty());
        EXPECT_TRUE(r.object.empty());
        for (const auto& e : r.errors) EXPECT_EQ(e.find('\n'), std::string::npos);
    }
}

TEST(Robustness, HundredThousandLines) {
    std::string body;
    // Each pass adds four lines but one byte of code, giving 100000 lines and 25000 bytes.
    for (int i = 0; i < 25000; ++i) body += "l" + std::to_string(i) + ": nop ; comment\n\n;\n\n";
    const auto r = assemble(asmtest::program(body));
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(omftest::read(r.object).segments[0].length, 25000u);

    // Past 64K the segment overflows once, not once per line.
    const auto big = assemble(asmtest::program(repeat("        mov ax, 1\n", 30000)));
    ASSERT_EQ(big.errors.size(), 1u);
    EXPECT_EQ(big.errors[0], "big.asm:21853: error: segment larger than 64K");
}

TEST(Robustness, LongLines) {
    const std::string text(10000, 'x');
    const auto r = assemble(asmtest::program("s db '" + text + "'\ndb " + repeat("1, ", 3000) + "1 ; " + text));
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    // The string gives 10000 bytes and the list 3000 + 1; the long comment adds nothing.
    EXPECT_EQ(omftest::read(r.object).segments[0].length, 10000u + 3001);
    const auto name = assemble(asmtest::program(text + ": nop"));
    ASSERT_EQ(name.errors.size(), 1u);
    EXPECT_EQ(name.errors[0], "big.asm:8: error: name too long");
}

TEST(Robustness, DeepNestingIsBounded) {
    for (const std::string& deep : {repeat("(", 100000) + "1" + repeat(")", 100000),
                                    repeat("[", 100000) + "bx" + repeat("]", 100000),
                                    repeat("-", 100000) + "1", repeat("not ", 100000) + "1",
                                    repeat("1+", 100000) + "1"}) {
        const auto r = assemble(asmtest::program("mov ax, " + deep));
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], "big.asm:8: error: expression nested too deeply");
    }
    const auto dup = assemble(asmtest::program("db " + repeat("1 dup (", 10000) + "0" + repeat(")", 10000)));
    ASSERT_EQ(dup.errors.size(), 1u);
    EXPECT_EQ(dup.errors[0], "big.asm:8: error: expression nested too deeply");
    // The nested counts multiply to 2.16e14, beyond 32 bits, so a wrapped size could look small.
    const auto huge = assemble(asmtest::program(".data\ndb 60000 dup (60000 dup (60000 dup (?)))"));
    ASSERT_EQ(huge.errors.size(), 1u);
    EXPECT_EQ(huge.errors[0], "big.asm:9: error: segment larger than 64K");
}

}  // namespace
