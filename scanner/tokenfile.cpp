// The token file and listing readers.
#include "scanner/tokenfile.h"

#include "common/fieldreader.h"

namespace scanner::tokenfile {
// Two cursors over text that is held elsewhere and must outlive them. Each call reads from where
// the last one stopped, so calls must follow the order of the fields: for a string's line, number
// takes the code, then string takes the rest with its line feed.
bool TokenReader::number(std::int32_t& out) {
    common::TextSource source(text_, pos_);
    return common::readfield(source, out) == common::Field::read;
}

void TokenReader::word(std::string& out, std::size_t keep) {
    common::TextSource source(text_, pos_);
    const std::string_view word = source.word();
    if (!word.empty()) out.assign(word.substr(0, keep));
}

void TokenReader::string(std::string& out) {
    for (int i = 0; i < 2 && pos_ < text_.size();)
        if (text_[pos_++] == '\n' || ++i == 2) break;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    out.assign(text_.substr(start, pos_ - start));
    if (pos_ < text_.size()) ++pos_;  // the line feed
}

std::string_view linetext(std::string_view line) {
    std::size_t p = 0;
    while (p < line.size() && line[p] == ' ') ++p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;  // not the C library's isdigit: a char may be negative
    // At most two blanks go, so the source's own indent stays: "  1    x" gives "  x".
    for (int i = 0; i < 2 && p < line.size() && line[p] == ' '; ++i) ++p;
    return line.substr(p);
}

bool ListingReader::piece(std::string& out, std::size_t most) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = pos_;
    // The limit is tested first and a line feed is taken when met: with `most` 2, "ab\n" comes as
    // "ab", then "\n".
    while (end < text_.size() && end - pos_ < most && text_[end++] != '\n') {
    }
    out.append(text_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
}

}  // namespace scanner::tokenfile
