/*
 * Rebuilds a program's text from its parse. The walk over blocks, procedures and statements
 * decides where lines begin and how far they are indented, but only notes it as pending; put,
 * which copies one token from the source, carries it out. Before each token, put hands the gap
 * since the last printed item to comments, so what the parse leaves out is carried over. Tokens
 * must be printed strictly in order, each once. Any mismatch between the walk and the token
 * sequence sets a flag that makes run return nothing, so a half-printed program never gets out.
 */
#include "langserver/format.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace langserver {
namespace {

using parser::Construct;
using parser::Node;
using namespace scanner;

constexpr int step = 2;  // columns of one indentation step

int newlines(std::string_view text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class Printer {
public:
    // Turns the nodes' parent links into lists of children, in rising node number, which the walk
    // takes as source order. It also marks the signs that begin an expression, for space to tell
    // them from the operators between two terms.
    explicit Printer(const Document& doc) : doc_(doc), text_(doc.text()), nodes_(doc.analysis().nodes) {
        children_.resize(nodes_.size());
        sign_.assign(static_cast<std::size_t>(doc.tokencount()), false);
        for (std::size_t n = 0; n < nodes_.size(); ++n) {
            const Node& node = nodes_[n];
            if (node.parent >= 0) children_[static_cast<std::size_t>(node.parent)].push_back(static_cast<int>(n));
            // An empty node has its last token before its first, so the token at first is not its
            // own and must not be marked.
            if (node.kind == Construct::expression && !empty(static_cast<int>(n)) &&
                (doc.code(node.first) == tk_plus || doc.code(node.first) == tk_minus))
                sign_[static_cast<std::size_t>(node.first)] = true;
        }
    }

    std::optional<std::string> run() {
        if (nodes_.empty() || nodes_[0].kind != Construct::block) return std::nullopt;
        block(0, 0, 0);
        // The final "." has to be the very last token: with a block ending at token 9, it is token
        // 10 of 11. Text after it leads to no layout rather than to lost tokens.
        const int period = nodes_[0].last + 1;
        if (period != doc_.tokencount() - 1 || doc_.code(period) != tk_period) return std::nullopt;
        put(period);
        if (broken_) return std::nullopt;
        comments(text_.size(), true);
        out_ += '\n';
        return out_;
    }

private:
    const Document& doc_;
    const std::string& text_;
    const std::vector<Node>& nodes_;
    std::vector<std::vector<int>> children_;
    std::vector<bool> sign_;  // a "+" or "-" that begins an expression

    std::string out_;
    int next_ = 0;                // the next token to print
    std::size_t itemend_ = 0;     // the end of the last token or comment printed, in the text
    bool linestart_ = true;       // nothing printed yet on the current line
    int indent_ = 0;              // the current line's indentation
    bool pendingline_ = false;    // the next token begins a line
    int pendingindent_ = 0;
    bool pendingblank_ = false;   // with a blank line before it
    bool aftercomment_ = false;   // the last thing on the line is a comment
    bool broken_ = false;         // the tokens did not come in order
    int headingcomments_ = -1;    // the column of comments on lines of their own right after a procedure heading

    const Node& node(int n) const { return nodes_[static_cast<std::size_t>(n)]; }
    bool empty(int n) const { return node(n).last < node(n).first; }

    // Takes effect only at the next token or at a comment on its own line; of several calls before
    // that, the last indentation counts.
    void line(int indent) {
        pendingline_ = true;
        pendingindent_ = indent;
    }
    void blank() { pendingblank_ = true; }

    void startline() {
        // At the very start of the output neither a line break nor a blank line is written, so a
        // program that begins with a procedure does not begin with an empty line.
        if (!out_.empty()) {
            out_ += '\n';
            if (pendingblank_) out_ += '\n';
        }
        out_.append(static_cast<std::size_t>(pendingindent_), ' ');
        indent_ = pendingindent_;
        pendingline_ = pendingblank_ = false;
        linestart_ = true;
        aftercomment_ = false;
    }

    // The comments between the last item printed and `upto`: one on the
    // line of the item before it stays on that line; any other goes on a
    // line of its own, and what follows it begins a new line.
    void comments(std::size_t upto, bool last) {
        std::size_t at = itemend_;
        while (at < upto) {
            const std::size_t open = text_.find("(*", at);
            if (open == std::string::npos || open >= upto) break;
            std::size_t close = text_.find("*)", open + 2);
            // The search starts behind the "(*", so "(*)" does not close itself. A comment without
            // an end reaches up to the limit.
            close = close == std::string::npos ? upto : std::min(upto, close + 2);
            const std::string_view before = std::string_view(text_).substr(itemend_, open - itemend_);
            const std::string_view comment = std::string_view(text_).substr(open, close - open);
            if (out_.empty() || newlines(before) > 0) {
                if (newlines(before) > 1) blank();
                // The walk wanted the next token on the current line, but a comment on a line of
                // its own splits that line; what follows keeps the line's indentation.
                if (!pendingline_) line(indent_);
                // Kept because the comment may be moved to the column for comments after a
                // heading, while the token behind it still belongs at its own.
                const int tokenindent = pendingindent_;
                if (headingcomments_ >= 0) pendingindent_ = headingcomments_;
                startline();
                out_ += comment;
                line(tokenindent);
            } else {
                // Two spaces set off a comment that ends its line, one space a comment with more
                // tokens behind it.
                out_ += (pendingline_ || last) ? "  " : " ";
                out_ += comment;
            }
            linestart_ = false;
            aftercomment_ = true;
            // Moving the end along lets the next comment's line breaks be counted from this
            // comment, not from the token before both.
            itemend_ = close;
            at = close;
        }
    }

    bool space(int prev, int t) const {
        const TokenCode p = doc_.code(prev), c = doc_.code(t);
        if (c == tk_comma || c == tk_semicolon || c == tk_rparen || c == tk_period) return false;
        // In "x := -1" the sign begins the expression, so nothing comes between it and the "1"; in
        // "a - 1" the expression begins at "a" and the spaces stay.
        if (p == tk_lparen || sign_[static_cast<std::size_t>(prev)]) return false;
        if (c == tk_lparen && (p == tk_write || p == tk_read)) return false;
        return true;
    }

    void put(int t) {
        // The flag stays set and the token is skipped; the walk still runs to its end, and run
        // then drops the output.
        if (t != next_ || t >= doc_.tokencount()) {
            broken_ = true;
            return;
        }
        const Place p = doc_.place(t);
        // Comments come first, as one on its own line can force the line break that is looked at
        // next.
        comments(p.offset, false);
        headingcomments_ = -1;
        // However many empty lines stood here, one is kept, and only before a token that begins a
        // line.
        if (pendingline_ && newlines(std::string_view(text_).substr(itemend_, p.offset - itemend_)) > 1) blank();
        if (pendingline_) startline();
        pendingblank_ = false;
        // The first token always finds linestart_ set, so space is never asked about a token
        // before it.
        if (!linestart_ && (aftercomment_ || space(t - 1, t))) out_ += ' ';
        out_.append(text_, p.offset, p.length);
        linestart_ = aftercomment_ = false;
        itemend_ = p.offset + p.length;
        ++next_;
    }

    void tokens(int n) {
        for (int t = node(n).first; t <= node(n).last; ++t) put(t);
    }

    // The main block has both columns at 0. A procedure at column 0 gets its declarations at 2 and
    // its statements at 0; one nested in it stands at 2, with 4 and 2.
    void block(int n, int declindent, int stmtindent) {
        bool procedures = false;
        for (int k : children_[static_cast<std::size_t>(n)]) {
            switch (node(k).kind) {
            case Construct::constpart:
            case Construct::varpart:
                line(declindent);
                tokens(k);
                break;
            case Construct::procedure:
                procedures = true;
                blank();
                line(declindent);
                procedure(k, declindent);
                break;
            default:
                if (empty(k)) break;
                if (procedures) blank();
                line(stmtindent);
                statement(k, stmtindent);
            }
        }
    }

    // "procedure" name ";" block ";"
    void procedure(int n, int indent) {
        const int first = node(n).first;
        for (int t = first; t < first + 3; ++t) put(t);
        headingcomments_ = indent + step;  // they belong to the procedure's declarations
        for (int k : children_[static_cast<std::size_t>(n)])
            if (node(k).kind == Construct::block) block(k, indent + step, indent);
        put(node(n).last);
    }

    void statement(int n, int indent) {
        const Node& s = node(n);
        const auto& kids = children_[static_cast<std::size_t>(n)];
        switch (s.kind) {
        case Construct::compound: {
            put(s.first);
            for (int k : kids) {
                if (!empty(k)) {
                    line(indent + step);
                    statement(k, indent + step);
                }
                // The separators belong to no child, so they are taken from the next token to
                // print. This also keeps the ";" after an empty statement, which prints nothing
                // itself.
                if (doc_.code(next_) == tk_semicolon) put(next_);
            }
            line(indent);
            put(s.last);
            break;
        }
        case Construct::ifstatement:
        case Construct::whilestatement: {
            if (kids.size() < 2) {
                broken_ = true;
                return;
            }
            put(s.first);
            tokens(kids[0]);
            // The condition is printed and the body not yet begun, so the next token can only be
            // the keyword between them.
            put(next_);  // "then" or "do"
            body(kids[1], indent, false);
            if (kids.size() > 2) {
                line(indent);
                put(next_);  // "else"
                body(kids[2], indent, true);
            }
            break;
        }
        default: tokens(n);
        }
    }

    // The statement after "then", "do" or "else".
    void body(int n, int indent, bool afterelse) {
        // With an empty body, as in "then ;", no line may be made pending, or the token after it
        // would be pushed onto a new one.
        if (empty(n)) return;
        switch (node(n).kind) {
        case Construct::compound:
            line(indent);
            statement(n, indent);
            break;
        case Construct::ifstatement:
            if (afterelse) {
                statement(n, indent);  // "else if" reads as one
                break;
            }
            [[fallthrough]];
        case Construct::whilestatement:
            line(indent + step);
            statement(n, indent + step);
            break;
        default: statement(n, indent);
        }
    }
};

}  // namespace

std::optional<std::string> format(const Document& doc) {
    if (!doc.clean()) return std::nullopt;
    return Printer(doc).run();
}

}  // namespace langserver
