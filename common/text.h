// Small text helpers the programs' messages and symbol tables share.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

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

// ASCII letters in upper case, every other byte as it is: how the OMF
// tools compare names without regard to case.
inline std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

}  // namespace common
