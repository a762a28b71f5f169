/*
 * Writes the instruction lines of a code listing and reads such a listing back. One function
 * builds a line from an index, an instruction and an optional note, and the reader that maps
 * instructions to source lines rebuilds those same lines to check the text against the given code.
 * Two other readers recover the names declared in each block and the source text by line number.
 * All of them tell lines apart by their prefixes, and the section of block names ends the part
 * with source and code.
 */
#include "pcode/listing.h"

#include <charconv>

namespace pcode {

std::string listingline(int index, const Instruction& ins, std::string_view note) {
    std::string line(listingindent);
    line += formatline(index, ins);
    line.pop_back();  // its line end
    if (!note.empty()) line.append("  ").append(note);
    line += '\n';
    return line;
}

// Gives for each instruction the number of the source line it stands under. The result is empty as
// soon as text and code disagree, so a listing from another compilation yields no partial mapping.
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
            // The blank check stops an argument from matching as a mere prefix: an expected line
            // ending in 5 must not accept one ending in 57. A note passes, since two blanks
            // precede it.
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
        // Nine digits at most keep the number within a 32-bit int.
        for (; p < line.size() && line[p] >= '0' && line[p] <= '9' && digits < 9; ++p, ++digits)
            number = number * 10 + (line[p] - '0');
        if (digits > 0) current = number;
    }
    // Catches a listing that ends before the code does; the check in the loop catches one with too
    // many instructions.
    if (lines.size() != code.size()) return {};
    return lines;
}

namespace {

// The words of a line, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Succeeds only if the whole word is a number, apart from one trailing comma: "3," gives 3, "3x"
// fails.
bool number(std::string_view text, int& out) {
    if (text.ends_with(',')) text.remove_suffix(1);
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The lines of `text`, each without its line end.
template <class F>
void eachline(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A callback returning false ends the walk early.
        if (!f(text.substr(0, end))) return;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
}

}  // namespace

std::vector<ListedBlock> listednames(std::string_view text) {
    std::vector<ListedBlock> blocks;
    eachline(text, [&](std::string_view line) {
        const auto w = words(line);
        if (line.starts_with(listingblocks)) {
            // "Block NAME, level L, entry E"
            ListedBlock b;
            if (w.size() == 6 && w[1].ends_with(',') && w[2] == "level" && w[4] == "entry" && number(w[3], b.level) &&
                number(w[5], b.entry)) {
                b.owner = std::string(w[1].substr(0, w[1].size() - 1));
                blocks.push_back(std::move(b));
            }
            return true;
        }
        // Indented lines before the first block heading belong to no block and are passed over.
        if (blocks.empty() || !line.starts_with("    ")) return true;
        ListedName n;
        n.name = w.empty() ? std::string() : std::string(w[0]);
        // The kinds 1, 2 and 3 agree with the parser's ObjKind; value takes the constant's value,
        // the variable's address or the procedure's entry.
        if (w.size() == 3 && w[1] == "constant" && number(w[2], n.value)) n.kind = 1;
        else if (w.size() == 6 && w[1] == "variable" && w[2] == "level" && w[4] == "address" && number(w[3], n.level) &&
                 number(w[5], n.value))
            n.kind = 2;
        else if (w.size() == 6 && w[1] == "procedure" && w[2] == "level" && w[4] == "entry" && number(w[3], n.level) &&
                 number(w[5], n.value))
            n.kind = 3;
        if (n.kind != 0) blocks.back().names.push_back(std::move(n));
        return true;
    });
    return blocks;
}

std::vector<std::string> listedsource(std::string_view text) {
    // Slot 0 stays empty so that source line n is found at index n; numbers the listing skips
    // leave empty strings.
    std::vector<std::string> lines(1);
    eachline(text, [&](std::string_view line) {
        if (line.starts_with(listingblocks)) return false;
        if (line.starts_with(listingindent)) return true;
        // "%3d  text"
        std::size_t p = 0;
        while (p < line.size() && line[p] == ' ') ++p;
        std::size_t digits = p;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        int number = 0;
        // The limit of seven digits also bounds how far one line can make the vector grow.
        if (digits == p || digits - p > 7 || std::from_chars(line.data() + p, line.data() + digits, number).ec != std::errc() ||
            number < 1)
            return true;
        if (static_cast<std::size_t>(number) >= lines.size()) lines.resize(static_cast<std::size_t>(number) + 1);
        // Skips the two blanks after the number; the clamp keeps substr from throwing when an
        // empty source line ends right after its number.
        lines[static_cast<std::size_t>(number)] = std::string(line.substr(std::min(line.size(), digits + 2)));
        return true;
    });
    return lines;
}

}  // namespace pcode
