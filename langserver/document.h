// One open document, analysed by the toolchain's own scanner and parser:
// its diagnostics, and its names with their declarations and uses, found by
// byte offset. Rebuilt whole on every change of the text.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "langserver/positions.h"
#include "parser/parser.h"
#include "scanner/scanner.h"
#include "scanner/tokens.h"

namespace langserver {

struct Diagnostic {
    std::size_t offset = 0;  // where it stands in the text, in bytes
    std::size_t length = 0;
    std::string message;     // the toolchain's message, without its line end
    int code = 0;            // the parser's error number, 0 for others
    std::string note;        // more about it (what a premature end left open), or empty
    std::size_t noteoffset = 0;  // where the note points
};

class Document {
public:
    explicit Document(std::string text);

    const std::string& text() const { return text_; }
    const LineIndex& lines() const { return lines_; }
    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
    const parser::Analysis& analysis() const { return analysis_; }
    // The program parsed whole, without a message of the scanner either.
    bool clean() const { return diagnostics_.empty(); }
    // The parser read the program to its end: what it found of names is all
    // there is (stray characters the scanner dropped aside).
    bool complete() const { return complete_; }

    // ---- tokens: counted as the token file lists them
    int tokencount() const { return static_cast<int>(places_.size()); }
    scanner::Place place(int token) const { return places_[static_cast<std::size_t>(token)]; }
    scanner::TokenCode code(int token) const { return codes_[static_cast<std::size_t>(token)]; }
    std::string_view spelling(int token) const;
    // The token the cursor at `offset` is on or directly behind, preferring
    // a name; -1 when there is none.
    int tokenat(std::size_t offset) const;
    // The first token that begins at or after `offset` (tokencount() if none).
    int tokenafter(std::size_t offset) const;

    // ---- names
    // The declaration that token names (declaring or using it), -1 if none.
    int declarationof(int token) const;
    // The declaring token and every use of declaration `d`, in order.
    std::vector<int> occurrences(int d) const;
    // The declarations visible before token `t` by the language's rules,
    // innermost first; a hidden one is left out.
    std::vector<int> visible(int t) const;
    // Whether declaration `d` is in scope at token `t` (hidden or not).
    bool sees(int d, int t) const;
    // The declaration named `name` that token `t` would find, -1 if none.
    int lookup(std::string_view name, int t) const;
    // Whether `t` lies within the tokens of node `n` (an open node reaches to the end).
    bool within(int t, int n) const;
    // A write: the target of an assignment or an item of a read.
    bool written(int token) const;
    // The name of a block: its procedure's, "main" for the main block.
    std::string blockname(int block) const;
    // The procedure node of a procedure's declaration, -1 if none.
    int procedurenode(int d) const;

private:
    void placediagnostics(const std::vector<diagnostics::Diagnostic>& found);

    std::string text_;
    LineIndex lines_;
    std::vector<scanner::Place> places_;
    std::vector<scanner::TokenCode> codes_;
    parser::Analysis analysis_;
    std::vector<Diagnostic> diagnostics_;
    std::vector<int> named_;       // for each token the declaration it names, or -1
    std::vector<bool> written_;    // for each token whether it is a write
    std::vector<int> procedures_;  // for each declaration its procedure node, or -1
    bool complete_ = false;
};

// Diagnostics beyond this many are not shown: a file of stray bytes would
// otherwise flood the editor.
inline constexpr std::size_t maxdiagnostics = 1000;

// The token code of a token's spelling, as the scanner decides it.
scanner::TokenCode classify(std::string_view spelling);

// The significant part of a name: what the scanner keeps of it.
std::string_view significant(std::string_view name);

}  // namespace langserver
