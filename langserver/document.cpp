/*
 * Scans and parses a text once in the constructor and keeps the results in arrays indexed by token
 * or declaration number, so the const queries below answer without parsing again. Byte offsets
 * enter through tokenafter and tokenat, a binary search over the token places, and the token
 * numbers they give lead on to declarations, scopes and writes. Scope questions rest on sees and
 * within, which compare token numbers with the range of a block's node. The constructor's order
 * matters: messages are placed while the scan still holds its places, and the per-token arrays are
 * filled after those places have moved into places_.
 */
#include "langserver/document.h"

#include <algorithm>


namespace langserver {
namespace {

using namespace scanner;

// The number of a parser message "Error N: ...", 0 for any other.
int errornumber(std::string_view message) {
    if (!message.starts_with("Error ")) return 0;
    int n = 0;
    // Digits are taken while n is below 1000, so a long run cannot overflow: "Error 26: x" gives
    // 26, "Error 123456" stops at 1234.
    for (std::size_t i = 6; i < message.size() && message[i] >= '0' && message[i] <= '9' && n < 1000; ++i)
        n = n * 10 + (message[i] - '0');
    return n;
}

// The scanner's message for a wrong character, shown whole where the
// scanner reports each of its bytes.
std::string wrongcharacter(std::string_view character) {
    return "Wrong character: '" + std::string(character) + "' found in source.";
}

}  // namespace

std::string_view significant(std::string_view name) { return name.substr(0, maxident); }

// Decides by the first character, then by the whole spelling. The size test keeps a name longer
// than maxident an identifier even when its significant part equals a reserved word.
TokenCode classify(std::string_view s) {
    if (s.empty()) return tk_null;
    const char c = s[0];
    if (c >= 'a' && c <= 'z') {
        const std::string_view name = significant(s);
        for (int i = 1; i < reservedcount; ++i)
            if (word[static_cast<std::size_t>(i)] == name && name.size() == s.size()) return wsym[static_cast<std::size_t>(i)];
        return tk_ident;
    }
    if (c >= '0' && c <= '9') return tk_number;
    if (c == '\'') return tk_string;
    for (const Symbol& sym : symbols)
        if (sym.text == s) return sym.code;
    return tk_null;
}

// text_ is declared before lines_ and so is initialised first; lines_ must read the member, since
// the parameter has already been moved from.
Document::Document(std::string text) : text_(std::move(text)), lines_(text_) {
    // Messages beyond those shown are not kept: a text of stray bytes would
    // otherwise hold dozens of bytes of message for each of its bytes.
    Scanned scanned = scantext(text_, "document.pl0", maxdiagnostics);
    parser::Parsed parsed = parser::parsetext(scanned.tokens, scanned.listing, &analysis_);
    // Stray characters leave messages but no failure, so a text can be complete and still have
    // diagnostics.
    complete_ = scanned.failure.empty() && parsed.failure.empty();
    const bool flood = scanned.messageplaces.size() >= maxdiagnostics;
    // Placed from this scan and parse, before the token places move here.
    const auto found = flood ? std::vector<diagnostics::Diagnostic>() : diagnostics::locate(text_, scanned, parsed);
    places_ = std::move(scanned.places);
    codes_.reserve(places_.size());
    // spelling and tokencount read places_, so this has to follow the move above.
    for (int t = 0; t < tokencount(); ++t) codes_.push_back(classify(spelling(t)));

    if (!flood) {
        placediagnostics(found);
    } else {
        // A flood of stray characters: the first of them and the failure,
        // without placing every one of a million messages first.
        std::size_t covered = 0;
        for (const Place& p : scanned.messageplaces) {
            // One slot stays free for the failure, which keeps the total within maxdiagnostics: at
            // most 999 characters and one failure.
            if (diagnostics_.size() + 1 >= maxdiagnostics) break;
            // A three-byte character at offset 10 sets covered to 13, so the messages for bytes 11
            // and 12 are skipped.
            if (p.offset < covered) continue;
            int units = 1;
            const std::size_t length = charlength(text_, p.offset, units);
            covered = p.offset + length;
            diagnostics_.push_back({p.offset, length, wrongcharacter(std::string_view(text_).substr(p.offset, length)), 0, {}, 0});
        }
        std::string failure = scanned.failure.empty() ? parsed.failure : scanned.failure;
        if (!failure.empty()) {
            if (failure.back() == '\n') failure.pop_back();
            // The failure stands at the end of the text with no length, unless the scan went
            // through and the parser names a token in range.
            Place at{text_.size(), 0};
            if (scanned.failure.empty() && parsed.errortoken >= 0 && parsed.errortoken < tokencount()) at = place(parsed.errortoken);
            diagnostics_.push_back({at.offset, at.length, failure, errornumber(failure), {}, 0});
        }
    }

    named_.assign(places_.size(), -1);
    written_.assign(places_.size(), false);
    const auto& decls = analysis_.declarations;
    for (std::size_t d = 0; d < decls.size(); ++d)
        if (decls[d].token >= 0 && decls[d].token < tokencount()) named_[static_cast<std::size_t>(decls[d].token)] = static_cast<int>(d);
    for (const parser::Use& u : analysis_.uses)
        if (u.token >= 0 && u.token < tokencount()) named_[static_cast<std::size_t>(u.token)] = u.declaration;
    // Declarations that are not procedures keep the -1.
    procedures_.assign(decls.size(), -1);
    for (std::size_t n = 0; n < analysis_.nodes.size(); ++n) {
        const parser::Node& node = analysis_.nodes[n];
        if (node.kind == parser::Construct::procedure && node.first + 1 < tokencount()) {
            const int d = named_[static_cast<std::size_t>(node.first + 1)];
            // The token after the node's first must be the declaring one; a name that merely
            // refers to a declaration would otherwise tie this node to the wrong one.
            if (d >= 0 && decls[static_cast<std::size_t>(d)].token == node.first + 1) procedures_[static_cast<std::size_t>(d)] = static_cast<int>(n);
        }
        if (node.kind == parser::Construct::assignment && node.first < tokencount()) written_[static_cast<std::size_t>(node.first)] = true;
        if (node.kind == parser::Construct::read) {
            // A last token before the first marks a read left open, which then reaches to the end
            // of the text.
            const int last = node.last < node.first ? tokencount() - 1 : node.last;
            for (int t = node.first; t <= last && t < tokencount(); ++t)
                if (code(t) == tk_ident) written_[static_cast<std::size_t>(t)] = true;
        }
    }
}

// The messages as the driver places them; here each also gets a length: the
// token it is about, or the whole character of a wrong one, whose bytes the
// scanner reports one by one.
void Document::placediagnostics(const std::vector<diagnostics::Diagnostic>& found) {
    std::size_t covered = 0;  // the end of the last wrong character shown
    for (const diagnostics::Diagnostic& d : found) {
        Diagnostic out;
        out.message = d.text;
        out.code = errornumber(d.text);
        out.offset = d.located ? diagnostics::pointed(text_, d.offset) : 0;
        if (d.text.starts_with("Wrong character: ") && d.located && d.offset < text_.size()) {
            if (d.offset < covered) continue;  // a later byte of the character just shown
            int units = 1;
            out.length = charlength(text_, d.offset, units);
            covered = d.offset + out.length;
            out.message = wrongcharacter(std::string_view(text_).substr(d.offset, out.length));
        } else if (d.located) {
            // The length is the token's only if one begins exactly here; otherwise it comes from
            // the characters themselves and stays 0 where neither a quote nor a digit stands.
            const int t = tokenafter(out.offset);
            if (t < tokencount() && place(t).offset == out.offset) out.length = place(t).length;
            else if (out.offset < text_.size() && text_[out.offset] == '\'') out.length = 1;  // a literal left open
            else
                while (out.offset + out.length < text_.size() && text_[out.offset + out.length] >= '0' &&
                       text_[out.offset + out.length] <= '9')
                    ++out.length;  // a number the scan stopped in
        }
        out.note = d.note;
        out.noteoffset = d.notelocated ? diagnostics::pointed(text_, d.noteoffset) : out.offset;
        diagnostics_.push_back(std::move(out));
    }
    // Stable, so messages at the same offset keep the order they were found in.
    std::stable_sort(diagnostics_.begin(), diagnostics_.end(),
                     [](const Diagnostic& a, const Diagnostic& b) { return a.offset < b.offset; });
}

// The view points into text_ and lasts no longer than the document's text; the token must be in
// range, as place does not check it.
std::string_view Document::spelling(int token) const {
    const Place p = place(token);
    return std::string_view(text_).substr(p.offset, p.length);
}

// The binary search relies on places_ being in ascending order of offset.
int Document::tokenafter(std::size_t offset) const {
    const auto it = std::lower_bound(places_.begin(), places_.end(), offset,
                                     [](const Place& p, std::size_t at) { return p.offset < at; });
    return static_cast<int>(it - places_.begin());
}

int Document::tokenat(std::size_t offset) const {
    const int after = tokenafter(offset);
    int best = -1;
    // The token beginning here, or the one before it if the cursor is inside
    // it or right behind it.
    if (after < tokencount() && place(after).offset == offset) best = after;
    if (after > 0) {
        const Place p = place(after - 1);
        // In "x:=1" offset 1 touches both x and ":=", and the name x wins; at offset 3 the number
        // wins over ":=", which is no name. At offset 4 no token begins, so the number ending
        // there is taken.
        if (offset <= p.offset + p.length && (best < 0 || code(after - 1) == tk_ident)) best = after - 1;
    }
    return best;
}

int Document::declarationof(int token) const {
    if (token < 0 || token >= tokencount()) return -1;
    return named_[static_cast<std::size_t>(token)];
}

std::vector<int> Document::occurrences(int d) const {
    std::vector<int> tokens;
    if (d < 0 || d >= static_cast<int>(analysis_.declarations.size())) return tokens;
    tokens.push_back(analysis_.declarations[static_cast<std::size_t>(d)].token);
    for (const parser::Use& u : analysis_.uses)
        if (u.declaration == d) tokens.push_back(u.token);
    return tokens;
}

// Node n must exist; a negative last token marks an open node.
bool Document::within(int t, int n) const {
    const parser::Node& node = analysis_.nodes[static_cast<std::size_t>(n)];
    if (t < node.first) return false;
    return node.last < 0 || t <= node.last;
}

std::vector<int> Document::visible(int t) const {
    std::vector<int> found;
    std::vector<std::string_view> names;
    const auto& decls = analysis_.declarations;
    // Walks from the latest declaration back, so an inner name is met before the outer one it
    // hides.
    for (int d = static_cast<int>(decls.size()) - 1; d >= 0; --d) {
        const parser::Declaration& decl = decls[static_cast<std::size_t>(d)];
        // Scope is tested before the name is recorded, or a declaration out of scope would hide
        // one that is visible.
        if (!sees(d, t)) continue;
        if (std::find(names.begin(), names.end(), decl.name) != names.end()) continue;
        names.push_back(decl.name);
        found.push_back(d);
    }
    return found;
}

// The comparison is strict, so a declaration is not yet in scope at its own token.
bool Document::sees(int d, int t) const {
    const parser::Declaration& decl = analysis_.declarations[static_cast<std::size_t>(d)];
    return decl.token < t && within(t, analysis_.blocks[static_cast<std::size_t>(decl.block)].node);
}

int Document::lookup(std::string_view name, int t) const {
    const auto& decls = analysis_.declarations;
    for (int d = static_cast<int>(decls.size()) - 1; d >= 0; --d)
        if (decls[static_cast<std::size_t>(d)].name == significant(name) && sees(d, t)) return d;
    return -1;
}

bool Document::written(int token) const {
    // Any token out of range, such as the -1 from tokenat, counts as not written.
    return token >= 0 && token < tokencount() && written_[static_cast<std::size_t>(token)];
}

std::string Document::blockname(int block) const {
    const int owner = analysis_.blocks[static_cast<std::size_t>(block)].owner;
    return owner < 0 ? std::string("main") : analysis_.declarations[static_cast<std::size_t>(owner)].name;
}

int Document::procedurenode(int d) const {
    if (d < 0 || d >= static_cast<int>(procedures_.size())) return -1;
    return procedures_[static_cast<std::size_t>(d)];
}

}  // namespace langserver
