// The language server's pieces in-process: positions in UTF-16 units, the
// message framing, and the layout on cases the examples do not show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "langserver/document.h"
#include "langserver/format.h"
#include "langserver/positions.h"
#include "langserver/protocol.h"

namespace {

using langserver::LineIndex;
using langserver::MessageReader;

TEST(Positions, Utf16UnitsBothWays) {
    // "a", "é" (2 bytes, 1 unit), "€" (3 bytes, 1 unit), "😀" (4 bytes, 2 units),
    // a stray byte (1 unit), then a CR LF line end and a lone CR.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff" "b\r\nc\rd";
    const LineIndex lines(text);
    struct Case {
        std::size_t offset;
        long long line, character;
    };
    const std::vector<Case> cases = {
        {0, 0, 0}, {1, 0, 1}, {3, 0, 2}, {6, 0, 3}, {10, 0, 5}, {11, 0, 6}, {12, 0, 7}, {14, 1, 0}, {16, 2, 0},
    };
    for (const Case& c : cases) {
        const auto p = lines.position(c.offset);
        EXPECT_EQ(p.line, c.line) << c.offset;
        EXPECT_EQ(p.character, c.character) << c.offset;
        EXPECT_EQ(lines.offset(c.line, c.character), c.offset) << c.offset;
    }
    EXPECT_EQ(lines.position(2).character, 1);   // inside "é": at its start
    EXPECT_EQ(lines.position(13).character, 7);  // between CR and LF: the line's end
    EXPECT_EQ(lines.offset(0, 4), 6u);           // inside the surrogate pair: at the character
    EXPECT_EQ(lines.offset(0, 999), 12u);        // past the line: its end, before the CR LF
    EXPECT_EQ(lines.offset(99, 0), text.size());
    EXPECT_EQ(lines.offset(-1, 0), 0u);
    EXPECT_EQ(lines.position(999).line, 2);
}

struct Read {
    std::vector<std::string> messages;
    int malformed = 0;
};

Read readall(const std::vector<std::string>& pieces) {
    MessageReader reader;
    Read r;
    std::string body, problem;
    for (const std::string& p : pieces) {
        reader.feed(p);
        for (;;) {
            const auto result = reader.next(body, problem);
            if (result == MessageReader::Result::more) break;
            if (result == MessageReader::Result::message) r.messages.push_back(body);
            else ++r.malformed;
        }
    }
    return r;
}

TEST(Framing, MessagesInAnyPiecesAndRecoveryFromBrokenHeaders) {
    const std::string one = "Content-Length: 2\r\n\r\n{}";
    const std::string two = "Content-Length: 7\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n[1,2,3]";
    struct Case {
        std::string what;
        std::vector<std::string> pieces;
        std::vector<std::string> messages;
        int malformed;
    };
    std::vector<std::string> bytes;
    for (char c : one + two) bytes.emplace_back(1, c);
    const std::vector<Case> cases = {
        {"whole", {one + two}, {"{}", "[1,2,3]"}, 0},
        {"byte by byte", bytes, {"{}", "[1,2,3]"}, 0},
        {"line feeds alone", {"Content-Length: 2\n\n{}"}, {"{}"}, 0},
        {"the name in any case", {"content-length:2\r\n\r\nab"}, {"ab"}, 0},
        {"no length, then a good one", {"Content-Type: x\r\n\r\n{}" + one}, {"{}"}, 1},
        {"a length beyond the limit", {"Content-Length: 999999999999999\r\n\r\n" + one}, {"{}"}, 1},
        {"a header line without a colon", {"garbage\r\n\r\n" + one}, {"{}"}, 1},
        {"a too large length with nothing after it", {"Content-Length: 99999999999999999999\r\n\r\n{}", one}, {"{}"}, 1},
        {"a header that never ends", {std::string(20000, 'x') + one}, {"{}"}, 1},
        {"a body still to come", {"Content-Length: 10\r\n\r\n12345"}, {}, 0},
        {"an empty body", {"Content-Length: 0\r\n\r\n" + one}, {"", "{}"}, 0},
    };
    for (const Case& c : cases) {
        const Read r = readall(c.pieces);
        EXPECT_EQ(r.messages, c.messages) << c.what;
        EXPECT_EQ(r.malformed, c.malformed) << c.what;
    }
}

std::string layout(const std::string& source) {
    const langserver::Document doc(source);
    const auto out = langserver::format(doc);
    return out ? *out : "(not laid out)";
}

TEST(Layout, CasesBeyondTheExamples) {
    struct Case {
        std::string source, expected;
    };
    const std::vector<Case> cases = {
        {".", ".\n"},
        {"var x; begin if x = 1 then x := 2 else if x = 2 then x := 3 else begin x := 4 end end.",
         "var x;\nbegin\n  if x = 1 then x := 2\n  else if x = 2 then x := 3\n  else\n  begin\n    x := 4\n  end\nend.\n"},
        {"var x; begin while x < 9 do while x < 5 do x := x + 1; ; end.",
         "var x;\nbegin\n  while x < 9 do\n    while x < 5 do x := x + 1;;\nend.\n"},
        {"procedure p;; call p.", "procedure p;;\n\ncall p.\n"},
        // Comments: one on its own line keeps a line of its own, one inside
        // a statement stays there, one after the end stays after it.
        {"var x; (* a *)\n(* b\n   c *)\nbegin x := (* d *) 1 end. (* e *)\n(* f *)\n",
         "var x;  (* a *)\n(* b\n   c *)\nbegin\n  x := (* d *) 1\nend.  (* e *)\n(* f *)\n"},
        {"const a = 1, b = 2; var x; begin read(x); write(-a, 'a''b', (x)); writeln end.",
         "const a = 1, b = 2;\nvar x;\nbegin\n  read(x);\n  write(-a, 'a''b', (x));\n  writeln\nend.\n"},
        {"var x; begin x := 1 end. x", "(not laid out)"},  // text after the period
        {"var x; begin x := 1 ? end.", "(not laid out)"},  // a stray character would be lost
    };
    for (const Case& c : cases) {
        const std::string once = layout(c.source);
        EXPECT_EQ(once, c.expected) << c.source;
        if (once != "(not laid out)") {
            EXPECT_EQ(layout(once), once) << c.source;  // idempotent
        }
    }
}

}  // namespace
