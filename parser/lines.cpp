// Source lines for the code listing. The token file tells lines only by its
// line marks, and the scanner writes a line's mark before the token that
// touches the line end; so a token right after a mark is put back on the
// line before when that line's text ends with it. The listing then shows
// each source line followed by the instructions compiled from it.
#include "common/text.h"
#include "pcode/listing.h"
#include "parser/state.h"
#include "scanner/scanner.h"
#include "scanner/tokenfile.h"

namespace parser::internal {
namespace {

using namespace scanner;

// The listing's head: the lines before source line 1.
constexpr std::size_t headlines = scanner::tokenfile::leadlines - 1;

bool isalnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isdigit(char c) { return c >= '0' && c <= '9'; }

// The word the line ends with: its trailing letters and digits, without
// digits in front, which would have been a number of their own.
std::string_view lastword(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0 && isalnum(text[start - 1])) --start;
    while (start < text.size() && isdigit(text[start])) ++start;
    return text.substr(start);
}

}  // namespace

// Line `line` of the source as the listing holds it, without its number and
// line end; empty beyond the listing.
std::string_view Parser::sourceline(int line) const {
    const std::size_t at = static_cast<std::size_t>(line) - 1 + headlines;
    if (line < 1 || at >= linestarts.size()) return {};
    std::string_view text = source.substr(linestarts[at]);
    return scanner::tokenfile::linetext(text.substr(0, text.find('\n')));
}

// Whether `text`, a source line, ends with the current token, written
// directly before its line end.
bool Parser::glued(std::string_view text) const {
    switch (sym) {
    case tk_ident: return !id.empty() && lastword(text).starts_with(id);
    case tk_number: return !text.empty() && isdigit(text.back()) && lastword(text).empty();
    case tk_string: return text.ends_with('\'');
    default: break;
    }
    for (int i = 1; i < reservedcount; ++i)
        if (wsym[static_cast<std::size_t>(i)] == sym) return lastword(text) == word[static_cast<std::size_t>(i)];
    // A ")" after "*" closes a comment, and no token follows a comment directly.
    if (sym == tk_rparen && text.ends_with("*)")) return false;
    for (const Symbol& s : symbols)
        if (s.code == sym) return text.ends_with(s.text);
    return false;
}

// After getsym has read a token: the line of the one before it, and its own.
void Parser::tokenread(bool aftermark) {
    lastline = tokenline;
    tokenline = marks + 1;
    if (aftermark && glued(sourceline(marks))) tokenline = marks;
}

std::string Parser::writelisting() const {
    std::string text;
    // The listing's header lines as they are.
    for (std::size_t i = 0; i < headlines && i < linestarts.size(); ++i) {
        const std::size_t end = source.find('\n', linestarts[i]);
        text.append(source.substr(linestarts[i], end == std::string_view::npos ? end : end + 1 - linestarts[i]));
    }
    std::size_t next = 0;  // the next instruction to list
    auto instructions = [&](int upto) {
        for (; next < code.size() && (upto < 0 || lines[next] <= upto); ++next) {
            const pcode::Instruction& ins = code[next];
            std::string note = names[next];
            if (ins.op == pcode::ASC && ins.arg >= 32 && ins.arg < 127) note = std::string("'") + static_cast<char>(ins.arg) + "'";
            text += pcode::listingline(static_cast<int>(next), ins, note);
        }
    };
    for (std::size_t i = headlines; i < linestarts.size(); ++i) {
        const std::size_t end = source.find('\n', linestarts[i]);
        text.append(source.substr(linestarts[i], end == std::string_view::npos ? end : end - linestarts[i]));
        text += '\n';
        instructions(static_cast<int>(i - headlines) + 1);
    }
    instructions(-1);

    for (const BlockNames& b : blocks) {
        text += '\n';
        text.append(pcode::listingblocks).append(b.owner).append(common::format(", level %d, entry %03d\n", b.level, b.entry));
        if (b.entries.empty()) text += "    (no names)\n";
        for (const SymbolEntry& e : b.entries) {
            const std::string row = e.kind == obj_const ? common::format("constant   %d", e.sizeval)
                                    : e.kind == obj_var ? common::format("variable   level %d  address %d", e.level, e.addr)
                                                        : common::format("procedure  level %d  entry %03d", e.level, e.addr);
            std::string name = e.name;
            if (name.size() < 10) name.resize(10, ' ');
            text.append("    ").append(name).append("  ").append(row).append("\n");
        }
    }
    return text;
}

}  // namespace parser::internal
