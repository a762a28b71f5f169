// The two files between quarnlex and quarnsyn, written and read here so that
// both sides follow one description of them.
//
// Token file NAME.tok: one line per token, its code as "%2d", two blanks and,
// for an identifier, number or string, its text ("%d" for a number; a string
// as it stands, to the line end). Every line feed of the source also leaves a
// line "-1" (tk_eol) where it falls between the tokens.
//
// Listing NAME.lst: "Source file: NAME", an empty line, then each source line
// as "%3d  " and its text. The line mark for a line feed comes after the
// numbered line it ends, so the listing's first three lines (the two of the
// head and line 1) precede the first mark.
//
// The reader reads both as C's formatted input ("%d", "%s", a line read)
// reads them, so any file that reader accepts reads the same here.
#pragma once
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/tokens.h"

namespace scanner::tokenfile {

// ---------------------------------------------------------------- writing
// `Out` has put(char) and write(std::string_view).

// "%Nd": right-aligned in `width` columns, wider when needed.
template <class Out>
void putnumber(Out& out, long long value, int width) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    for (auto len = res.ptr - buf; len < width; ++len) out.put(' ');
    out.write(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// The start of the listing line `line`, before its text.
template <class Out>
void linestart(Out& listing, long long line) {
    putnumber(listing, line, 3);
    listing.write("  ");
}

// The listing's head and the start of its line 1.
template <class Out>
void listinghead(Out& listing, std::string_view sourcename) {
    listing.write("Source file: ");
    listing.write(sourcename);
    listing.write("\n\n");
    linestart(listing, 1);
}

// The token file's mark of a source line feed.
template <class Out>
void linemark(Out& token) {
    token.write("-1\n");
}

// One token's line; `text` is used for identifiers and strings, `num` for numbers.
template <class Out>
void tokenline(Out& token, TokenCode sym, std::string_view text, std::int32_t num) {
    putnumber(token, sym, 2);
    token.write("  ");
    if (sym == tk_ident || sym == tk_string) token.write(text);
    else if (sym == tk_number) putnumber(token, num, 0);
    token.put('\n');
}

// ---------------------------------------------------------------- reading

// Listing lines before the first line mark: the head's two and line 1.
inline constexpr int leadlines = 3;

// A numbered listing line's source text: `line` (without its line end) with
// the number and the two blanks after it taken off.
std::string_view linetext(std::string_view line);

class TokenReader {
public:
    explicit TokenReader(std::string_view text) : text_(text) {}

    // "%d": white space skipped, an optional sign, digits. False when no
    // digit follows; the value saturates rather than overflowing.
    bool number(std::int32_t& out);
    // "%s": one white-space-delimited word, of which only the first `keep`
    // characters are kept; the rest is read and dropped. At the end of the
    // file nothing is read and `out` stays as it was.
    void word(std::string& out, std::size_t keep);
    // A string's text: the two separating characters (fewer when a line
    // feed comes first), then the rest of the line, whole, without its line feed.
    void string(std::string& out);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

class ListingReader {
public:
    explicit ListingReader(std::string_view text) : text_(text) {}

    // Appends one piece of the next line to `out`: up to and with its line
    // feed, at most `most` characters. False when nothing is left.
    bool piece(std::string& out, std::size_t most);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace scanner::tokenfile
