// The parser's limits, reached by generated programs compiled in-process
// (scanner::scantext, then parser::parsetext): symbol table and code buffer
// capacities, procedure nesting up to the level column's width, and nesting
// of statements and expressions deep enough to threaten the parser's stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "parser/parser.h"
#include "pcode/pcode.h"
#include "scanner/scanner.h"
#include "tests/pl0gen/pl0gen.h"

namespace {

parser::Parsed compile(const std::string& source) {
    const auto scanned = scanner::scantext(source, "gen.pl0");
    EXPECT_EQ(scanned.failure, "");
    return parser::parsetext(scanned.tokens, scanned.listing);
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The last line of a text, without its line end.
std::string lastline(const std::string& text) {
    const auto end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    const auto start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

std::size_t countlines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// "v1, v2, ..., vN"
std::string names(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += (i > 1 ? ", v" : "v") + std::to_string(i);
    return out;
}

void expectfailure(const parser::Parsed& p, const std::string& line) {
    EXPECT_EQ(p.failure, line + "\n");
    // The error line ends the error listing; it may continue a listing line
    // that was copied without its line end.
    EXPECT_TRUE(p.errlist.ends_with(line + "\n")) << lastline(p.errlist);
    EXPECT_EQ(p.code, "");
}

TEST(Limits, SymbolTableHoldsLiveEntriesOnly) {
    // 198 live entries fit; the declaration that would take slot 199 does not.
    const auto full = compile("var " + names(198) + ";\nv198 := 1.\n");
    ASSERT_EQ(full.failure, "");
    EXPECT_NE(full.stlist.find("198       v198   VARIABLE        0     200\n"), std::string::npos);
    EXPECT_NE(full.code.find("STO  0   200\n"), std::string::npos);
    expectfailure(compile("var " + names(199) + ";\n.\n"), "Error 49: Symbol table full !");
    // A duplicate in the full table is reported as a duplicate.
    expectfailure(compile("var " + names(198) + ", v7;\n.\n"), "Error 45: Multiple declaration in block !");
    // Siblings' entries are dropped when each finishes: 3 x 150 names in all.
    std::string siblings;
    for (int p = 1; p <= 3; ++p) siblings += "procedure p" + std::to_string(p) + ";\nvar " + names(150) + ";;\n";
    EXPECT_EQ(compile(siblings + ".\n").failure, "");
}

TEST(Limits, CodeBufferHoldsWhatTheInterpreterLoads) {
    // CAL, INT and RET around one PRL per writeln.
    const auto full = compile("begin " + repeat("writeln; ", 4996) + "end.\n");
    ASSERT_EQ(full.failure, "");
    EXPECT_EQ(countlines(full.code), 4999u);
    EXPECT_EQ(lastline(full.code), "4998  RET  0     0");
    EXPECT_EQ(full.code.substr(0, 18), "000  CAL  0     1\n");
    // The loader takes exactly what the parser can write.
    EXPECT_EQ(pcode::readcode(full.code, pcode::interpcapacity).code.size(), 4999u);
    expectfailure(compile("begin " + repeat("writeln; ", 4997) + "end.\n"), "Error 31: program too long !");
    // A long string counts one ASC per character: with CAL, INT, PRS and
    // RET around it, 4995 characters fill the buffer.
    EXPECT_EQ(compile("write('" + std::string(4995, 'a') + "').\n").failure, "");
    expectfailure(compile("write('" + std::string(4996, 'a') + "').\n"), "Error 31: program too long !");
}

// Procedures p1 ... pN nested, the innermost assigning the main block's g.
std::string nested(int n) {
    std::string src = "var g;\n";
    for (int i = 1; i <= n; ++i) src += "procedure p" + std::to_string(i) + ";\n";
    src += "g := 1;\n";
    for (int i = n - 1; i >= 1; --i) src += "call p" + std::to_string(i + 1) + ";\n";
    return src + "call p1.\n";
}

TEST(Limits, ProcedureNestingFitsTheLevelColumn) {
    const auto deepest = compile(nested(99));
    ASSERT_EQ(deepest.failure, "");
    EXPECT_NE(deepest.code.find("STO 99     3\n"), std::string::npos);
    // The declaration that would open level 100.
    const auto refused = compile(nested(100));
    expectfailure(refused, "Error 32: procedure nesting too deep !");
    EXPECT_NE(refused.errlist.find("procedure p100;\n"), std::string::npos);
}

TEST(Limits, DeepNestingIsRefusedNotACrash) {
    const std::string toodeep = "Error: statements or expressions nested more than 1000 deep !";
    struct Case {
        const char* what;
        std::string source;
        bool accepted;
    };
    const Case cases[] = {
        // Exactly at the limit, as the user's guide states it: the main
        // statement is level 1, each statement inside another and each
        // parenthesis one more.
        {"999 parentheses in the main statement", "var x;\nx := " + repeat("(", 999) + "1" + repeat(")", 999) + ".\n", true},
        {"1000 parentheses in the main statement", "var x;\nx := " + repeat("(", 1000) + "1" + repeat(")", 1000) + ".\n", false},
        {"998 parentheses inside begin", "var x;\nbegin x := " + repeat("(", 998) + "1" + repeat(")", 998) + " end.\n", true},
        {"999 parentheses inside begin", "var x;\nbegin x := " + repeat("(", 999) + "1" + repeat(")", 999) + " end.\n", false},
        {"999 nested begin", repeat("begin ", 999) + repeat("end ", 999) + ".\n", true},
        {"1000 nested begin", repeat("begin ", 1000) + repeat("end ", 1000) + ".\n", false},
        {"parentheses", "var x;\nx := " + repeat("(", 100000) + "1" + repeat(")", 100000) + ".\n", false},
        {"begin", repeat("begin ", 100000) + repeat("end ", 100000) + ".\n", false},
        {"if", "var x;\n" + repeat("if x = 0 then ", 100000) + "x := 1.\n", false},
        {"while", "var x;\n" + repeat("while x = 0 do ", 100000) + "x := 1.\n", false},
        {"unclosed parentheses", "var x;\nx := " + repeat("(", 100000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = compile(c.source);
        if (c.accepted) EXPECT_EQ(p.failure, "");
        else expectfailure(p, toodeep);
    }
}

// Hand-made token files read as the formatted-input reader of the token
// format would read them; the listing has enough lines for every mark.
TEST(TokenReader, ReadsHandMadeFiles) {
    const std::string listing = "h1\nh2\nl1\nl2\nl3\nl4\nl5\n";
    struct Case {
        const char* what;
        std::string tokens;
        std::string failure;  // "" for a complete parse
        std::string code;     // a line the code file must hold
    };
    const Case cases[] = {
        {"fields spread over blank lines and blanks", "31\n\n  14 \t\n 33  hi\n15\n\n18\n", "",
         "003  ASC  0   104\n"},
        {"a string keeps its blanks and any length",
         "31  \n14  \n33   " + std::string(300, 'q') + " \n15  \n18  \n", "", "002  PRS  0   302\n"},
        {"the two separating characters stop at a line end", "31  \n14  \n33\nab\n15  \n18  \n", "",
         "002  PRS  0     2\n"},
        {"a sign before a code", "+31  \n14  \n 2  +7\n15  \n18  \n", "", "002  LIT  0     7\n"},
        {"a negative number", "31  \n14  \n 2  -7\n15  \n18  \n", "Error 30: number too large !\n", ""},
        {"a number above the literals", "31  \n14  \n 2  99999999999\n15  \n18  \n",
         "Error 30: number too large !\n", ""},
        {"an unassigned code", "36  \n18  \n", "Error 9: Period expected !\n", ""},
        {"a code too large for a cell", "99999999999  \n", "Error 9: Period expected !\n", ""},
        {"a number token without a number", "31  \n14  \n 2  x\n", "Error reading token file\n", ""},
        {"text where a code is due", "31  \n14  \n 2  5 x\n", "Error reading token file\n", ""},
        {"more marks than listing lines", "-1\n-1\n-1\n-1\n-1\n18\n", "Cannot read from listing file\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = parser::parsetext(c.tokens, listing);
        EXPECT_EQ(p.failure, c.failure);
        if (!c.code.empty()) {
            EXPECT_NE(p.code.find(c.code), std::string::npos) << p.code;
        }
    }
}

// The code the parser writes keeps the rules of the stack-use analysis that
// the translator refuses other code by: every block starts and ends with an
// empty evaluation stack and meets itself equally deep. Each block's frame
// is its link cells and its variables, as its INT says.
TEST(StackUse, EveryProgramTheParserWritesKeepsTheRules) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        pl0gen::Options o;
        o.seed = seed;
        o.withread = seed % 2 == 0;
        const auto source = pl0gen::generate(o).source;
        const auto p = compile(source);
        ASSERT_EQ(p.failure, "") << source;
        const auto code = pcode::readcode(p.code, pcode::interpcapacity).code;
        // Every INT opens a block, called or not.
        std::vector<int> entries;
        for (std::size_t i = 0; i < code.size(); ++i)
            if (code[i].op == pcode::INT) entries.push_back(static_cast<int>(i));
        const auto use = pcode::stackuse(code, entries);
        ASSERT_EQ(use.fault.kind, pcode::StackFault::none) << "seed " << seed << " at " << use.fault.pc;
        for (const auto& b : use.blocks) {
            EXPECT_EQ(b.frame(), pcode::linkcells + code[static_cast<std::size_t>(b.entry)].arg);
            EXPECT_FALSE(b.reentered);
        }
        // The called blocks are among them.
        for (int entry : pcode::blockentries(code))
            EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end()) << "seed " << seed;
        // Every instruction but the entry CAL and the characters of strings lies in a block.
        for (std::size_t i = 1; i < code.size(); ++i) {
            if (code[i].op != pcode::ASC) {
                EXPECT_GE(use.before[i], 0) << "seed " << seed << " instruction " << i;
            }
        }
    }
}

}  // namespace
