// Compile-time messages placed in the source. The scanner and the parser
// report as their files demand, one line without a place; this scans and
// parses a source in memory with the same code, learns which byte each
// message is about, and shows it as editors read it and learners need it:
// FILE:LINE:COLUMN: text, the source line, a caret under the column. The
// driver, the page and an editor's server all place messages through here.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace scanner {
struct Scanned;
}
namespace parser {
struct Parsed;
}

namespace diagnostics {

// A place in the source: line and column counted from 1, the column in bytes.
struct Place {
    long long line = 0;
    long long column = 0;
};

// One message of the scanner or the parser.
struct Diagnostic {
    std::string text;           // the stage's own line, without its line end
    bool located = false;       // whether `at` holds its place
    std::size_t offset = 0;     // the byte it is about (the source's size: its end)
    Place at;
    std::string note;           // more about it, or empty
    bool notelocated = false;   // whether the note has a place of its own
    std::size_t noteoffset = 0;
    Place noteat;
};

// Every message that the scanner and then the parser write for `source`, in
// their order: the scanner's lexical messages and its failure, or after a
// complete scan the parser's failure. Empty for a program without errors.
std::vector<Diagnostic> locate(std::string_view source);
// The same from a scan and parse of `source` the caller made already (the
// parse is looked at only after a complete scan).
std::vector<Diagnostic> locate(std::string_view source, const scanner::Scanned& scanned, const parser::Parsed& parsed);

// The offset a message at `offset` points at: the end of a complete last
// line stands for the end of the source.
std::size_t pointed(std::string_view source, std::size_t offset);

// The place of byte `offset` of `source`. The end of a source whose last
// line is complete counts as the end of that line, not as a line of its own.
Place placeof(std::string_view source, std::size_t offset);

// The message as the user reads it: "FILE:LINE:COLUMN: text", then the
// source line and a caret line, and the note likewise; an unlocated message
// is its text alone.
std::string format(const Diagnostic& d, std::string_view source, std::string_view filename);

// Places the messages a stage wrote for one source: every line of its
// standard error that is the next message `locate` expects is given in its
// placed form; any other line (a file that cannot be opened) stays as it is.
class Placer {
public:
    Placer(std::string source, std::string filename);
    std::string place(std::string_view stagemessages);

private:
    std::string source_;
    std::string filename_;
    std::vector<Diagnostic> expected_;
    std::size_t next_ = 0;  // the first message not yet met
};

}  // namespace diagnostics
