// The formatted input's "%d" and "%Ns" conversions, as every reader of our
// text formats and the interpreter's input apply them. A source is anything
// with `int peek()` (the next byte, or -1 at its end) and `void next()`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// White space as the formatted input skips it: blank, tab, line feed,
// vertical tab, form feed, carriage return.
constexpr bool isfieldspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Field {
    read,      // a number was read
    ended,     // the source ended before the field began
    nonumber,  // something else stands where the digits belong (a sign is taken)
};

// "%d": white space (line ends included) skipped, then an optional sign and
// decimal digits, at most `width` characters of them (0: no limit). A value
// beyond 32 bits saturates at the nearest bound instead of overflowing.
template <class Source>
Field readfield(Source& in, std::int32_t& out, std::size_t width = 0) {
    int c = in.peek();
    while (c >= 0 && isfieldspace(c)) {
        in.next();
        c = in.peek();
    }
    if (c < 0) return Field::ended;
    std::size_t used = 0;
    auto room = [&] { return width == 0 || used < width; };
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        in.next();
        ++used;
        c = in.peek();
    }
    if (!room() || c < '0' || c > '9') return Field::nonumber;
    std::int64_t value = 0;
    constexpr std::int64_t beyond = std::int64_t{1} << 32;
    while (room() && c >= '0' && c <= '9') {
        if (value < beyond) value = value * 10 + (c - '0');
        in.next();
        ++used;
        c = in.peek();
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    out = static_cast<std::int32_t>(value);
    return Field::read;
}

// A text in memory as a source, from `pos` on; `pos` moves as it is read.
class TextSource {
public:
    TextSource(std::string_view text, std::size_t& pos) : text_(text), pos_(pos) {}
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void next() { ++pos_; }

    // "%Ns": white space skipped, then the bytes up to the next white space,
    // at most `width` of them (0: no limit); empty at the end of the text.
    std::string_view word(std::size_t width = 0) {
        while (pos_ < text_.size() && isfieldspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && (width == 0 || pos_ - start < width) &&
               !isfieldspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    std::size_t& pos_;
};

}  // namespace common
