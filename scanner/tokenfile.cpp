// The token file and listing readers.
#include "scanner/tokenfile.h"

#include <algorithm>

namespace scanner::tokenfile {
namespace {

// White space as the formatted input skips it.
constexpr bool isspace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isdigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TokenReader::number(std::int32_t& out) {
    while (pos_ < text_.size() && isspace(text_[pos_])) ++pos_;
    bool negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) negative = text_[pos_++] == '-';
    if (pos_ >= text_.size() || !isdigit(text_[pos_])) return false;
    std::int64_t value = 0;
    while (pos_ < text_.size() && isdigit(text_[pos_])) {
        if (value <= INT32_MAX) value = value * 10 + (text_[pos_] - '0');
        ++pos_;
    }
    if (negative) value = -value;
    out = static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
    return true;
}

void TokenReader::word(std::string& out, std::size_t keep) {
    while (pos_ < text_.size() && isspace(text_[pos_])) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !isspace(text_[pos_])) ++pos_;
    if (pos_ > start) out.assign(text_.substr(start, std::min(pos_ - start, keep)));
}

void TokenReader::string(std::string& out) {
    for (int i = 0; i < 2 && pos_ < text_.size();)
        if (text_[pos_++] == '\n' || ++i == 2) break;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    out.assign(text_.substr(start, pos_ - start));
    if (pos_ < text_.size()) ++pos_;  // the line feed
}

bool ListingReader::piece(std::string& out, std::size_t most) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = pos_;
    while (end < text_.size() && end - pos_ < most && text_[end++] != '\n') {
    }
    out.append(text_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
}

}  // namespace scanner::tokenfile
