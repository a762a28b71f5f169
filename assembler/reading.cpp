// Reading: the source and its includes into statements, one line at a time.
#include "assembler/internal.h"

#include <algorithm>
#include <filesystem>

#include "common/textfile.h"

namespace assembler::internal {

// Turns source text into the statement list that the passes walk. readfile cuts a file into lines,
// lexes and parses each, and on INCLUDE looks the name up with findinclude and calls itself, so
// the included statements land in stmts_ where the directive stood. Each statement carries an
// index into files_ and a line number, and a line that fails is kept with its error text for later
// reporting. sawend_ is shared by all nesting levels, so an END stops the reading everywhere.
std::string Assembler::findinclude(const std::string& name, int fromfile) const {
    namespace fs = std::filesystem;
    std::vector<fs::path> dirs;
    if (fs::path(name).is_absolute()) return name;
    // The including file's own directory comes before the configured ones, which are tried in
    // order; the first regular file wins. An absolute name has already been returned unchecked.
    dirs.push_back(fs::path(files_[static_cast<std::size_t>(fromfile)]).parent_path());
    for (const auto& d : options_.includedirs) dirs.emplace_back(d);
    for (const auto& d : dirs) {
        // A bare source name has an empty parent path, and the include name is then tried relative
        // to the current directory.
        const fs::path p = d.empty() ? fs::path(name) : d / name;
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return {};
}

void Assembler::readfile(const std::string& path, const std::string& text, int depth) {
    const int file = static_cast<int>(files_.size());
    files_.push_back(path);
    std::size_t start = 0;
    int lineno = 0;
    std::vector<Token> pending;  // a data line ending in ',' continues
    int pendingline = 0;
    // With no mark, find gives npos and min picks the text size.
    const std::size_t eof = std::min(text.size(), text.find('\x1a'));  // DOS end-of-file mark
    while (start < eof && !sawend_) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos || nl > eof) nl = eof;
        std::string_view line(text.data() + start, nl - start);
        start = nl + 1;
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Stmt s;
        s.file = file;
        // A continued data list is reported at the line where it began.
        s.line = pending.empty() ? lineno : pendingline;
        try {
            std::vector<Token> tokens = lex(line);
            if (!pending.empty()) {
                // A position is a column in the token's own line, so it means nothing once the
                // lines are joined.
                for (auto& t : tokens) t.pos = std::string::npos;
                tokens.insert(tokens.begin(), pending.begin(), pending.end());
                pending.clear();
            }
            if (tokens.empty()) continue;
            // Looking at two tokens covers both `dw 1,` and `x dw 1,`.
            const bool isdata = std::any_of(tokens.begin(), tokens.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(tokens.size())),
                                            [](const Token& t) {
                                                return t.kind == Token::Kind::ident &&
                                                       (t.text == "DB" || t.text == "DW" || t.text == "DD");
                                            });
            if (isdata && tokens.back().kind == Token::Kind::punct && tokens.back().text == "," &&
                start < eof) {
                pending = std::move(tokens);
                pendingline = s.line;
                continue;
            }
            parseline(tokens, s);
            if (s.op == "INCLUDE" || s.op == "INCLUDELIB") {
                // The argument is the rest of the line as written.
                const Token& t = tokens[s.label.empty() ? 0 : 2];
                std::string_view rest = line.substr(std::min(line.size(), t.pos + s.op.size()));
                const auto semi = rest.find(';');
                if (semi != std::string_view::npos) rest = rest.substr(0, semi);
                while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
                while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
                if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front())
                    rest = rest.substr(1, rest.size() - 2);
                if (rest.empty()) fail("file name expected after " + upper(s.op));
                s.raw = std::string(rest);
            }
        } catch (const LineError& e) {
            // Without its op the line can no longer act as INCLUDE or END below, but its label is
            // kept for the passes to define.
            s.op.clear();
            s.error = e.message;
            pending.clear();
        }
        if (s.op == "INCLUDE") {
            const std::string found = findinclude(s.raw, file);
            // The depth limit also ends a file that includes itself.
            if (depth + 1 >= maxincludedepth) {
                s.error = "include files nested too deeply";
            } else if (found.empty()) {
                s.error = "cannot open include file '" + s.raw + "'";
            } else if (auto body = common::readfile(found)) {
                readfile(found, *body, depth + 1);
                continue;
            } else {
                s.error = "cannot read include file '" + s.raw + "'";
            }
            s.op.clear();
        }
        if (s.op == "END") sawend_ = true;
        stmts_.push_back(std::move(s));
    }
    if (!pending.empty()) {
        Stmt s;
        s.file = file;
        s.line = pendingline;
        s.error = "data list ends with ','";
        stmts_.push_back(std::move(s));
    }
    if (depth == 0 && !sawend_) {
        Stmt s;
        s.file = file;
        s.line = std::max(lineno, 1);
        s.error = "missing end directive";
        stmts_.push_back(std::move(s));
    }
}

}  // namespace assembler::internal
