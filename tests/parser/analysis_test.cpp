// Where tokens, messages and failures stand in the source, and what a parse
// records of names and constructs: the hooks that tools showing errors and
// names beside the source build on. Each place is checked against the text
// it must cover, so an offset that is one off shows as the wrong text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "parser/parser.h"
#include "scanner/scanner.h"

namespace {

std::string at(const std::string& source, scanner::Place p) { return source.substr(p.offset, p.length); }

struct Analysed {
    scanner::Scanned scanned;
    parser::Parsed parsed;
    parser::Analysis analysis;
};

Analysed analyse(const std::string& source) {
    Analysed a;
    a.scanned = scanner::scantext(source, "a.pl0");
    a.parsed = parser::parsetext(a.scanned.tokens, a.scanned.listing, &a.analysis);
    return a;
}

TEST(Places, EveryTokenCoversItsText) {
    const std::string source = "(* c *) var x1;\nbegin x1 := 12; write('it''s') end.";
    const auto s = scanner::scantext(source, "a.pl0");
    std::vector<std::string> texts;
    for (const auto& p : s.places) texts.push_back(at(source, p));
    EXPECT_EQ(texts, (std::vector<std::string>{"var", "x1", ";", "begin", "x1", ":=", "12", ";", "write", "(",
                                               "'it''s'", ")", "end", "."}));
}

TEST(Places, MessagesAndFailures) {
    struct Case {
        std::string source;
        std::vector<std::string> messages;  // the text at each message's place
        std::string failure;                // the text at the failure's place
        long long line, column;             // where the failure stands
    };
    const std::vector<Case> cases = {
        {"x ? y ! .", {"?", "!"}, "", 1, 1},
        {"x := 1;\n  (* open", {}, "(*", 2, 3},
        {"write('abc", {}, "'", 1, 7},
        {"x := 'ab\ncd';", {}, "'", 1, 6},
        {"y := 99999;", {}, "99999", 1, 6},
        {"(* done *)", {}, "", 1, 11},  // the end of the source after the comment
    };
    for (const Case& c : cases) {
        const auto s = scanner::scantext(c.source, "a.pl0");
        std::vector<std::string> messages;
        for (const auto& p : s.messageplaces) messages.push_back(at(c.source, p));
        EXPECT_EQ(messages, c.messages) << c.source;
        if (c.line == 1 && c.column == 1) {
            EXPECT_EQ(s.failure, "") << c.source;
            continue;
        }
        EXPECT_NE(s.failure, "") << c.source;
        EXPECT_EQ(at(c.source, s.failureplace), c.failure) << c.source;
        const auto where = diagnostics::placeof(c.source, s.failureplace.offset);
        EXPECT_EQ(where.line, c.line) << c.source;
        EXPECT_EQ(where.column, c.column) << c.source;
    }
}

TEST(Places, AMessageLimitKeepsTheFirstMessagesAndTheWholeScan) {
    const std::string source = "? x ? ? y ?";
    const auto all = scanner::scantext(source, "a.pl0");
    const auto some = scanner::scantext(source, "a.pl0", 2);
    EXPECT_EQ(all.messageplaces.size(), 4u);
    ASSERT_EQ(some.messageplaces.size(), 2u);
    EXPECT_EQ(some.messageplaces[1].offset, 4u);
    EXPECT_EQ(some.messages, "Wrong character: '?' found in source.\nWrong character: '?' found in source.\n");
    EXPECT_EQ(some.tokens, all.tokens);
    EXPECT_EQ(some.listing, all.listing);
}

TEST(Places, PlaceofCountsLinesAndBytes) {
    const std::string text = "ab\n\ncd";
    EXPECT_EQ(diagnostics::placeof(text, 0).line, 1);
    EXPECT_EQ(diagnostics::placeof(text, 2).column, 3);
    EXPECT_EQ(diagnostics::placeof(text, 3).line, 2);
    EXPECT_EQ(diagnostics::placeof(text, 5).line, 3);
    EXPECT_EQ(diagnostics::placeof(text, 5).column, 2);
    EXPECT_EQ(diagnostics::placeof(text, 99).column, 3);  // past the end: at the end
}

TEST(Analysis, ErrorTokenIsTheOneTheErrorWasFoundAt) {
    struct Case {
        std::string source;
        std::string token;  // the text of the token the error names; "" for the end
    };
    const std::vector<Case> cases = {
        {"var x;\nbegin\n  y := 1\nend.", "y"},
        {"var x; begin x := 1", ""},     // the token file ends early
        {"const c = 1; begin c := 2 end.", "c"},  // error 12 at the target's name
        {"var x; begin x := 1 end", ""},  // no period
        {"var x; x := 1 +.", "."},
    };
    for (const Case& c : cases) {
        const auto a = analyse(c.source);
        ASSERT_NE(a.parsed.failure, "") << c.source;
        const auto& places = a.scanned.places;
        const auto k = static_cast<std::size_t>(a.parsed.errortoken);
        if (c.token.empty()) {
            EXPECT_EQ(k, places.size()) << c.source;
        } else {
            ASSERT_LT(k, places.size()) << c.source;
            EXPECT_EQ(at(c.source, places[k]), c.token) << c.source;
        }
    }
    EXPECT_EQ(analyse("begin end.").parsed.errortoken, -1);
}

TEST(Analysis, UsesNameTheInnermostDeclaration) {
    // x of main and x of p: each use names its own, across nesting.
    const std::string source =
        "const c = 7;\nvar x;\nprocedure p;\n  var x;\nbegin x := c end;\nbegin x := 1; call p end.";
    const auto a = analyse(source);
    ASSERT_EQ(a.parsed.failure, "");
    const auto& d = a.analysis.declarations;
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].name, "c");
    EXPECT_EQ(d[0].sizeval, 7);
    EXPECT_EQ(d[2].name, "p");
    EXPECT_EQ(d[2].kind, parser::obj_proc);
    EXPECT_EQ(d[2].addr, 1);  // final, though its entry was made before its block
    EXPECT_EQ(d[2].sizeval, 4);
    EXPECT_EQ(d[3].level, 1);
    EXPECT_EQ(d[3].block, 1);
    for (const auto& decl : d) EXPECT_EQ(at(source, a.scanned.places[static_cast<std::size_t>(decl.token)]), decl.name);
    std::vector<int> named;
    for (const auto& u : a.analysis.uses) named.push_back(u.declaration);
    EXPECT_EQ(named, (std::vector<int>{3, 0, 1, 2}));
    ASSERT_EQ(a.analysis.blocks.size(), 2u);
    EXPECT_EQ(a.analysis.blocks[1].owner, 2);
}

TEST(Analysis, ConstructsSpanTheirTokens) {
    const std::string source = "var x;\nbegin if odd x then x := -1; ; end.";
    const auto a = analyse(source);
    ASSERT_EQ(a.parsed.failure, "");
    const auto& places = a.scanned.places;
    auto text = [&](const parser::Node& n) {
        if (n.last < n.first) return std::string();
        const auto from = places[static_cast<std::size_t>(n.first)].offset;
        const auto& last = places[static_cast<std::size_t>(n.last)];
        return source.substr(from, last.offset + last.length - from);
    };
    std::vector<std::string> statements;
    for (const auto& n : a.analysis.nodes) {
        if (n.kind == parser::Construct::block) {
            EXPECT_EQ(text(n), "var x;\nbegin if odd x then x := -1; ; end");
        }
        if (n.kind == parser::Construct::ifstatement || n.kind == parser::Construct::assignment ||
            n.kind == parser::Construct::emptystatement)
            statements.push_back(text(n));
    }
    EXPECT_EQ(statements, (std::vector<std::string>{"if odd x then x := -1", "x := -1", "", ""}));
}

TEST(Analysis, AFailedParseKeepsWhatCameBefore) {
    const auto a = analyse("var a;\nprocedure p;\n  var b;\nbegin b := a +");
    EXPECT_NE(a.parsed.failure, "");
    ASSERT_EQ(a.analysis.declarations.size(), 3u);
    EXPECT_EQ(a.analysis.uses.size(), 2u);
    for (const auto& n : a.analysis.nodes) {
        if (n.kind == parser::Construct::block) {
            EXPECT_EQ(n.last, -1);  // both left open
        }
    }
}

}  // namespace
