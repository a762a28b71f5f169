/*
 * Writes the instruction lines of a code listing and reads a listing back into one source line
 * number per instruction. The reader rebuilds each expected line with listingline, so both
 * directions share one format. The latest source number read is carried forward to the instruction
 * lines below it.
 */
#include "pcode/listing.h"

namespace pcode {

std::string listingline(int index, const Instruction& ins, std::string_view note) {
    std::string line(listingindent);
    line += formatline(index, ins);
    line.pop_back();  // its line end
    if (!note.empty()) line.append("  ").append(note);
    line += '\n';
    return line;
}

std::vector<int> listinglines(std::string_view text, const std::vector<Instruction>& code) {
    std::vector<int> lines;
    int current = 0;  // the source line being read, 0 before the first
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with(listingblocks)) break;
        if (line.starts_with(listingindent)) {
            const std::size_t i = lines.size();
            if (i >= code.size()) return {};
            std::string expected = listingline(static_cast<int>(i), code[i], {});
            expected.pop_back();
            // The match must end at a blank or the line's end: for argument 12345, a line holding
            // 123456 has the expected text as its prefix but is rejected at the 6.
            if (!line.starts_with(expected) || (line.size() > expected.size() && line[expected.size()] != ' '))
                return {};
            lines.push_back(current);
            continue;
        }
        // A source line: its number, after at most a few blanks.
        std::size_t p = 0;
        while (p < line.size() && line[p] == ' ') ++p;
        int number = 0;
        std::size_t digits = 0;
        // Nine digits keep the number at 999999999 or less, inside an int.
        for (; p < line.size() && line[p] >= '0' && line[p] <= '9' && digits < 9; ++p, ++digits)
            number = number * 10 + (line[p] - '0');
        if (digits > 0) current = number;
    }
    if (lines.size() != code.size()) return {};
    return lines;
}

}  // namespace pcode
