// Positions as the editor counts them: a line and, within it, UTF-16 code
// units; the source is held as bytes. Lines end at "\n", "\r\n" or a lone
// "\r". A byte that does not begin a well-formed UTF-8 sequence counts as one
// unit, as the replacement character an editor shows for it.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace langserver {

struct Position {
    long long line = 0;
    long long character = 0;
};

class LineIndex {
public:
    explicit LineIndex(std::string_view text);

    // The byte offset of a position; a character past its line's end stands
    // at the line's end, a line past the last at the end of the text.
    std::size_t offset(long long line, long long character) const;
    // The position of a byte offset; one inside a character or a line end
    // stands at that character's or line end's start.
    Position position(std::size_t offset) const;
    std::size_t size() const { return text_.size(); }

private:
    std::size_t lineend(std::size_t line) const;  // offset of the line's end, before its line end
    std::string_view text_;
    std::vector<std::size_t> starts_;  // offset of each line's first byte
    // The last position asked for: positions are mostly asked for in order,
    // and a long line is then walked once, not once per question.
    mutable std::size_t lastoffset_ = 0;
    mutable Position last_;
};

// Length in bytes of the character beginning at text[at] (1 for a byte that
// begins no well-formed sequence), and its length in UTF-16 units.
std::size_t charlength(std::string_view text, std::size_t at, int& units);

}  // namespace langserver
