// The lexer: one line into names, numbers, strings and punctuation.
#include "assembler/internal.h"
#include "common/text.h"

#include <cctype>
#include <cstdio>

namespace assembler::internal {
namespace {

// Splits one source line into tokens in a single scan from left to right, where the first
// character of a token decides which branch reads the rest. Names are upper-cased on the way, so
// later comparisons can be exact, while strings keep their case. Numbers become values at once in
// parsenumber. A character or number that cannot be read throws through fail, so the caller gets
// the whole list or none.
bool identstart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '@' || c == '.';
}
bool identchar(char c) {
    return identstart(c) || (c >= '0' && c <= '9') || c == '$' || c == '?';
}

// Needs a non-empty `s`, which lex ensures by starting at a digit. B and D are hex digits as well
// as suffixes, so they count as suffixes only when binary or decimal digits precede them. 1Bh ends
// in H and gives 1*16 + 11 = 27.
std::int64_t parsenumber(std::string_view s) {
    int radix = 10;
    std::string_view digits = s;
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(s.back())));
    auto all = [&](std::string_view d, std::string_view set) {
        return !d.empty() && d.find_first_not_of(set) == std::string_view::npos;
    };
    if (last == 'H') {
        radix = 16;
        digits = s.substr(0, s.size() - 1);
    } else if (last == 'B' && all(s.substr(0, s.size() - 1), "01")) {
        radix = 2;
        digits = s.substr(0, s.size() - 1);
    } else if (last == 'O' || last == 'Q') {
        radix = 8;
        digits = s.substr(0, s.size() - 1);
    } else if (last == 'D' && all(s.substr(0, s.size() - 1), "0123456789")) {
        digits = s.substr(0, s.size() - 1);
    }
    if (digits.empty()) fail("bad number '" + std::string(s) + "'");
    std::int64_t v = 0;
    for (char c : digits) {
        const int u = std::toupper(static_cast<unsigned char>(c));
        // Letters beyond F map to 99, which is above every radix and so fails the test below.
        const int d = u >= '0' && u <= '9' ? u - '0' : u >= 'A' && u <= 'F' ? u - 'A' + 10 : 99;
        if (d >= radix) fail("bad number '" + std::string(s) + "'");
        v = v * radix + d;
        // Testing after every digit keeps `v` far below the 64-bit limit, however long the digits
        // run.
        if (v > 0xFFFFFFFFLL) fail("number too large '" + std::string(s) + "'");
    }
    return v;
}

}  // namespace

std::vector<Token> lex(std::string_view line) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == ';') break;
        Token t;
        t.pos = i;
        // A dot with no name character after it is not a name; it falls through to the error at
        // the end.
        if (identstart(c) && !(c == '.' && (i + 1 >= line.size() || !identchar(line[i + 1])))) {
            std::size_t j = i + 1;
            while (j < line.size() && identchar(line[j])) ++j;
            if (j - i > maxname) fail("name too long");
            t.kind = Token::Kind::ident;
            t.text = upper(line.substr(i, j - i));
            i = j;
        } else if (c >= '0' && c <= '9') {
            // Takes letters along with digits so that 0FFh stays whole. 12xyz is therefore one bad
            // number, not a number and a name.
            std::size_t j = i + 1;
            while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) ++j;
            if (j - i > 40) fail("number too large");
            t.kind = Token::Kind::number;
            t.num = parsenumber(line.substr(i, j - i));
            i = j;
        } else if (c == '\'' || c == '"') {
            std::size_t j = i + 1;
            t.kind = Token::Kind::string;
            for (;;) {
                if (j >= line.size()) fail("unterminated string");
                if (line[j] == c) {
                    // A doubled quote stands for one quote inside the string: 'it''s' yields it's.
                    if (j + 1 < line.size() && line[j + 1] == c) {
                        t.text += c;
                        j += 2;
                        continue;
                    }
                    break;
                }
                t.text += line[j++];
            }
            i = j + 1;
        } else if (std::string_view(",:[]()+-*/?$=").find(c) != std::string_view::npos) {
            t.kind = Token::Kind::punct;
            t.text = std::string(1, c);
            ++i;
        } else {
            fail(common::format("unexpected character (code %u)", static_cast<unsigned>(static_cast<unsigned char>(c))));
        }
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace assembler::internal
