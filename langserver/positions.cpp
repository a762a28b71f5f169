/*
 * Converts between byte offsets in a text and the lines and UTF-16 columns an editor uses. The
 * constructor records once where each line starts; both directions then choose a line and step
 * through it one character at a time with charlength, stopping where lineend says the line's text
 * ends. The index keeps a view, not a copy, so the text must outlive it unchanged. position
 * updates its cache although it is const, so threads must not share an index without a lock.
 */
#include "langserver/positions.h"

#include <algorithm>

namespace langserver {

std::size_t charlength(std::string_view text, std::size_t at, int& units) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    units = 1;
    std::size_t length = 0;
    unsigned min = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, min = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, min = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, min = 0x10000;
    else return 1;
    if (at + length > text.size()) return 1;
    // Keeps the lead byte's own bits: for C3 A9 the mask is 0x1F, leaving 3, and the next byte
    // makes it 0xE9.
    unsigned code = lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 1;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 for 0, and encoded surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 1;
    if (length == 4) units = 2;
    return length;
}

LineIndex::LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') starts_.push_back(i + 1);
        else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) starts_.push_back(i + 1);
    }
}

std::size_t LineIndex::lineend(std::size_t line) const {
    if (line + 1 >= starts_.size()) return text_.size();
    std::size_t end = starts_[line + 1] - 1;  // the "\n" or lone "\r"
    if (text_[end] == '\n' && end > starts_[line] && text_[end - 1] == '\r') --end;
    return end;
}

std::size_t LineIndex::offset(long long line, long long character) const {
    if (line < 0) return 0;
    if (static_cast<unsigned long long>(line) >= starts_.size()) return text_.size();
    const auto l = static_cast<std::size_t>(line);
    const std::size_t end = lineend(l);
    std::size_t at = starts_[l];
    long long units = 0;
    while (at < end && units < character) {
        int n = 1;
        const std::size_t length = charlength(text_, at, n);
        if (units + n > character) break;  // inside a surrogate pair: at the character's start
        units += n;
        at += length;
    }
    return at;
}

Position LineIndex::position(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    const auto line = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin() - 1);
    const std::size_t end = std::min(offset, lineend(line));
    std::size_t at = starts_[line];
    Position p{static_cast<long long>(line), 0};
    // The cached place helps only on the same line and not beyond the offset asked for; otherwise
    // the walk begins at the line's start.
    if (static_cast<std::size_t>(last_.line) == line && lastoffset_ >= at && lastoffset_ <= end) {
        at = lastoffset_;
        p = last_;
    }
    while (at < end) {
        int n = 1;
        const std::size_t length = charlength(text_, at, n);
        if (at + length > end) break;
        at += length;
        p.character += n;
    }
    lastoffset_ = at;
    last_ = p;
    return p;
}

}  // namespace langserver
