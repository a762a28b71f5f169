// Small text helpers the programs' messages and symbol tables share.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// printf into a string as long as the text needs: no buffer to outgrow,
// so a long name in a formatted line is never cut.
__attribute__((format(printf, 1, 2))) inline std::string format(const char* pattern, ...) {
    std::va_list args, again;
    va_start(args, pattern);
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

// A whole decimal number of digits alone, as counts on command lines are
// given; nothing where a sign, another character, or a value past 64 bits
// makes it no such number.
inline std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (largest - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// `v` in upper-case hexadecimal with at least `width` digits ("%0*X").
inline std::string hex(std::uint64_t v, int width) {
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789ABCDEF"[v & 15]);
        v >>= 4;
    } while (v != 0);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return digits;
}

// Bytes from outside (a source, an object module, an argument) as a message
// may show them on a terminal: printable ASCII as it is, every other byte
// as \xhh, so no escape sequence reaches the terminal and no half of a
// UTF-8 letter is shown.
inline std::string printable(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
            continue;
        }
        out += "\\x";
        out += "0123456789abcdef"[u >> 4];
        out += "0123456789abcdef"[u & 15];
    }
    return out;
}

// ASCII letters in upper case, every other byte as it is: how the OMF
// tools compare names without regard to case.
inline std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

}  // namespace common
