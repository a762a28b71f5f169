// In-process checks of the scanner where a golden file would be unwieldy:
// every byte value, every reserved word and its near misses, line numbers
// past 999, literals of any length, and the invariant that the listing
// echoes exactly the source read, with one line mark per line feed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "scanner/scanner.h"
#include "scanner/tokenfile.h"
#include "tests/support/process.h"

namespace {

using scanner::scantext;

// The source text as the listing echoes it: header and line prefixes removed.
std::string echoed(const std::string& listing, const std::string& name = "t.pl0") {
    const std::string header = "Source file: " + name + "\n\n";
    EXPECT_EQ(listing.compare(0, header.size(), header), 0);
    std::string out;
    std::size_t at = header.size();
    long line = 1;
    for (;;) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%3ld  ", line);
        EXPECT_EQ(listing.compare(at, std::strlen(prefix), prefix), 0) << "line " << line;
        at += std::strlen(prefix);
        const auto lf = listing.find('\n', at);
        if (lf == std::string::npos) return out + listing.substr(at);
        out += listing.substr(at, lf + 1 - at);
        at = lf + 1;
        ++line;
    }
}

long count(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Scanner, EveryByteValue) {
    // One byte between blanks: what it gives by its class.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const auto r = scantext(std::string(" ") + c + " ", "t.pl0");
        SCOPED_TRACE("byte " + std::to_string(b));
        const bool white = b == ' ' || (b >= 9 && b <= 13);
        if (b >= 'a' && b <= 'z') {
            EXPECT_EQ(r.tokens, std::string(" 1  ") + c + "\n");
        } else if (b >= '0' && b <= '9') {
            EXPECT_EQ(r.tokens, std::string(" 2  ") + c + "\n");
        } else if (white) {
            EXPECT_EQ(r.tokens, b == '\n' ? "-1\n" : "");
        } else if (b == '\'') {
            EXPECT_EQ(r.failure, "Premature end of file\n");
        } else if (std::string("+-*/=#<>(),;.:").find(c) != std::string::npos) {
            EXPECT_EQ(r.tokens.size(), 5u);
            EXPECT_EQ(r.messages, "");
        } else {
            EXPECT_EQ(r.tokens, "");
            // A byte outside printable ASCII is shown as \xhh.
            char shown[8];
            std::snprintf(shown, sizeof shown, b >= 0x20 && b < 0x7F ? "%c" : "\\x%02x", b);
            EXPECT_EQ(r.messages, std::string("Wrong character: '") + shown + "' found in source.\n");
        }
        if (b != '\'') {
            EXPECT_EQ(r.failure, "");
        }
    }
}

TEST(Scanner, ReservedWordsAndNearMisses) {
    for (int i = 1; i < scanner::reservedcount; ++i) {
        const std::string w(scanner::word[i]);
        char code[8];
        std::snprintf(code, sizeof code, "%2d  \n", scanner::wsym[i]);
        EXPECT_EQ(scantext(w, "t.pl0").tokens, code) << w;
        // Neighbours in byte order must all be identifiers.
        std::string lower = w, upper = w;
        lower.back() = static_cast<char>(lower.back() - 1);
        upper.back() = static_cast<char>(upper.back() + 1);
        for (const std::string& miss : {w.substr(0, w.size() - 1), w + "a", w + "0", lower, upper,
                                        "a" + w}) {
            if (miss.empty() || !(miss[0] >= 'a' && miss[0] <= 'z')) continue;
            bool isword = false;
            for (auto known : scanner::word) isword |= known == miss && known != "null";
            if (isword) continue;
            EXPECT_EQ(scantext(miss, "t.pl0").tokens, " 1  " + miss.substr(0, 10) + "\n") << miss;
        }
    }
    EXPECT_EQ(scantext("null", "t.pl0").tokens, " 1  null\n");
}

TEST(Scanner, LineNumbersWidenFrom1000) {
    const auto r = scantext(std::string(1000, '\n'), "t.pl0");
    EXPECT_NE(r.listing.find("\n999  \n1000  \n1001  "), std::string::npos);
    EXPECT_EQ(r.listing.substr(r.listing.size() - 7), "\n1001  ");
    EXPECT_EQ(count(r.tokens, "-1\n"), 1000);
}

TEST(Scanner, NumberAboveTheLimitEndsTheScanWhereItGrewTooLarge) {
    struct Case {
        const char* source;
        const char* tokens;   // written before the number
        const char* listing;  // the source as far as it was read
    };
    const Case cases[] = {
        {"32767 ", " 2  32767\n", "32767 "},
        {"32768 x", "", "32768"},
        {"x 3276799 y", " 1  x\n", "x 327679"},
        {"1\n65536 2", "-1\n 2  1\n", "1\n65536"},
        {"000032767 0", " 2  32767\n 2  0\n", "000032767 0"},
    };
    for (const Case& c : cases) {
        const auto r = scantext(c.source, "t.pl0");
        const bool over = std::string_view(c.source) != c.listing;
        EXPECT_EQ(r.failure, over ? "Wrong number in input file\n" : "") << c.source;
        EXPECT_EQ(r.tokens, c.tokens) << c.source;
        EXPECT_EQ(echoed(r.listing), c.listing) << c.source;
        EXPECT_EQ(r.messages, "") << c.source;
    }
}

TEST(Scanner, LiteralsOfAnyLengthPassWhole) {
    for (std::size_t len : {254u, 255u, 256u, 100000u}) {
        std::string text(len, 'x');
        text[len / 2] = '\'';  // one doubled quote in the middle
        std::string source = "'" + text.substr(0, len / 2) + "''" + text.substr(len / 2 + 1) + "'";
        const auto r = scantext(source, "t.pl0");
        EXPECT_EQ(r.tokens, "33  " + text + "\n") << len;
        EXPECT_EQ(r.failure, "");
    }
}

TEST(Scanner, ListingEchoesWhatWasReadAndMarksEveryLineFeed) {
    // Random bytes biased toward the characters with rules of their own.
    std::mt19937 rng(7);
    const std::string alphabet = "ab1 \n\t\r'(*):<>=#;.xYZ_\xff";
    for (int round = 0; round < 300; ++round) {
        std::string source;
        const int len = static_cast<int>(rng() % 200);
        for (int i = 0; i < len; ++i)
            source += rng() % 8 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
        const auto r = scantext(source, "t.pl0");
        const std::string seen = echoed(r.listing);
        SCOPED_TRACE(testing::PrintToString(source));
        if (r.failure.empty()) {
            EXPECT_EQ(seen, source);
        } else {
            EXPECT_EQ(source.compare(0, seen.size(), seen), 0);
        }
        EXPECT_EQ(count(r.tokens, "-1\n"), count(seen, "\n"));
    }
}

TEST(Scanner, HugeCommentThroughTheProgram) {
    // 20 MB of comment lines: the buffered file output must hold every byte.
    testsupport::TempDir dir;
    std::string source;
    long lines = 0;
    for (; source.size() < 20'000'000; ++lines) source += "(* a comment line of some length, again and again *)\n";
    source += "end.\n";
    testsupport::spit(dir.file("big.pl0"), source);
    const auto r = testsupport::run({"quarnlex", "big"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(echoed(testsupport::slurp(dir.file("big.lst")), "big.pl0") == source);
    std::string marks;
    for (long i = 0; i < lines; ++i) marks += "-1\n";
    EXPECT_TRUE(testsupport::slurp(dir.file("big.tok")) == marks + "21  \n-1\n18  \n");
}

TEST(Scanner, BinaryGarbageThroughTheProgram) {
    // Random bytes without quotes, comment openers or numbers of more than
    // one digit, so the scan runs to the end: every byte is echoed, and
    // every complaint is one known line.
    testsupport::TempDir dir;
    std::mt19937 rng(11);
    std::string source(1 << 20, '\0');
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    char before = ' ';
    for (char& c : source) {
        c = static_cast<char>(rng());
        if (c == '\'' || c == '(' || (digit(c) && digit(before))) c = '\xff';
        before = c;
    }
    testsupport::spit(dir.file("junk.pl0"), source);
    const auto r = testsupport::run({"quarnlex", "junk"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 200);
    EXPECT_TRUE(echoed(testsupport::slurp(dir.file("junk.lst")), "junk.pl0") == source);
    std::size_t at = 0, lines = 0;
    const std::string wrong = "Wrong character: '", tail = "' found in source.\n";
    while (at < r.err.size()) {
        ASSERT_EQ(r.err.compare(at, wrong.size(), wrong), 0) << "at byte " << at;
        at += wrong.size();
        // One printable character, or \xhh for any other byte: nothing else
        // of the source reaches the terminal.
        const unsigned char c = static_cast<unsigned char>(r.err[at]);
        ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "at byte " << at;
        const std::size_t width = r.err.compare(at, 2, "\\x") == 0 && r.err.compare(at + 4, 1, "'") == 0 ? 4 : 1;
        ASSERT_EQ(r.err.compare(at + width, tail.size(), tail), 0) << "at byte " << at;
        at += width + tail.size();
        ++lines;
    }
    EXPECT_GT(lines, 100000u);
}

TEST(Scanner, FullDiskIsAFailureNotASuccess) {
    // An output that cannot take the bytes must not end the run with status 0.
    for (const char* ext : {".lst", ".tok"}) {
        testsupport::TempDir dir;
        testsupport::spit(dir.file("prog.pl0"), "var x;\nbegin x := 1 end.\n");
        std::filesystem::create_symlink("/dev/full", dir.file(std::string("prog") + ext));
        const auto r = testsupport::run({"quarnlex", "prog"}, dir.path());
        EXPECT_EQ(r.status, 1) << ext;
        EXPECT_EQ(r.err, std::string(ext == std::string(".lst") ? "Cannot write listing file prog.lst\n"
                                                                : "Cannot write token file prog.tok\n"));
    }
}

// ---------------------------------------------------------------- token file module

struct Sink {
    std::string text;
    void put(char c) { text.push_back(c); }
    void write(std::string_view s) { text.append(s); }
};

// What the scanner's side writes, the parser's side reads back: every kind
// of token, a line mark between them, and a whole scan's token file.
TEST(TokenFile, ReaderReadsWhatTheWriterWrites) {
    using namespace scanner;
    namespace tf = scanner::tokenfile;
    Sink tokens;
    tf::tokenline(tokens, tk_ident, "abcdefghij", 0);
    tf::tokenline(tokens, tk_number, "", 32767);
    tf::linemark(tokens);
    tf::tokenline(tokens, tk_string, "  two  blanks ' and \t", 0);
    tf::tokenline(tokens, tk_string, "", 0);
    tf::tokenline(tokens, tk_assign, "", 0);
    EXPECT_EQ(tokens.text, " 1  abcdefghij\n 2  32767\n-1\n33    two  blanks ' and \t\n33  \n19  \n");

    tf::TokenReader in(tokens.text);
    std::int32_t code = 0, num = 0;
    std::string id, str;
    ASSERT_TRUE(in.number(code));
    EXPECT_EQ(code, tk_ident);
    in.word(id, 11);
    EXPECT_EQ(id, "abcdefghij");
    ASSERT_TRUE(in.number(code));
    in.number(num);
    EXPECT_EQ(num, 32767);
    ASSERT_TRUE(in.number(code));
    EXPECT_EQ(code, tk_eol);
    ASSERT_TRUE(in.number(code));
    in.string(str);
    EXPECT_EQ(str, "  two  blanks ' and \t");
    ASSERT_TRUE(in.number(code));
    in.string(str);
    EXPECT_EQ(str, "");
    ASSERT_TRUE(in.number(code));
    EXPECT_EQ(code, tk_assign);
    EXPECT_FALSE(in.number(code));

    // A whole scan: one mark per line feed, every token code read back.
    const auto scanned = scantext("var x;\nbegin x := 'a b' ;\n!x end.\n", "t.pl0");
    tf::TokenReader all(scanned.tokens);
    int marks = 0, count = 0;
    while (all.number(code)) {
        if (code == tk_eol) ++marks;
        else ++count;
        if (code == tk_ident) all.word(id, 11);
        if (code == tk_number) all.number(num);
        if (code == tk_string) all.string(str);
    }
    EXPECT_EQ(marks, 3);
    EXPECT_EQ(count, 11);  // "!" is no token
    EXPECT_EQ(str, "a b");
}

// The listing's head and line 1 come before the first line mark; a long
// line is copied in pieces.
TEST(TokenFile, ListingLines) {
    namespace tf = scanner::tokenfile;
    const auto scanned = scanner::scantext("x\n" + std::string(30, 'y') + "\n", "s.pl0");
    tf::ListingReader in(scanned.listing);
    std::string lead;
    for (int i = 0; i < tf::leadlines; ++i) ASSERT_TRUE(in.piece(lead, 100));
    EXPECT_EQ(lead, "Source file: s.pl0\n\n  1  x\n");
    std::string part;
    ASSERT_TRUE(in.piece(part, 20));
    EXPECT_EQ(part, "  2  " + std::string(15, 'y'));
    ASSERT_TRUE(in.piece(part, 20));
    EXPECT_EQ(part, "  2  " + std::string(30, 'y') + "\n");
    ASSERT_TRUE(in.piece(part, 20));  // line 3, empty
    EXPECT_FALSE(in.piece(part, 20));
    // A line's text without its number, blanks of the source kept.
    EXPECT_EQ(tf::linetext("  1  x := 1;"), "x := 1;");
    EXPECT_EQ(tf::linetext("1234    indented"), "  indented");
    EXPECT_EQ(tf::linetext("  3  "), "");
}

}  // namespace
