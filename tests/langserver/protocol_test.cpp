// quarnls over pipes, as an editor speaks to it: diagnostics of broken
// programs at their place, names by the language's scope rules, layout,
// and a server that answers the next request whatever came before it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/langserver/client.h"
#include "tests/support/process.h"

namespace {

using lsclient::at;
using lsclient::Client;
using lsclient::doc;
using lsclient::json;

// The tests below mostly work on one document under this address. Each test builds its own Client
// and opens its own text here, so no test relies on what another left behind.
const std::string uri = "file:///work/prog.pl0";

// The name is the bare stem, as examples() returns it: "hanoi" reads examples/hanoi.pl0 below the
// source directory.
std::string example(const std::string& name) {
    return testsupport::slurp(std::string(QUARN_SOURCE_DIR) + "/examples/" + name + ".pl0");
}

// A directory iterator promises no order, so the names are sorted to make the tests visit the
// examples in the same order on every run.
std::vector<std::string> examples() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::string(QUARN_SOURCE_DIR) + "/examples"))
        if (e.path().extension() == ".pl0") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

json range(long long l1, long long c1, long long l2, long long c2) {
    return {{"start", at(l1, c1)}, {"end", at(l2, c2)}};
}

TEST(Lifecycle, InitializeShutdownExit) {
    Client c;
    // Nothing but initialize before initialize.
    const json early = c.request("textDocument/hover", doc(uri, 0, 0));
    // -32002 is the language server protocol's code for a server that is not initialized yet. The
    // refusal must not spoil the session: the initialize that follows on the same connection has
    // to succeed.
    EXPECT_EQ(early["error"]["code"], -32002);
    const json r = c.initialize();
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const json& caps = r["result"]["capabilities"];
    // The entries are checked for presence alone, since the protocol lets a provider be a plain
    // boolean or an object of options.
    for (const char* provider : {"hoverProvider", "definitionProvider", "referencesProvider", "documentHighlightProvider",
                                 "documentSymbolProvider", "completionProvider", "renameProvider", "documentFormattingProvider"})
        EXPECT_TRUE(caps.contains(provider)) << provider;
    // Kind 1 is full synchronisation: the client sends the whole text at each change.
    EXPECT_EQ(caps["textDocumentSync"]["change"], 1);
    EXPECT_EQ(c.request("shutdown")["result"], nullptr);
    // After shutdown requests are refused, and exit ends with status 0.
    EXPECT_EQ(c.request("textDocument/hover", doc(uri, 0, 0))["error"]["code"], -32600);
    // exit is a notification and brings no response, so the process status from wait() is what can
    // be checked.
    c.notify("exit");
    EXPECT_EQ(c.wait(), 0);
}

// The protocol ties the exit status to the order of the two messages: 0 when shutdown came before
// exit, 1 when it did not. An editor can tell a broken session from an orderly end by it.
TEST(Lifecycle, ExitWithoutShutdownIsStatusOne) {
    Client c;
    c.initialize();
    c.notify("exit");
    EXPECT_EQ(c.wait(), 1);
}

// The list comes from the directory, so an example added there is covered without a change here.
// It has to parse without a diagnostic unless its name is parse_error.
TEST(Diagnostics, ExamplesAreCleanButTheOneWithTheMistake) {
    Client c;
    c.initialize();
    for (const std::string& name : examples()) {
        const json d = c.open("file:///ex/" + name + ".pl0", example(name));
        if (name == "parse_error") {
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0]["message"], "Error 11: Undeclared identifier !");
            EXPECT_EQ(d[0]["range"], range(7, 2, 7, 7));  // "total", where the parser met it
        } else {
            // The comparison is with an empty array and not with null: a clean program still has
            // its diagnostics published, as an empty list.
            EXPECT_EQ(d, json::array()) << name;
        }
    }
}

// Each source is paired with the exact messages in order, but with the range of the first
// diagnostic alone. A case with several messages therefore fixes the place of its first one only.
TEST(Diagnostics, BrokenProgramsShowTheFirstErrorAtItsPlace) {
    struct Case {
        std::string source;
        std::vector<std::string> messages;
        json firstrange;
    };
    // Ranges cover the token at which the parser stopped, not the whole statement: in "if x then"
    // that is "then", columns 7 to 11. Where the text ends too early the range is empty and sits
    // behind the last token, so "x := 1" followed by a newline gives 1:6 and not the empty line
    // after it. In the case with the emoji, y is the 22nd character from 0 in UTF-16 units, but
    // would be the 21st if the emoji counted once.
    const std::vector<Case> cases = {
        {"var x;\nbegin\n  y := 1\nend.", {"Error 11: Undeclared identifier !"}, range(2, 2, 2, 3)},
        {"const c = 1;\nbegin c := 2 end.", {"Error 12: Assignments to a constant or procedure name not allowed !"}, range(1, 6, 1, 7)},
        {"var x;\nbegin\n  x = 1\nend.", {"Error 13: Assignment operator is ':=' !"}, range(2, 4, 2, 5)},
        {"var x;\nbegin\n  if x then x := 1\nend.", {"Error 20: Comparison operator expected !"}, range(2, 7, 2, 11)},
        {"var x, y z;\n.", {"Error 5: Semicolon or comma missing !"}, range(0, 9, 0, 10)},
        {"begin end", {"Error reading token file"}, range(0, 9, 0, 9)},  // the program ends early: at its end
        {"var x;\nx := 1\n", {"Error reading token file"}, range(1, 6, 1, 6)},  // after its last token
        {"var x;\nbegin x := 'ab\ncd' end.", {"String literal not closed before the end of line 2"}, range(1, 11, 1, 12)},
        {"var x;\n  (* not closed", {"Premature end of file"}, range(1, 15, 1, 15)},  // its note: where it opened
        {"var x;\nbegin x := 99999 end.", {"Wrong number in input file"}, range(1, 11, 1, 16)},
        // Stray characters are dropped and the program still parses.
        {"var x;\nbegin x := 1 ? end.", {"Wrong character: '?' found in source."}, range(1, 13, 1, 14)},
        // A character of several bytes is one character, one UTF-16 unit.
        {"var x;\nbegin x := 1 \xc3\xa9 end.", {"Wrong character: '\xc3\xa9' found in source."}, range(1, 13, 1, 14)},
        // A character beyond the first plane counts two units.
        {"(* \xf0\x9f\x98\x80 *) var x; begin y := 1 end.", {"Error 11: Undeclared identifier !"}, range(0, 22, 0, 23)},
        {"x ! y.", {"Error 11: Undeclared identifier !", "Wrong character: '!' found in source."}, range(0, 0, 0, 1)},
    };
    Client c;
    c.initialize();
    int version = 1;
    for (const Case& k : cases) {
        // The same document changed again and again, as an editor changes it.
        if (version == 1) c.open(uri, "", version);
        // The document was opened as version 1 with an empty text, and the increment inside the
        // message numbers the changes 2, 3, 4 and so on. A content change without a range replaces
        // the whole text, so nothing of the previous case remains in it.
        c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", ++version}}}, {"contentChanges", {{{"text", k.source}}}}});
        const json d = c.diagnostics(uri);
        // This must stop the test on a mismatch, because the loop and the checks below index both
        // lists by the same positions.
        ASSERT_EQ(d.size(), k.messages.size()) << k.source << "\n" << d.dump();
        for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i]["message"], k.messages[i]) << k.source;
        EXPECT_EQ(d[0]["range"], k.firstrange) << k.source;
        // Severity 1 is an error in the protocol's numbering.
        EXPECT_EQ(d[0]["severity"], 1);
        if (k.messages[0] == "Premature end of file") {
            EXPECT_EQ(d[0]["relatedInformation"][0]["location"]["range"], range(1, 2, 1, 2)) << d.dump();
            EXPECT_EQ(d[0]["relatedInformation"][0]["message"], "the comment opened at line 2 column 3 is not closed");
        }
    }
    // Closing clears them.
    c.notify("textDocument/didClose", {{"textDocument", {{"uri", uri}}}});
    // The last case left two diagnostics behind. An editor keeps showing what was published last,
    // so the server has to publish an empty list when the document closes.
    EXPECT_EQ(c.diagnostics(uri), json::array());
}

// The server asks for whole texts, but a change of a part is applied too, by
// its UTF-16 positions.
TEST(Diagnostics, APartialChangeIsAppliedWhereItSays) {
    Client c;
    c.initialize();
    // The emoji takes two UTF-16 units, so the x of "var x" is at character 13. Counted in code
    // points, 13 would be the semicolon, and counted in bytes the "r" of "var": a server using
    // either unit would damage the declaration.
    EXPECT_EQ(c.open(uri, "(* \xf0\x9f\x98\x80 *) var x;\nbegin x := 1 end."), json::array());
    // The changes of one message apply in order, each to the text the one before it left. Both
    // replace a part of the text, and the second makes its line one character longer.
    c.notify("textDocument/didChange",
             {{"textDocument", {{"uri", uri}, {"version", 2}}},
              {"contentChanges", {{{"range", range(0, 13, 0, 14)}, {"text", "y"}}, {{"range", range(1, 6, 1, 7)}, {"text", "zz"}}}}});
    const json d = c.diagnostics(uri);  // now "var y;" and "zz := 1"
    ASSERT_EQ(d.size(), 1u) << d.dump();
    EXPECT_EQ(d[0]["message"], "Error 11: Undeclared identifier !");
    // The range is two characters wide because the undeclared name is now "zz". Declaring y in
    // place of x gives no error of its own, since nothing in the program uses x any more.
    EXPECT_EQ(d[0]["range"], range(1, 6, 1, 8));
}

// Two x: the main block's and p's own, which hides it inside p.
const std::string shadowed =
    "var x, y;\n"        // 0
    "procedure p;\n"     // 1
    "  var x;\n"         // 2
    "begin\n"            // 3
    "  x := y;\n"        // 4
    "  y := x\n"         // 5
    "end;\n"             // 6
    "begin\n"            // 7
    "  x := 1;\n"        // 8
    "  call p;\n"        // 9
    "  y := x\n"         // 10
    "end.\n";            // 11

// Builds the list of locations a references request answers with. Arrays compare element by
// element, so the ranges must be given in the order the server reports them, which in the cases
// below is the order of the source.
json locations(const std::vector<json>& ranges) {
    json list = json::array();
    for (const json& r : ranges) list.push_back({{"uri", uri}, {"range", r}});
    return list;
}

TEST(Names, DefinitionFollowsTheScopeRules) {
    Client c;
    c.initialize();
    EXPECT_EQ(c.open(uri, shadowed), json::array());
    struct Case {
        long long line, character;
        json target;
    };
    const std::vector<Case> cases = {
        {4, 2, range(2, 6, 2, 7)},  // inner x
        {5, 7, range(2, 6, 2, 7)},  // inner x, read; the cursor right behind the name
        {4, 7, range(0, 7, 0, 8)},  // y of main, inside p
        {8, 2, range(0, 4, 0, 5)},  // outer x
        {10, 8, range(0, 4, 0, 5)},
        {9, 7, range(1, 10, 1, 11)},  // p
        {2, 6, range(2, 6, 2, 7)},  // a declaration is its own definition
    };
    for (const Case& k : cases) {
        const json r = c.request("textDocument/definition", doc(uri, k.line, k.character));
        // The result is compared as a single location object, not as a list with one entry,
        // although the protocol allows both.
        EXPECT_EQ(r["result"], json({{"uri", uri}, {"range", k.target}})) << k.line << ":" << k.character;
    }
    // Nothing named there: a keyword, blanks, a position past the text.
    for (const json& p : {at(3, 1), at(4, 0), at(400, 3), at(0, 4000)})
        EXPECT_EQ(c.request("textDocument/definition", {{"textDocument", {{"uri", uri}}}, {"position", p}})["result"], nullptr) << p;
}

// Occurrences are grouped by the declaration they resolve to and not by spelling. A search for the
// text "x" would mix the two groups tested here.
TEST(Names, ReferencesAndHighlightsAreOfOneDeclaration) {
    Client c;
    c.initialize();
    c.open(uri, shadowed);
    json params = doc(uri, 5, 7);
    params["context"] = {{"includeDeclaration", true}};
    EXPECT_EQ(c.request("textDocument/references", params)["result"],
              locations({range(2, 6, 2, 7), range(4, 2, 4, 3), range(5, 7, 5, 8)}));
    params = doc(uri, 0, 4);
    params["context"] = {{"includeDeclaration", false}};
    EXPECT_EQ(c.request("textDocument/references", params)["result"], locations({range(8, 2, 8, 3), range(10, 7, 10, 8)}));
    const json h = c.request("textDocument/documentHighlight", doc(uri, 4, 2))["result"];
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0]["kind"], 1);  // the declaration
    EXPECT_EQ(h[1]["kind"], 3);  // written
    EXPECT_EQ(h[2]["kind"], 2);  // read
    EXPECT_EQ(h[2]["range"], range(5, 7, 5, 8));
}

TEST(Names, HoverShowsKindBlockLevelAndAddress) {
    Client c;
    c.initialize();
    c.open(uri, shadowed);
    // Both documents stay open together, so the hovers also show that a request is answered from
    // the document its address names.
    c.open("file:///hello.pl0", example("hello"));
    struct Case {
        std::string uri;
        long long line, character;
        std::string text;
    };
    // In these blocks the first variable has address 3 and the next one 4, and the count starts
    // again in each block: p's x and main's x both get 3. With its single variable at 3, p has a
    // frame size of 4. A constant shows its value and its block but no address.
    const std::vector<Case> cases = {
        {uri, 4, 2, "variable x\nblock p, level 1, address 3"},
        {uri, 4, 7, "variable y\nblock main, level 0, address 4"},
        {uri, 9, 8, "procedure p\nblock main, level 0, address 1, frame size 4"},
        {"file:///hello.pl0", 6, 26, "constant answer = 42\nblock main"},
    };
    for (const Case& k : cases) {
        const json r = c.request("textDocument/hover", doc(k.uri, k.line, k.character));
        EXPECT_EQ(r["result"]["contents"]["value"], k.text) << k.line << ":" << k.character << " " << r.dump();
    }
    EXPECT_EQ(c.request("textDocument/hover", doc(uri, 3, 2))["result"], nullptr);  // "begin"
}

TEST(Names, RenameChangesOneDeclarationOrRefuses) {
    Client c;
    c.initialize();
    c.open(uri, shadowed);
    // Returns the whole response and not just the result, because the callers below look for an
    // error as often as for a result.
    auto rename = [&](long long line, long long character, const std::string& name) {
        json p = doc(uri, line, character);
        p["newName"] = name;
        return c.request("textDocument/rename", p);
    };
    // The inner x renamed: only p's x changes, and the program still parses.
    const json r = rename(5, 7, "inner");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    // The edits are applied to the text the server was given, since their positions refer to that
    // text. The comparison with the full program then shows both that p's three occurrences
    // changed and that main's x did not.
    const std::string renamed = lsclient::apply(shadowed, r["result"]["changes"][uri]);
    EXPECT_EQ(renamed, "var x, y;\nprocedure p;\n  var inner;\nbegin\n  inner := y;\n  y := inner\nend;\n"
                       "begin\n  x := 1;\n  call p;\n  y := x\nend.\n");
    // Sending the renamed text back lets the server itself judge that it still parses.
    c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 2}}}, {"contentChanges", {{{"text", renamed}}}}});
    EXPECT_EQ(c.diagnostics(uri), json::array());
    // The original text is put back because the line and character numbers of the checks below are
    // those of the unrenamed program.
    c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 3}}}, {"contentChanges", {{{"text", shadowed}}}}});
    c.diagnostics(uri);

    const json prepared = c.request("textDocument/prepareRename", doc(uri, 9, 7));
    EXPECT_EQ(prepared["result"]["range"], range(9, 7, 9, 8));
    EXPECT_EQ(c.request("textDocument/prepareRename", doc(uri, 3, 1))["result"], nullptr);

    struct Refusal {
        long long line, character;
        std::string name;
        std::string says;  // a part of the message
    };
    // A new name can be refused for its form or for its effect. "abcdefghijk" has 11 letters, one
    // over the limit of 10; a capital, a blank and an empty text are not names at all. Calling p's
    // x "y" has a valid form, but would turn "x := y" into "y := y" and so change what the right
    // side means.
    const std::vector<Refusal> refusals = {
        {8, 2, "p", "already declared in block main"},  // a name of the same block
        {4, 2, "y", "would then name"},                 // p's y := y would lose main's y
        {8, 2, "begin", "reserved word"},
        {8, 2, "Big", "not a name"},
        {8, 2, "x1 2", "not a name"},
        {8, 2, "", "not a name"},
        {8, 2, "abcdefghijk", "10 characters"},
    };
    for (const Refusal& k : refusals) {
        const json e = rename(k.line, k.character, k.name);
        ASSERT_TRUE(e.contains("error")) << k.name << " " << e.dump();
        EXPECT_NE(e["error"]["message"].get<std::string>().find(k.says), std::string::npos) << e.dump();
    }
    // Main's a renamed b would be p's b where p uses it.
    c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 6}}}, {"contentChanges", {{{"text", "var a;\nprocedure p;\n  var b;\nbegin b := a end;\nbegin a := 1 end."}}}}});
    EXPECT_EQ(c.diagnostics(uri), json::array());
    // This is the capture in the other direction: the name being renamed is the outer one, and a
    // declaration inside p would catch its use there.
    const json captured = rename(0, 4, "b");
    ASSERT_TRUE(captured.contains("error")) << captured.dump();
    EXPECT_EQ(captured["error"]["message"], "on line 4 'b' would name the variable declared on line 3");
    // Renaming where no name is declared.
    EXPECT_TRUE(rename(3, 1, "q").contains("error"));
    // A program with an error is not renamed: its names are known only up to it.
    c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 4}}}, {"contentChanges", {{{"text", shadowed + "x"}}}}});
    c.diagnostics(uri);
    c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 5}}}, {"contentChanges", {{{"text", "var x; begin x := 1; y := 2 end."}}}}});
    c.diagnostics(uri);
    // x is declared and used before the error at y, yet the rename is still refused. A use of x
    // further on might go unseen, and renaming only the known ones would break the program.
    EXPECT_TRUE(rename(0, 4, "z").contains("error"));
}

// The outline is a tree: a procedure carries its own constants, variables and procedures as
// children, and only what main declares stands at the top.
TEST(Symbols, ProceduresNestAsInTheSource) {
    Client c;
    c.initialize();
    c.open(uri, example("hanoi"));
    const json s = c.request("textDocument/documentSymbol", {{"textDocument", {{"uri", uri}}}})["result"];
    std::vector<std::string> top;
    for (const json& e : s) top.push_back(e["name"]);
    EXPECT_EQ(top, (std::vector<std::string>{"discs", "n", "from", "to", "moves", "hanoi"}));
    // In the protocol's numbering 14 is a constant, 13 a variable and 12 a function, the kind used
    // here for a procedure.
    EXPECT_EQ(s[0]["kind"], 14);
    EXPECT_EQ(s[1]["kind"], 13);
    const json& hanoi = s[5];
    EXPECT_EQ(hanoi["kind"], 12);
    std::vector<std::string> inner;
    for (const json& e : hanoi["children"]) inner.push_back(e["name"]);
    EXPECT_EQ(inner, (std::vector<std::string>{"k", "src", "dst", "spare", "move"}));
    // A procedure that declares nothing has an empty list of children, not a missing one.
    EXPECT_EQ(hanoi["children"][4]["children"], json::array());
    // The two ranges have different uses: the first covers the whole declaration with its body,
    // the second just the name, where an editor puts the cursor. The protocol requires the second
    // to lie inside the first; here the name takes columns 10 to 15, behind "procedure ".
    EXPECT_EQ(hanoi["range"], range(6, 0, 31, 4));  // "procedure hanoi;" to its closing ";"
    EXPECT_EQ(hanoi["selectionRange"], range(6, 10, 6, 15));
}

// Keeps the order of the items, so a comparison with an expected list checks the order of the menu
// as well as its content.
std::vector<std::string> labels(const json& items) {
    std::vector<std::string> out;
    for (const json& i : items) out.push_back(i["label"]);
    return out;
}

// What each place takes, as the parser would accept it: "|" marks the
// cursor. Names come innermost first, then the keywords.
TEST(Completion, WhatTheParserTakesAtTheCursor) {
    // The text ends inside procedure p, right after its variable. A case that goes on with "begin"
    // is therefore in p's body, and one that first adds "begin end;" has closed p and is in the
    // main block.
    const std::string declarations =
        "const k = 3;\n"
        "var ab, ac;\n"
        "procedure p;\n"
        "  var inner;\n";
    const std::vector<std::string> statementstart = {"begin", "call", "if", "while", "read", "write", "writeln"};
    // Takes the names by value and appends to that copy, so the shared list of statement words
    // stays as it is. Nested calls build longer lists: with(names, with(statementstart, {"end"}))
    // puts "end" last.
    auto with = [](std::vector<std::string> names, const std::vector<std::string>& words) {
        names.insert(names.end(), words.begin(), words.end());
        return names;
    };
    struct Case {
        const char* label;
        std::string source;
        std::vector<std::string> offered;
    };
    // Within a block the later declaration comes first, hence ac before ab and k after both. The
    // constant k is offered where a value is read, but not at a statement's start or in read,
    // where something is assigned. "end" is offered after "begin" but not after "then". The half
    // typed "a" does not narrow the list, which still holds "begin" and "write"; filtering by
    // prefix is left to the editor.
    const std::vector<Case> cases = {
        {"statement in p", declarations + "begin\n  |\nend;\nbegin end.\n",
         with({"inner", "ac", "ab"}, with(statementstart, {"end"}))},
        {"statement after then", declarations + "begin end;\nbegin if ab = 1 then | end.\n", with({"ac", "ab"}, statementstart)},
        {"after call", declarations + "begin end;\nbegin call | end.\n", {"p"}},
        {"after :=", declarations + "begin end;\nbegin ab := | end.\n", {"ac", "ab", "k"}},
        {"after an operator", declarations + "begin end;\nbegin ab := ab * (| end.\n", {"ac", "ab", "k"}},
        {"after if", declarations + "begin end;\nbegin if | end.\n", {"ac", "ab", "k", "odd"}},
        {"after a comparison", declarations + "begin end;\nbegin while ab # | end.\n", {"ac", "ab", "k"}},
        {"in write", declarations + "begin end;\nbegin write('n', | end.\n", {"ac", "ab", "k"}},
        {"in read", declarations + "begin end;\nbegin read(| end.\n", {"ac", "ab"}},
        {"in read after a comma", declarations + "begin end;\nbegin read(ab, | end.\n", {"ac", "ab"}},
        {"a constant's number", "const k = 3, m = | ;\nbegin end.\n", {}},
        {"a new variable", "const k = 3;\nvar ab, | ;\nbegin end.\n", {}},
        {"after a name", declarations + "begin end;\nbegin ab | end.\n", {"then", "do", "else", "end"}},
        {"half typed", "var ab, ac;\nbegin\n  a|", with({"ac", "ab"}, with(statementstart, {"end"}))},
        {"start of the text", "|", with({}, with({"const", "var", "procedure"}, statementstart))},
    };
    Client c;
    c.initialize();
    int version = 1;
    for (const Case& k : cases) {
        std::string source = k.source;
        const std::size_t cursor = source.find('|');
        // The mark has to go before the text is sent, as it is no part of the language. Everything
        // before the cursor keeps its offset, so the position found above stays valid.
        source.erase(cursor, 1);
        const std::string before = source.substr(0, cursor);
        // Turns the offset into a line and a character. In "half typed" the cursor is at offset 21
        // and its line starts at 18, behind two newlines, which gives 2:3. The subtraction counts
        // bytes, which equals UTF-16 units because the sources of these cases are plain ASCII.
        const std::size_t linestart = before.find_last_of('\n') == std::string::npos ? 0 : before.find_last_of('\n') + 1;
        const long long line = std::count(before.begin(), before.end(), '\n');
        const long long character = static_cast<long long>(cursor - linestart);
        // The document is opened once and then changed for each further case. The counter is
        // raised after this step, so the first change carries version 2.
        if (version == 1) {
            c.open(uri, source);
        } else {
            c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", version}}}, {"contentChanges", {{{"text", source}}}}});
            c.diagnostics(uri);
        }
        ++version;
        EXPECT_EQ(labels(c.request("textDocument/completion", doc(uri, line, character))["result"]), k.offered) << k.label;
    }
}

// Formatting its own result must change nothing. Without that, a file would keep shifting each
// time an editor formats it on saving.
TEST(Formatting, TheExamplesLayoutIsAFixedPoint) {
    Client c;
    c.initialize();
    for (const std::string& name : examples()) {
        // This example has an error on purpose, and a program with an error is refused by the
        // formatter.
        if (name == "parse_error") continue;
        const std::string source = example(name);
        c.open(uri, source);
        const json r = c.request("textDocument/formatting", {{"textDocument", {{"uri", uri}}}, {"options", {{"tabSize", 2}, {"insertSpaces", true}}}});
        ASSERT_TRUE(r.contains("result")) << name << r.dump();
        const std::string once = lsclient::apply(source, r["result"]);
        c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 2}}}, {"contentChanges", {{{"text", once}}}}});
        EXPECT_EQ(c.diagnostics(uri), json::array()) << name;
        // The server now holds the laid out text, so an empty list of edits means it finds nothing
        // left to change. The options are left empty here, and the layout must not depend on them.
        const json again = c.request("textDocument/formatting", {{"textDocument", {{"uri", uri}}}, {"options", json::object()}});
        EXPECT_EQ(again["result"], json::array()) << name << ": formatting twice changed\n" << once;
        // Every comment is kept.
        std::size_t comments = 0, kept = 0;
        // Counts the openings of comments before and after. A formatter that works from tokens
        // loses comments easily, and the parser would not notice, so the check for diagnostics
        // above cannot catch it.
        for (std::size_t i = source.find("(*"); i != std::string::npos; i = source.find("(*", i + 1)) ++comments;
        for (std::size_t i = once.find("(*"); i != std::string::npos; i = once.find("(*", i + 1)) ++kept;
        EXPECT_EQ(kept, comments) << name;
        if (name != "hanoi") {
            EXPECT_EQ(once, source) << name;  // hanoi has statements side by side
        }
    }
}

TEST(Formatting, LaysOutAProgramWrittenInOneHeap) {
    Client c;
    c.initialize();
    c.open(uri,
           "var x;procedure p; begin x:=x+1 end; begin x:=-1;(* note *)\n"
           "if x>0 then begin call p end else x:=2;\n\n\n  while x<3 do x:=x+(2*x) ;write('a', x)end.");
    const json r = c.request("textDocument/formatting", {{"textDocument", {{"uri", uri}}}, {"options", json::object()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    // The edits must be applied to exactly the text that was opened, which is why it is repeated
    // here. The expected layout shows the finer points: the minus of "-1" is a sign and gets no
    // blank after it, while "x + 1" gets blanks on both sides; the three empty lines shrink to
    // one; the comment stays behind the statement it followed.
    EXPECT_EQ(lsclient::apply("var x;procedure p; begin x:=x+1 end; begin x:=-1;(* note *)\n"
                              "if x>0 then begin call p end else x:=2;\n\n\n  while x<3 do x:=x+(2*x) ;write('a', x)end.",
                              r["result"]),
              "var x;\n"
              "\n"
              "procedure p;\n"
              "begin\n"
              "  x := x + 1\n"
              "end;\n"
              "\n"
              "begin\n"
              "  x := -1;  (* note *)\n"
              "  if x > 0 then\n"
              "  begin\n"
              "    call p\n"
              "  end\n"
              "  else x := 2;\n"
              "\n"
              "  while x < 3 do x := x + (2 * x);\n"
              "  write('a', x)\n"
              "end.\n");
    // A program with an error is not laid out.
    c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 2}}}, {"contentChanges", {{{"text", "begin x := 1 end."}}}}});
    c.diagnostics(uri);
    const json e = c.request("textDocument/formatting", {{"textDocument", {{"uri", uri}}}, {"options", json::object()}});
    ASSERT_TRUE(e.contains("error"));
    // x is not declared in this program, and the refusal carries that parser error, so the user
    // learns why nothing was laid out.
    EXPECT_NE(e["error"]["message"].get<std::string>().find("Error 11"), std::string::npos);
}

// Every request at every name of the examples and of broken programs, held
// to what the answers must have in common: a definition and the references
// name what the cursor is on, highlights are the references, a rename edits
// exactly them and keeps the program as clean as it was.
TEST(Consistency, EveryRequestAtEveryName) {
    std::vector<std::pair<std::string, std::string>> documents;
    for (const std::string& name : examples()) documents.emplace_back(name, example(name));
    // These three fail in different ways: a name without a declaration, a text that breaks off in
    // the middle of a condition, and a stray character followed by an unfinished expression. The
    // names read before the trouble must still be answered.
    documents.emplace_back("undeclared", "var a, b;\nprocedure p;\n  var a;\nbegin a := b; c := a end;\nbegin call p end.");
    documents.emplace_back("halfway", "const k = 3;\nvar n;\nprocedure q;\nbegin\n  n := n + k;\n  if n > ");
    documents.emplace_back("badtoken", "var x;\nbegin x := 1 ?\n  x := x +\nend.");
    Client c;
    c.initialize();
    for (const auto& [name, text] : documents) {
        const std::string u = "file:///c/" + name + ".pl0";
        const json diagnostics = c.open(u, text);
        // Decides what is expected further down: rename and formatting are refused for a document
        // with any diagnostic, while the other requests are held to the same rules for both kinds.
        const bool clean = diagnostics.empty();
        std::vector<std::string> lines;
        // The condition includes the end of the text, so an empty last line is kept: "ab" with a
        // newline gives "ab" and "". The step to end + 1 passes the newline and also ends the loop
        // after the last line.
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        // Cuts the text a range covers, taking the range to lie on one line, as a name does. It
        // uses the character numbers as byte offsets, which agree as long as what precedes the
        // name on its line is ASCII.
        auto textof = [&](const json& r) {
            const auto& line = lines[r["start"]["line"].get<std::size_t>()];
            return line.substr(r["start"]["character"].get<std::size_t>(),
                               r["end"]["character"].get<std::size_t>() - r["start"]["character"].get<std::size_t>());
        };
        int names = 0;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            const std::string& line = lines[l];
            for (std::size_t col = 0; col < line.size(); ++col) {
                // Takes each place where a word begins with a small letter, whatever it is.
                // Keywords and words in comments or strings are visited too; they have no
                // definition and are dealt with by the null case below.
                if (line[col] < 'a' || line[col] > 'z' || (col > 0 && std::isalnum(static_cast<unsigned char>(line[col - 1])))) continue;
                std::size_t end = col;
                while (end < line.size() && std::isalnum(static_cast<unsigned char>(line[end]))) ++end;
                const std::string word = line.substr(col, end - col);
                // The cursor is put behind the first letter. For a longer word that is inside it,
                // and for a name of one letter directly behind it, so both kinds of position get
                // tried.
                const json at = doc(u, static_cast<long long>(l), static_cast<long long>(col + 1));
                SCOPED_TRACE(name + " " + std::to_string(l) + ":" + std::to_string(col) + " " + word);
                const json definition = c.request("textDocument/definition", at);
                ASSERT_TRUE(definition.contains("result")) << definition.dump();
                const json hover = c.request("textDocument/hover", at);
                ASSERT_TRUE(hover.contains("result"));
                // Hover and definition have to agree on whether there is a name at the cursor.
                if (definition["result"].is_null()) {
                    EXPECT_TRUE(hover["result"].is_null());
                    continue;
                }
                ++names;
                // Names are compared by their first 10 characters, so two spellings that differ
                // only after the tenth are accepted as the same name. Shorter names are compared
                // whole, because substr stops at the end of the text.
                EXPECT_EQ(textof(definition["result"]["range"]).substr(0, 10), word.substr(0, 10));
                EXPECT_NE(hover["result"]["contents"]["value"].get<std::string>().find(" " + word.substr(0, 10)), std::string::npos);
                json params = at;
                params["context"] = {{"includeDeclaration", true}};
                const json refs = c.request("textDocument/references", params)["result"];
                const json highlights = c.request("textDocument/documentHighlight", at)["result"];
                // Stops here on a mismatch, since the loop below reads both lists with one index.
                ASSERT_EQ(refs.size(), highlights.size());
                bool hasdefinition = false;
                for (std::size_t i = 0; i < refs.size(); ++i) {
                    EXPECT_EQ(textof(refs[i]["range"]).substr(0, 10), word.substr(0, 10));
                    EXPECT_EQ(refs[i]["range"], highlights[i]["range"]);
                    // The declaration was asked for with the references, so the place the
                    // definition request gave has to be among them.
                    hasdefinition = hasdefinition || refs[i]["range"] == definition["result"]["range"];
                }
                EXPECT_TRUE(hasdefinition);
                // The parameters of the references request already hold the document and the
                // position, so adding the new name makes them a rename request.
                params["newName"] = "renamed";
                const json renamed = c.request("textDocument/rename", params);
                if (!clean) {
                    EXPECT_TRUE(renamed.contains("error"));
                } else if (renamed.contains("result")) {
                    // A clean program may still refuse the name, and then nothing more is checked.
                    // If it is accepted, there must be one edit for each reference. The result is
                    // opened under another address, so that the document being walked keeps its
                    // text and positions.
                    const json& edits = renamed["result"]["changes"][u];
                    EXPECT_EQ(edits.size(), refs.size());
                    const std::string after = lsclient::apply(text, edits);
                    EXPECT_EQ(c.open("file:///c/renamed.pl0", after), json::array());
                }
            }
        }
        // Without this a server that answered null everywhere would pass, as the loop would skip
        // every word.
        EXPECT_GT(names, 0) << name;
        for (const char* method : {"textDocument/documentSymbol", "textDocument/completion"})
            EXPECT_TRUE(c.request(method, doc(u, 1, 0))["result"].is_array()) << name << method;
        const json laidout = c.request("textDocument/formatting", {{"textDocument", {{"uri", u}}}, {"options", json::object()}});
        EXPECT_EQ(laidout.contains("result"), clean) << name;
    }
}

// Whatever comes, the next request is answered.
TEST(Robustness, EveryBadInputIsFollowedByAnAnswer) {
    Client c;
    c.initialize();
    c.open(uri, shadowed);
    // The probe after each bad input: a definition request with a known answer, the inner x of the
    // shadowed program. It shows that the server is alive, has found the start of the next message
    // and still holds the open document.
    auto answered = [&](const std::string& after) {
        const json r = c.request("textDocument/definition", doc(uri, 4, 2));
        EXPECT_EQ(r["result"]["range"], range(2, 6, 2, 7)) << "after " << after << ": " << r.dump();
    };
    // The length in the header counts bytes of the body, which is what size() gives, also for
    // bodies that are not valid UTF-8.
    auto framed = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; };
    struct Bad {
        std::string what;
        std::string bytes;
        int code;  // the error response it brings; 0 for none
    };
    // The codes separate the stages: -32700 for bytes that cannot be read as a message, -32600 for
    // JSON that is no proper request, -32601 for an unknown method and -32602 for wrong
    // parameters. After a bad header the server has no usable length, yet it must get past the
    // "{}" to the next header. The length of twenty nines does not fit in 64 bits. A notification
    // gets no response even when it is broken.
    const std::vector<Bad> bad = {
        {"not JSON", framed("{\"jsonrpc\": \"2.0\", \"id\": 7, \"method\""), -32700},
        {"bytes that are not UTF-8", framed("{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/didOpen\",\"params\":{\"textDocument\":"
                                            "{\"uri\":\"file:///x\",\"text\":\"\xff\xfe\xc3\"}}}"), -32700},
        {"a lone surrogate", framed("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"x\",\"params\":\"\\ud800\"}"), -32700},
        {"an array", framed("[1, 2, 3]"), -32600},
        {"no method", framed("{\"jsonrpc\":\"2.0\",\"id\":9}"), -32600},
        {"an id that is an object", framed("{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"shutdown\"}"), -32600},
        {"an unknown method", framed("{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"textDocument/nothing\"}"), -32601},
        {"parameters of the wrong kind", framed("{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"textDocument/hover\",\"params\":"
                                                "{\"textDocument\":{\"uri\":5},\"position\":\"here\"}}"), -32602},
        {"no parameters", framed("{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"textDocument/rename\"}"), -32602},
        {"a header without a length", "Content-Type: text/plain\r\n\r\n{}", -32700},
        {"a length that is no number", "Content-Length: twelve\r\n\r\n{}", -32700},
        {"a length beyond reason", "Content-Length: 99999999999999999999\r\n\r\n{}", -32700},
        {"a header line without a colon", "Content-Length: 2\r\nnonsense\r\n\r\n{}", -32700},
        {"a notification with broken parameters", framed("{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/didChange\",\"params\":{\"textDocument\":7}}"), 0},
        {"parameters nested 100000 deep", framed("{\"jsonrpc\":\"2.0\",\"id\":13,\"method\":\"initialize\",\"params\":" +
                                                 std::string(100000, '[') + std::string(100000, ']') + "}"), -32600},
        {"a response nobody asked for", framed("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":null}"), 0},
    };
    for (const Bad& b : bad) {
        c.raw(b.bytes);
        if (b.code != 0) {
            // The error response has to be taken off the stream before the probe is sent, so that
            // the probe reads its own answer.
            const json e = c.next();
            ASSERT_TRUE(e.contains("error")) << b.what << ": " << e.dump();
            EXPECT_EQ(e["error"]["code"], b.code) << b.what;
        }
        answered(b.what);
    }
    // Positions outside the text, negative or huge: clamped, never a failure.
    for (const json& p : {at(-5, -5), at(1000000, 0), at(4, 1000000), at(9007199254740991LL, 9007199254740991LL)}) {
        const json r = c.request("textDocument/hover", {{"textDocument", {{"uri", uri}}}, {"position", p}});
        EXPECT_TRUE(r.contains("result")) << p << r.dump();
    }
    // A document that is not open.
    EXPECT_EQ(c.request("textDocument/hover", doc("file:///none.pl0", 0, 0))["result"], nullptr);
    // A message sent one byte at a time.
    const std::string body = json({{"jsonrpc", "2.0"}, {"id", 500}, {"method", "textDocument/definition"}, {"params", doc(uri, 4, 2)}}).dump();
    // This splits the header, the blank line and the body at every place, so the server must
    // collect bytes until a message is complete and cannot expect one read to deliver it whole.
    for (char ch : framed(body)) c.raw(std::string(1, ch));
    EXPECT_EQ(c.next()["id"], 500);
    answered("a message in single bytes");
}

// Here the documents are extreme and the messages well formed. The first part asks merely for some
// answer to each request; the exact diagnostics of three of these shapes follow after the loop.
TEST(Robustness, LargeAndStrangeDocuments) {
    Client c;
    c.initialize();
    struct Doc {
        std::string what;
        std::string text;
    };
    std::string control;
    // Starts at 0, so the text contains a NUL byte. It must travel as an ordinary character and
    // not end the text.
    for (int b = 0; b < 128; ++b) control += static_cast<char>(b);
    std::string big = "var x;\nbegin\n";
    while (big.size() < 10u << 20) big += "  x := x + 1; (* again *)\n";
    // Each line of the loop ends its statement with a semicolon and a comment. This last statement
    // has none, and closes a program that is well formed apart from its size of over 10485760
    // bytes.
    big += "  x := 0\nend.\n";
    std::string deep = "var x;\nbegin x := " + std::string(20000, '(') + "1" + std::string(20000, ')') + " end.";
    // The comment holds characters of two, three and four bytes in UTF-8.
    std::string halfutf8 = "var x; begin x := 1 end. (* \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 *)";
    const std::vector<Doc> docs = {
        {"an empty text", ""},
        {"every ASCII byte", control + control},
        {"a program of 10 MB", big},
        {"expressions nested 20000 deep", deep},
        {"a comment of characters of every width", halfutf8},
        {"only a period", "."},
        {"a text of lone carriage returns", "var x;\rbegin\r  y := 1\rend."},
    };
    int n = 0;
    for (const Doc& d : docs) {
        const std::string name = "file:///doc" + std::to_string(++n) + ".pl0";
        const json diags = c.open(name, d.text);
        ASSERT_TRUE(diags.is_array()) << d.what;
        EXPECT_LE(diags.size(), 1000u) << d.what;
        for (const char* method : {"textDocument/hover", "textDocument/completion", "textDocument/documentSymbol",
                                   "textDocument/formatting", "textDocument/documentHighlight"}) {
            // One set of parameters serves all five methods, including those that take no
            // position. In the short texts 2:3 lies outside the document. An error is as good as a
            // result here, since formatting refuses a program that does not parse.
            const json r = c.request(method, doc(name, 2, 3));
            EXPECT_TRUE(r.contains("result") || r.contains("error")) << d.what << " " << method;
        }
    }
    // The program of 10 MB is too long for the code buffer: said at its place.
    const json again = c.open("file:///big.pl0", big);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["message"], "Error 31: program too long !");
    // A flood of stray characters is cut: the first ones and the error.
    const json flood = c.open("file:///flood.pl0", std::string(5000, '?'));
    // The list is cut at 1000 entries, and the parser's error must not be lost by the cut: 999 of
    // the 5000 stray characters are kept and the error takes the last place, index 999.
    ASSERT_EQ(flood.size(), 1000u);
    EXPECT_EQ(flood[0]["range"], range(0, 0, 0, 1));
    EXPECT_EQ(flood[999]["message"], "Error reading token file");
    // Lone carriage returns end lines for the editor.
    EXPECT_EQ(c.open("file:///cr.pl0", "var x;\rbegin\r  y := 1\rend.")[0]["range"], range(2, 2, 2, 3));
    EXPECT_EQ(c.request("shutdown")["result"], nullptr);
    c.notify("exit");
    // After all these documents the server must still end in order, with status 0.
    EXPECT_EQ(c.wait(), 0);
}

}  // namespace
