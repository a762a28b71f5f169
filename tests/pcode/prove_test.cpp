// The proof that lets the translated code keep values out of the stack
// memory: programs it must prove, and programs it must refuse, each at the
// instruction that breaks the rule.
#include <gtest/gtest.h>

#include "pcode/pcode.h"
#include "pcode/prove.h"

namespace {

using pcode::Proof;

// Recursion through globals with locals saved across the calls (fib).
constexpr const char* recursion =
    "000 CAL 0 30\n001 INT 0 2\n002 LOD 1 3\n003 LIT 0 2\n004 LSS 0 0\n005 JPC 0 9\n006 LOD 1 3\n"
    "007 STO 1 4\n008 JPU 0 29\n009 LOD 1 3\n010 STO 0 3\n011 LOD 0 3\n012 LIT 0 1\n013 SUB 0 0\n"
    "014 STO 1 3\n015 CAL 1 1\n016 LOD 1 4\n017 STO 0 4\n018 LOD 0 3\n019 LIT 0 2\n020 SUB 0 0\n"
    "021 STO 1 3\n022 CAL 1 1\n023 LOD 0 4\n024 LOD 1 4\n025 ADD 0 0\n026 STO 1 4\n027 LOD 0 3\n"
    "028 STO 1 3\n029 RET 0 0\n030 INT 0 2\n031 LIT 0 10\n032 STO 0 3\n033 CAL 0 1\n034 LOD 0 4\n"
    "035 PRN 0 0\n036 PRL 0 0\n037 RET 0 0\n";

// P (var x) declares Q, which reads x, and R, which calls Q; P writes x
// first, then calls both.
constexpr const char* twoentries =
    "000 CAL 0 14\n001 INT 0 0\n002 LOD 1 3\n003 PRN 0 0\n004 RET 0 0\n005 INT 0 0\n006 CAL 1 1\n"
    "007 RET 0 0\n008 INT 0 1\n009 LIT 0 1\n010 STO 0 3\n011 CAL 0 1\n012 CAL 0 5\n013 RET 0 0\n"
    "014 INT 0 0\n015 CAL 0 8\n016 RET 0 0\n";

struct ProveCase {
    const char* name;
    const char* code;
    Proof::Refusal refusal;
    int at;  // where the rule breaks (0 when proven)
};

const ProveCase cases[] = {
    {"recursion with saved locals", recursion, Proof::none, 0},
    {"a procedure entered from two places", twoentries, Proof::none, 0},
    // x := 1 or x := 2, then read
    {"written on both paths",
     "000 CAL 0 12\n001 INT 0 1\n002 LOD 1 3\n003 JPC 0 7\n004 LIT 0 1\n005 STO 0 3\n006 JPU 0 9\n"
     "007 LIT 0 2\n008 STO 0 3\n009 LOD 0 3\n010 PRN 0 0\n011 RET 0 0\n012 INT 0 1\n013 CAL 0 1\n"
     "014 RET 0 0\n",
     Proof::none, 0},
    {"the main block's variable read first: a cell used by nothing before",
     "000 CAL 0 1\n001 INT 0 1\n002 LOD 0 3\n003 PRN 0 0\n004 RET 0 0\n", Proof::none, 0},
    {"strings, input and output",
     "000 CAL 0 1\n001 INT 0 1\n002 INP 0 0\n003 STO 0 3\n004 PRS 0 2\n005 ASC 0 120\n006 ASC 0 61\n"
     "007 LOD 0 3\n008 PRN 0 0\n009 PRL 0 0\n010 RET 0 0\n",
     Proof::none, 0},

    // x := 1 only when the main block's g is not 0
    {"read before write on one path only",
     "000 CAL 0 9\n001 INT 0 1\n002 LOD 1 3\n003 JPC 0 6\n004 LIT 0 1\n005 STO 0 3\n006 LOD 0 3\n"
     "007 PRN 0 0\n008 RET 0 0\n009 INT 0 1\n010 CAL 0 1\n011 RET 0 0\n",
     Proof::unwritten, 6},
    // P calls R, which calls Q, which reads x, before P writes x
    {"read through two calls before the write",
     "000 CAL 0 14\n001 INT 0 0\n002 LOD 1 3\n003 PRN 0 0\n004 RET 0 0\n005 INT 0 0\n006 CAL 1 1\n"
     "007 RET 0 0\n008 INT 0 1\n009 CAL 0 5\n010 LIT 0 1\n011 STO 0 3\n012 CAL 0 1\n013 RET 0 0\n"
     "014 INT 0 0\n015 CAL 0 8\n016 RET 0 0\n",
     Proof::unwritten, 9},
    // P calls itself as if declared in itself, so LOD 1 3 would reach the
    // caller's x, a frame of no block that declares P
    {"recursion that makes a procedure its own parent",
     "000 CAL 0 8\n001 INT 0 1\n002 LIT 0 1\n003 STO 0 3\n004 CAL 0 1\n005 LOD 1 3\n006 PRN 0 0\n"
     "007 RET 0 0\n008 INT 0 0\n009 CAL 0 1\n010 RET 0 0\n",
     Proof::parent, 4},
    // twoentries with the main block also jumping into P's statement
    {"a jump into the middle of another block",
     "000 CAL 0 14\n001 INT 0 0\n002 LOD 1 3\n003 PRN 0 0\n004 RET 0 0\n005 INT 0 0\n006 CAL 1 1\n"
     "007 RET 0 0\n008 INT 0 1\n009 LIT 0 1\n010 STO 0 3\n011 CAL 0 1\n012 CAL 0 5\n013 RET 0 0\n"
     "014 INT 0 0\n015 CAL 0 8\n016 JPU 0 11\n",
     Proof::stack, 11},
    {"a call into the middle of a block",
     "000 CAL 0 14\n001 INT 0 0\n002 LOD 1 3\n003 PRN 0 0\n004 RET 0 0\n005 INT 0 0\n006 CAL 1 1\n"
     "007 RET 0 0\n008 INT 0 1\n009 LIT 0 1\n010 STO 0 3\n011 CAL 0 1\n012 CAL 0 5\n013 RET 0 0\n"
     "014 INT 0 0\n015 CAL 0 9\n016 RET 0 0\n",
     Proof::shape, 9},
    {"a jump back to the block's INT",
     "000 CAL 0 1\n001 INT 0 1\n002 JPU 0 1\n", Proof::flow, 2},
    {"a level difference past the main block",
     "000 CAL 0 1\n001 INT 0 1\n002 LOD 1 3\n003 PRN 0 0\n004 RET 0 0\n", Proof::level, 2},
    {"an address past the frame",
     "000 CAL 0 1\n001 INT 0 1\n002 LOD 0 4\n003 PRN 0 0\n004 RET 0 0\n", Proof::address, 2},
    {"a store into a link cell",
     "000 CAL 0 1\n001 INT 0 1\n002 LIT 0 4\n003 STO 0 2\n004 RET 0 0\n", Proof::address, 3},
    {"a value held under a call",
     "000 CAL 0 3\n001 INT 0 0\n002 RET 0 0\n003 INT 0 0\n004 LIT 0 1\n005 CAL 0 1\n006 PRN 0 0\n007 RET 0 0\n",
     Proof::held, 5},
    {"a jump past the code", "000 CAL 0 1\n001 INT 0 0\n002 JPU 0 40\n", Proof::flow, 2},
    {"a jump to index 0", "000 CAL 0 1\n001 INT 0 0\n002 JPU 0 0\n", Proof::shape, 2},
    {"control reaching a string's data", "000 CAL 0 1\n001 INT 0 0\n002 JPU 0 3\n003 ASC 0 65\n", Proof::flow, 3},
    {"the main block called again",
     "000 CAL 0 1\n001 INT 0 0\n002 CAL 0 1\n003 RET 0 0\n", Proof::parent, 2},
    {"no call at index 0", "000 JPU 0 1\n001 RET 0 0\n", Proof::shape, 0},
    {"an empty file", "", Proof::shape, 0},
    {"values that differ where paths meet",
     "000 CAL 0 1\n001 INT 0 1\n002 LOD 0 3\n003 JPC 0 6\n004 LIT 0 1\n005 JPU 0 7\n006 JPU 0 7\n"
     "007 RET 0 0\n",
     Proof::stack, 7},
};

TEST(Prove, Table) {
    for (const ProveCase& c : cases) {
        const auto code = pcode::readcode(c.code, pcode::interpcapacity).code;
        const Proof proof = pcode::prove(code);
        EXPECT_EQ(proof.refusal, c.refusal) << c.name << ": " << pcode::refusaltext(proof);
        EXPECT_EQ(proof.at, c.at) << c.name << ": " << pcode::refusaltext(proof);
    }
}

// The structure a translation reads: blocks, parents, levels, the frames
// whose static link is followed, and the depth before each instruction.
TEST(Prove, Structure) {
    const Proof fib = pcode::prove(pcode::readcode(recursion, pcode::interpcapacity).code);
    ASSERT_TRUE(fib.proven());
    ASSERT_EQ(fib.blocks.size(), 2u);
    EXPECT_EQ(fib.blocks[0].entry, 30);
    EXPECT_EQ(fib.blocks[0].variables, 2);
    EXPECT_EQ(fib.blocks[1].entry, 1);
    EXPECT_EQ(fib.blocks[1].parent, 0);
    EXPECT_EQ(fib.blocks[1].level, 1);
    EXPECT_FALSE(fib.blocks[1].linked);  // it reaches only the main block, whose frame is fixed
    EXPECT_TRUE(fib.blocks[0].reached);
    EXPECT_FALSE(fib.blocks[1].reached);  // its locals are its own
    EXPECT_EQ(fib.blockof[16], 1);
    EXPECT_EQ(fib.blockof[0], -1);
    EXPECT_EQ(fib.depth[25], 2);

    const Proof nested = pcode::prove(pcode::readcode(twoentries, pcode::interpcapacity).code);
    ASSERT_TRUE(nested.proven());
    ASSERT_EQ(nested.blocks.size(), 4u);  // main, P, Q, R in the order found
    EXPECT_EQ(nested.blocks[1].entry, 8);
    EXPECT_EQ(nested.blocks[2].entry, 1);
    EXPECT_EQ(nested.blocks[2].parent, 1);
    EXPECT_EQ(nested.blocks[2].level, 2);
    EXPECT_EQ(nested.ancestor(2, 0), 2);
    EXPECT_EQ(nested.ancestor(2, 1), 1);
    EXPECT_EQ(nested.ancestor(2, 2), 0);  // Q's static chain: P, then the main block
    EXPECT_TRUE(nested.blocks[2].linked);   // Q reads P's x through its static link
    EXPECT_TRUE(nested.blocks[3].linked);   // R gives Q P's frame through its own
    EXPECT_FALSE(nested.blocks[1].linked);
    EXPECT_TRUE(nested.blocks[1].reached);  // Q reads P's x
    EXPECT_FALSE(nested.blocks[2].reached);
}

}  // namespace
