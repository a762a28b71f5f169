// The scanner: one pass over the source with one character of look-ahead.
// Every character read is echoed into the listing with line numbers, every
// line feed also leaves a line mark in the token file, and each token is
// written once it is complete. The source is read whole and both outputs go
// through large buffers, so scanning stays linear and cheap per byte.
#include "scanner/scanner.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "common/basename.h"
#include "common/failure.h"
#include "common/outfile.h"
#include "common/text.h"
#include "common/textfile.h"
#include "scanner/tokenfile.h"

namespace scanner {
namespace {

using common::Failure;

constexpr int endoffile = -1;  // `ch` at the end of the source; bytes are 0 to 255

// Character classes on bytes; 128 to 255 belong to none, whatever the locale.
constexpr bool iswhite(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool islower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool isletter(int c) { return islower(c) || (c >= 'A' && c <= 'Z'); }
constexpr bool isdigit(int c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- output

// An output file written through a large buffer; without a FILE it keeps
// everything in memory (for scantext). A failed write is remembered and
// reported when the file is closed, never passed over.
class Output {
public:
    Output() = default;
    explicit Output(common::OutputFile& file) : file_(&file) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { close(); }

    void put(char c) {
        if (used_ == buf_.size()) makeroom(1);
        buf_[used_++] = c;
    }
    void write(std::string_view s) {
        if (buf_.size() - used_ < s.size()) makeroom(s.size());
        s.copy(buf_.data() + used_, s.size());
        used_ += s.size();
    }
    // Writes out the rest and closes the file; false when any write failed.
    bool close() {
        if (!file_) return !failed_;
        flush();
        if (!file_->commit()) failed_ = true;
        file_ = nullptr;
        return !failed_;
    }
    // Everything written, for an output held in memory.
    std::string text() {
        buf_.resize(used_);
        return std::move(buf_);
    }

private:
    static constexpr std::size_t chunk = 1 << 16;
    // A file's buffer is emptied into the file; one in memory grows.
    void makeroom(std::size_t need) {
        if (file_) flush();
        if (buf_.size() - used_ < need) buf_.resize(std::max({chunk, 2 * buf_.size(), used_ + need}));
    }
    void flush() {
        if (!file_ || used_ == 0) return;
        if (!file_->write(std::string_view(buf_.data(), used_))) failed_ = true;
        used_ = 0;
    }
    common::OutputFile* file_ = nullptr;  // none: the output is held in memory
    std::string buf_;       // capacity in use as the buffer
    std::size_t used_ = 0;  // bytes of buf_ holding output
    bool failed_ = false;
};

// ---------------------------------------------------------------- scanner

class Lexer {
public:
    // With `where`, the places of tokens, messages and failure go there.
    Lexer(std::string_view text, Output& lst, Output& tok, std::ostream& diag, Scanned* where = nullptr)
        : source(text), listing(lst), token(tok), err(diag), places(where) {}

    void limitmessages(std::size_t most) { messagelimit = most; }

    // Writes the listing header, then every token until the end of the source.
    void run(std::string_view sourcename) {
        tokenfile::listinghead(listing, sourcename);
        initsym();
        while (getsym()) {
            if (places) places->places.push_back({tokenstart, here() - tokenstart});
            tokenfile::tokenline(token, sym, sym == tk_ident ? std::string_view(id) : str, num);
        }
    }

private:
    std::string_view source;  // the whole source text
    std::size_t pos = 0;      // next byte of `source` to read
    Output& listing;
    Output& token;
    std::ostream& err;        // lexical messages
    int ch = ' ';             // look-ahead: a byte 0 to 255, or endoffile
    bool eofflag = false;     // a read met the end; never cleared
    long long lineno = 1;     // source line being read (wide: sources may be huge)
    TokenCode sym = tk_null;  // code of the token just scanned
    std::string id;           // identifier just scanned, at most maxident characters
    std::int32_t num = 0;     // value of the number just scanned
    std::string str;          // text of the literal just scanned, any length
    std::array<TokenCode, 256> ssym{};  // token of each single character, as the design names it
    Scanned* places;            // where places are kept, if anywhere
    std::size_t messagelimit = static_cast<std::size_t>(-1);  // lexical messages kept at most
    std::size_t messages = 0;                                 // lexical messages kept so far
    std::size_t tokenstart = 0;  // offset of the token being scanned

    // Offset of the look-ahead `ch` (the end of the source once it is read).
    std::size_t here() const { return ch == endoffile ? pos : pos - 1; }

    [[noreturn]] void fail(std::string message, std::size_t at, std::size_t length) {
        if (places) places->failureplace = {at, length};
        throw Failure(std::move(message));
    }

    void initsym() {
        ssym.fill(tk_null);
        for (const Symbol& s : symbols)
            if (s.text.size() == 1) ssym[static_cast<unsigned char>(s.text[0])] = s.code;
    }

    // Next source byte, echoed to the listing; a line feed also starts the
    // next numbered line and leaves a line mark in the token file.
    int readchar() {
        if (pos >= source.size()) {
            eofflag = true;
            return endoffile;
        }
        const char c = source[pos++];
        listing.put(c);
        if (c == '\n') {
            ++lineno;
            tokenfile::linestart(listing, lineno);
            tokenfile::linemark(token);
        }
        return static_cast<unsigned char>(c);
    }

    void advance() { ch = readchar(); }

    // Scans the next token into sym (and id, num or str): 1 when there is
    // one, 0 at the end of the source.
    int getsym() {
        for (;;) {
            if (eofflag) return 0;
            while (iswhite(ch)) advance();
            tokenstart = here();
            if (islower(ch)) {
                id.clear();
                do {
                    if (id.size() < maxident) id.push_back(static_cast<char>(ch));
                    advance();
                } while (isletter(ch) || isdigit(ch));
                findresw();
                return 1;
            }
            if (isdigit(ch)) {
                number();
                return 1;
            }
            switch (ch) {
            case ':': return pair(tk_assign, tk_colon);
            case '<': return pair(tk_leq, tk_lss);
            case '>': return pair(tk_geq, tk_gtr);
            case '\'': literal(); return 1;
            case '(':
                advance();
                if (ch != '*') {
                    sym = tk_lparen;
                    return 1;
                }
                comment();
                continue;
            case endoffile: return 0;
            default: break;
            }
            sym = ssym[ch];
            if (sym != tk_null) {
                advance();
                return 1;
            }
            // The offending byte is dropped. A printable one is shown as it
            // is; any other as \xHH, so that no byte of the source reaches
            // the terminal as a control sequence or half a letter.
            std::string msg = "Wrong character: '";
            msg += common::printable(std::string(1, static_cast<char>(ch)));
            msg += "' found in source.\n";
            if (messages < messagelimit) {
                err << msg;
                if (places) places->messageplaces.push_back({tokenstart, 1});
                ++messages;
            }
            advance();
        }
    }

    // A digit sequence. A number above maxnumber ends the scan: going on with
    // some other value would compile a program the user did not write.
    void number() {
        num = 0;
        sym = tk_number;
        do {
            const int d = ch - '0';
            if (num > maxnumber / 10 || (num == maxnumber / 10 && d > maxnumber % 10))
                fail("Wrong number in input file\n", tokenstart, here() + 1 - tokenstart);
            num = num * 10 + d;
            advance();
        } while (isdigit(ch));
    }

    // A character that may be followed by "=" to form a second token.
    int pair(TokenCode witheql, TokenCode alone) {
        advance();
        if (ch == '=') {
            sym = witheql;
            advance();
        } else {
            sym = alone;
        }
        return 1;
    }

    // 'text' with '' standing for one quote. The token file has no way to
    // carry a line feed, so a literal must close on its own line.
    void literal() {
        str.clear();
        const long long line = lineno;
        advance();
        sym = tk_string;
        for (;;) {
            if (ch == '\'') {
                advance();
                if (ch != '\'') break;
            }
            if (ch == '\n')
                fail("String literal not closed before the end of line " + std::to_string(line) + "\n", tokenstart, 1);
            str.push_back(static_cast<char>(ch));
            advance();
            if (eofflag) error(tokenstart, 1);
        }
    }

    // (* ... *), entered with the "*" of the opening pair in ch; that "*"
    // cannot close the comment, so "(*)" does not end it.
    void comment() {
        const std::size_t opening = here() - 1;  // the "(" before the "*"
        advance();
        do {
            while (ch != '*') {
                if (eofflag) error(opening, 2);
                advance();
            }
            advance();
        } while (ch != ')');
        advance();
        if (eofflag) error(here(), 0);
    }

    // Binary search of entries 1 to 15 of word; sets sym.
    void findresw() {
        int lo = 1, hi = reservedcount - 1, mid = 0;
        do {
            mid = (lo + hi) / 2;
            const int order = std::string_view(id).compare(word[mid]);  // one comparison, two tests
            if (order <= 0) hi = mid - 1;
            if (order >= 0) lo = mid + 1;
        } while (lo <= hi);
        sym = lo - 1 > hi ? wsym[mid] : tk_ident;
    }

    // The end of the source where more must follow; `at` is what it cut off.
    [[noreturn]] void error(std::size_t at, std::size_t length) { fail("Premature end of file\n", at, length); }
};

}  // namespace

Scanned scantext(std::string_view source, std::string_view sourcename, std::size_t messagelimit) {
    Scanned result;
    Output listing, token;
    std::ostringstream messages;
    try {
        Lexer lexer(source, listing, token, messages, &result);
        lexer.limitmessages(messagelimit);
        lexer.run(sourcename);
    } catch (const Failure& f) {
        result.failure = f.message;
    }
    result.listing = listing.text();
    result.tokens = token.text();
    result.messages = messages.str();
    return result;
}

int quarnlex(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    out << "PL/0-Compiler: Scanner\n";
    if (args.size() < 2)
        throw Failure("Usage: " + (args.empty() ? std::string("quarnlex") : common::printable(args[0])) + " source\n");
    const std::string base = common::stagebase(args[1]);
    const std::string sourcename = base + ".pl0";
    const std::string listingname = base + ".lst";
    const std::string tokenname = base + ".tok";

    const auto text = common::readfile(sourcename);
    if (!text) throw Failure("Cannot open source file " + common::printable(sourcename) + "\n");
    // A failed scan leaves both files as far as they were written: the
    // listing shows where it stopped.
    common::OutputFile lst(listingname);
    if (!lst.opened()) throw Failure("Cannot open listing file " + common::printable(listingname) + "\n");
    Output listing(lst);
    common::OutputFile tok(tokenname);
    if (!tok.opened()) throw Failure("Cannot open token file " + common::printable(tokenname) + "\n");
    Output token(tok);

    Lexer(*text, listing, token, err).run(sourcename);

    if (!listing.close()) throw Failure("Cannot write listing file " + common::printable(listingname) + "\n");
    if (!token.close()) throw Failure("Cannot write token file " + common::printable(tokenname) + "\n");
    return 0;
}

}  // namespace scanner
