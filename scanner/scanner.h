// The scanner quarnlex: turns a PL/0 source into a numbered listing and a
// token file. The reserved-word tables live here because they are part of the
// token vocabulary; the scanning machinery itself is internal to scanner.cpp.
#pragma once
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/tokens.h"

namespace scanner {

// Identifiers are significant to this many characters; the rest is dropped.
inline constexpr std::size_t maxident = 10;
// The largest number literal: the translated program computes in 16 bits.
inline constexpr std::int32_t maxnumber = 32767;

// Reserved words: entry 0 is a sentinel outside the searched range, entries
// 1 to 15 are in ascending byte order for the binary search in findresw.
inline constexpr int reservedcount = 16;
inline constexpr std::array<std::string_view, reservedcount> word = {
    "null", "begin", "call", "const", "do",   "else", "end",   "if",
    "odd",  "procedure", "read", "then", "var", "while", "write", "writeln",
};
inline constexpr std::array<TokenCode, reservedcount> wsym = {
    tk_null, tk_begin, tk_call,      tk_const, tk_do,   tk_else,  tk_end,   tk_if,
    tk_odd,  tk_procedure, tk_read,  tk_then,  tk_var,  tk_while, tk_write, tk_writeln,
};
static_assert(word.size() == wsym.size());
static_assert([] {
    for (int i = 2; i < reservedcount; ++i)
        if (!(word[i - 1] < word[i])) return false;
    return true;
}(), "the reserved words must stay sorted for findresw");

// The symbols, spelt as the source writes them. The one-character ones are
// the scanner's table of single characters; "<=", ">=" and ":=" it forms
// from "<", ">" and ":" followed by "=".
struct Symbol {
    TokenCode code;
    std::string_view text;
};
inline constexpr std::array<Symbol, 17> symbols = {{
    {tk_plus, "+"},   {tk_minus, "-"},  {tk_times, "*"},     {tk_slash, "/"},  {tk_eql, "="},    {tk_neq, "#"},
    {tk_lss, "<"},    {tk_leq, "<="},   {tk_gtr, ">"},       {tk_geq, ">="},   {tk_lparen, "("}, {tk_rparen, ")"},
    {tk_comma, ","},  {tk_semicolon, ";"}, {tk_period, "."}, {tk_assign, ":="}, {tk_colon, ":"},
}};
static_assert([] {
    for (const Symbol& s : symbols)
        if (s.text.empty()) return false;
    return true;
}(), "every symbol has its spelling");

// Where something stands in the source: its first byte and its length.
struct Place {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// What one scan of a text in memory produced: the two output files as far as
// they were written, the lexical messages, and the failure that ended the
// scan early (empty after a complete scan). Beside them, where each token of
// the token file stands (in the file's order, line marks left out), where
// each message's character stands, and where the failure stands: the opening
// of the literal or comment that the end of the source cut off, the number
// that grew too large, or the end of the source after a comment.
struct Scanned {
    std::string listing;
    std::string tokens;
    std::string messages;
    std::string failure;
    std::vector<Place> places;
    std::vector<Place> messageplaces;
    Place failureplace;
};

// Scans `source` as if it were the file `sourcename`, writing nothing to disk.
// With `messagelimit`, only the first that many lexical messages are kept
// (their texts and places); the scan is the same.
Scanned scantext(std::string_view source, std::string_view sourcename,
                 std::size_t messagelimit = static_cast<std::size_t>(-1));

// One run of the program: args[0] is its name as invoked, args[1] the base
// name. Writes the banner to `out` and lexical messages to `err`, the listing
// and token file to disk. Returns 0; a failure throws common::Failure with
// its standard error line, after both output files were closed as written.
int quarnlex(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace scanner
