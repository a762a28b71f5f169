// Compile-time errors through quarn, as a learner meets them: each scanner
// and parser error placed in the source ("p.pl0:LINE:COLUMN: text"), the
// source line, a caret under the column. One table of sources, run through
// the real programs; the stage programs' own lines are the golden cases'.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using testsupport::slurp;

struct Located {
    const char* name;
    std::string source;
    std::string first;   // the placed message
    std::string caret;   // the third line: under the source line
    std::string note;    // the note's first line, or empty
    int status = 1;
};

std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

std::string names(int count) {
    std::string s = "var ";
    for (int i = 0; i < count; ++i) s += (i ? ", v" : "v") + std::to_string(i);
    return s + ";\nbegin end.\n";
}

const std::vector<Located> cases = {
    // the scanner
    {"wrongcharacter", "var x;\nbegin x := 1 ? end.\n", "p.pl0:2:14: Wrong character: '?' found in source.",
     "      |              ^", "", 0},
    {"wrongnumber", "const a = 40000;\nbegin end.\n", "p.pl0:1:11: Wrong number in input file", "      |           ^",
     "note: a number may be at most 32767"},
    {"literalatlineend", "begin\n  write('abc\n  )\nend.\n",
     "p.pl0:2:9: String literal not closed before the end of line 2", "      |         ^", ""},
    {"unclosedcomment", "var x;\n(* open\nbegin end.\n", "p.pl0:3:11: Premature end of file",
     "      |           ^", "p.pl0:2:1: note: the comment opened at line 2 column 1 is not closed"},
    {"literalatend", "begin write('ab", "p.pl0:1:16: Premature end of file", "      |                ^",
     "p.pl0:1:13: note: the string literal opened at line 1 column 13 is not closed"},
    {"endaftercomment", "begin end. (* c *)", "p.pl0:1:19: Premature end of file", "      |                   ^",
     "note: the source ends directly after a comment: end its last line with a line end"},
    // the parser, by error number
    {"e02", "const a = x;\n", "p.pl0:1:11: Error 2: A number must follow after '=' !", "      |           ^", ""},
    {"e03", "const a 5;\n", "p.pl0:1:9: Error 3: The identifier must be followed by '=' !", "      |         ^", ""},
    {"e04", "var 5;\n", "p.pl0:1:5: Error 4: After 'const', 'var' and 'procedure' follows an identifier !",
     "      |     ^", ""},
    {"e05", "var x\nbegin x := 1 end.\n", "p.pl0:2:1: Error 5: Semicolon or comma missing !", "      | ^", ""},
    {"e09", "begin end;\n", "p.pl0:1:10: Error 9: Period expected !", "      |          ^", ""},
    {"e11", "var x;\nbegin\n  x := 1;\n  y := x\nend.\n", "p.pl0:4:3: Error 11: Undeclared identifier !",
     "      |   ^", ""},
    {"e12", "const c = 1;\nbegin c := 2 end.\n",
     "p.pl0:2:7: Error 12: Assignments to a constant or procedure name not allowed !", "      |       ^", ""},
    {"e13", "var x;\nbegin x = 1 end.\n", "p.pl0:2:9: Error 13: Assignment operator is ':=' !", "      |         ^",
     ""},
    {"e14", "begin call 5 end.\n", "p.pl0:1:12: Error 14: After 'call' a procedure identifier is expected !",
     "      |            ^", ""},
    {"e15", "var x;\nbegin call x end.\n",
     "p.pl0:2:12: Error 15: Constant or variable identifier after call not allowed !", "      |            ^", ""},
    {"e16", "var x;\nbegin if x = 1 x := 2 end.\n", "p.pl0:2:16: Error 16: 'then' expected !",
     "      |                ^", ""},
    {"e17", "var x,y;\nbegin\n x := 1\n y := 2\nend.\n", "p.pl0:4:2: Error 17: 'end' or ';' expected !",
     "      |  ^", ""},
    // the token that ends its line comes after that line's mark in the token file
    {"e17lineend", "var x,y;\nbegin\n x := 1 y\nend.\n", "p.pl0:3:9: Error 17: 'end' or ';' expected !",
     "      |         ^", ""},
    {"e18", "var x;\nbegin while x < 1 x := 2 end.\n", "p.pl0:2:19: Error 18: 'do' expected !",
     "      |                   ^", ""},
    {"e20", "var x;\nbegin if x then x := 1 end.\n", "p.pl0:2:12: Error 20: Comparison operator expected !",
     "      |            ^", ""},
    {"e21", "var x;\nprocedure p;;\nbegin x := p end.\n",
     "p.pl0:3:12: Error 21: procedure identifier within an expression not allowed !", "      |            ^", ""},
    {"e22", "var x;\nbegin x := (1 + 2 end.\n", "p.pl0:2:19: Error 22: Missing ')' !", "      |                   ^",
     ""},
    {"e23", "var x;\nbegin x := * end.\n", "p.pl0:2:12: Error 23: This symbol cannot follow a factor !",
     "      |            ^", ""},
    {"e31", "var x;\nbegin\n" + repeated("x := 1;\n", 2500) + "end.\n",
     "p.pl0:2501:7: Error 31: program too long !", "      |       ^", ""},
    {"e33", "begin read(5) end.\n", "p.pl0:1:12: Error 33: identifier expected !", "      |            ^", ""},
    {"e43", "var x;\nbegin read x end.\n", "p.pl0:2:12: Error 43: Missing '(' !", "      |            ^", ""},
    {"e45", "var x, x;\nbegin end.\n", "p.pl0:1:9: Error 45: Multiple declaration in block !", "      |         ^", ""},
    // the 199th name is refused once read, at the token after it
    {"e49", names(199), "p.pl0:1:1087: Error 49: Symbol table full !", "      | " + std::string(63, ' ') + "^",
     ""},
    {"toodeep", "var x;\nbegin x := " + repeated("(", 1001) + "1\nend.\n",
     "p.pl0:2:1010: Error: statements or expressions nested more than 1000 deep !",
     "      | " + std::string(63, ' ') + "^", ""},
    {"endsinprogram", "var x;\nbegin x := 1 end\n\n", "p.pl0:2:17: Error reading token file", "      |                 ^",
     "note: the source ends before the program is complete"},
};

void PrintTo(const Located& c, std::ostream* os) { *os << c.name; }

class LocatedErrors : public testing::TestWithParam<Located> {};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        out.push_back(text.substr(from, end - from));
    if (from < text.size()) out.push_back(text.substr(from));
    return out;
}

TEST_P(LocatedErrors, PointIntoTheSource) {
    const Located& c = GetParam();
    testsupport::TempDir dir;
    testsupport::spit(dir.file("p.pl0"), c.source);
    const auto r = testsupport::run({"quarn", "p", "-i", "-q"}, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto err = lines(r.err);
    ASSERT_GE(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0], c.first);
    // The source line as it stands, under its number; a long one is shown
    // 60 bytes either side of the column, after "...".
    const auto source = lines(c.source);
    const std::size_t colon = c.first.find(':', 6);
    const std::size_t line = std::stoul(c.first.substr(6, colon - 6));
    ASSERT_LE(line, source.size());
    const std::string number = std::to_string(line);  // below 10000 here: five columns
    if (source[line - 1].size() <= 160) {
        EXPECT_EQ(err[1], std::string(5 - number.size(), ' ') + number + " | " + source[line - 1]);
    }
    EXPECT_EQ(err[2], c.caret);
    if (c.note.empty()) {
        EXPECT_EQ(err.size(), 3u) << r.err;
    } else {
        ASSERT_GE(err.size(), 4u);
        EXPECT_EQ(err[3], c.note);
        EXPECT_EQ(err.size(), c.note.starts_with("note:") ? 4u : 6u) << r.err;
    }
}
INSTANTIATE_TEST_SUITE_P(Sources, LocatedErrors, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Located>& info) { return std::string(info.param.name); });

// A source with several wrong characters and then a parse error: each
// message placed, in order; lines not from the scan or parse stay as they are.
TEST(LocatedErrors, EveryMessageOfBothStagesInOrder) {
    testsupport::TempDir dir;
    testsupport::spit(dir.file("p.pl0"), "var x;\r\nbegin\r\n\tx := 1 ?;\r\n  ! y := 2\r\nend.\r\n");
    const auto r = testsupport::run({"quarn", "p", "-i", "-q"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "p.pl0:3:9: Wrong character: '?' found in source.\n"
              "    3 | \tx := 1 ?;\n"
              "      | \t       ^\n"
              "p.pl0:4:3: Wrong character: '!' found in source.\n"
              "    4 |   ! y := 2\n"
              "      |   ^\n"
              "p.pl0:4:5: Error 11: Undeclared identifier !\n"
              "    4 |   ! y := 2\n"
              "      |     ^\n");
    // The stages' own files are as ever: the error listing ends in the plain line.
    const std::string errlist = slurp(dir.file("p.err"));
    EXPECT_TRUE(errlist.ends_with("\nError 11: Undeclared identifier !\n")) << errlist;
}

TEST(LocatedErrors, MissingSourceIsNotPlaced) {
    testsupport::TempDir dir;
    const auto r = testsupport::run({"quarn", "none", "-i", "-q"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot open source file none.pl0\n");
}

}  // namespace
