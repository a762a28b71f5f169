#include "diagnostics/diagnostics.h"

#include <algorithm>

#include "common/text.h"
#include "parser/parser.h"
#include "scanner/scanner.h"

namespace diagnostics {
namespace {

// The offsets where lines begin, for many places in one source.
class Lines {
public:
    explicit Lines(std::string_view source) : source_(source) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < source.size(); ++i)
            if (source[i] == '\n') starts_.push_back(i + 1);
    }
    Place place(std::size_t offset) const {
        offset = pointed(source_, offset);
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
        const std::size_t line = static_cast<std::size_t>(after - starts_.begin());  // >= 1: starts_[0] is 0
        return {static_cast<long long>(line), static_cast<long long>(offset - starts_[line - 1]) + 1};
    }

private:
    std::string_view source_;
    std::vector<std::size_t> starts_;
};

Diagnostic at(const Lines& lines, std::string text, std::size_t offset) {
    Diagnostic d;
    d.text = std::move(text);
    d.located = true;
    d.offset = offset;
    d.at = lines.place(offset);
    return d;
}

Diagnostic unlocated(std::string text) {
    Diagnostic d;
    d.text = std::move(text);
    return d;
}

void noteat(Diagnostic& d, const Lines& lines, std::string note, std::size_t offset) {
    d.notelocated = true;
    d.noteoffset = offset;
    d.noteat = lines.place(offset);
    d.note = std::move(note);
}

std::string withoutend(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    return std::string(line);
}

// The end of the last thing that is not white space: where a source that
// stops too early stops.
std::size_t lastmark(std::string_view source) {
    std::size_t end = source.size();
    while (end > 0 && (source[end - 1] == ' ' || (source[end - 1] >= '\t' && source[end - 1] <= '\r'))) --end;
    return end;
}

// The scan's failure, placed; its note says what the end of the source
// left open and where it opened, or what the limit is.
Diagnostic scanfailure(const scanner::Scanned& scanned, std::string_view source, const Lines& lines) {
    const scanner::Place& p = scanned.failureplace;
    if (scanned.failure != "Premature end of file\n") {
        Diagnostic d = at(lines, withoutend(scanned.failure), p.offset);
        if (scanned.failure.starts_with("Wrong number"))
            d.note = "a number may be at most " + std::to_string(scanner::maxnumber);
        return d;
    }
    Diagnostic d = at(lines, withoutend(scanned.failure), source.size());
    if (p.length == 0 || p.offset >= source.size()) {
        d.note = "the source ends directly after a comment: end its last line with a line end";
        return d;
    }
    const Place opened = lines.place(p.offset);
    const char* what = source[p.offset] == '(' ? "comment" : "string literal";
    noteat(d, lines, common::format("the %s opened at line %lld column %lld is not closed", what, opened.line, opened.column),
           p.offset);
    return d;
}

// Lines longer than this are shown `around` bytes either side of the column.
constexpr std::size_t longline = 160;
constexpr std::size_t around = 60;
constexpr std::string_view elided = "...";

// The end of the line that `at` is on, before its line end (LF or CR LF).
std::size_t linefeedorend(std::string_view source, std::size_t at) {
    std::size_t end = source.find('\n', at);
    if (end == std::string_view::npos) end = source.size();
    if (end > at && source[end - 1] == '\r') --end;
    return end;
}

// Whether a byte of a source line is shown as it is: a tab, printable ASCII
// or a byte of a UTF-8 letter, so the line reads as in the editor. The rest,
// control bytes and DEL, would act on the terminal. Unlike common::printable,
// which writes such a byte as the four characters \xhh, one stand-in takes
// its place, so the caret under the line stays under its column.
bool shownasitis(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

}  // namespace

std::size_t pointed(std::string_view source, std::size_t offset) {
    if (offset >= source.size()) {
        offset = source.size();
        if (offset > 0 && source[offset - 1] == '\n') --offset;
    }
    return offset;
}

Place placeof(std::string_view source, std::size_t offset) { return Lines(source).place(offset); }

std::vector<Diagnostic> locate(std::string_view source) {
    const scanner::Scanned scanned = scanner::scantext(source, "source.pl0");
    return locate(source, scanned, scanned.failure.empty() ? parser::parsetext(scanned.tokens, scanned.listing) : parser::Parsed{});
}

std::vector<Diagnostic> locate(std::string_view source, const scanner::Scanned& scanned, const parser::Parsed& parsed) {
    std::vector<Diagnostic> found;
    const Lines lines(source);
    // The lexical messages, one line each, in the order of their places.
    std::string_view messages = scanned.messages;
    for (std::size_t i = 0; !messages.empty(); ++i) {
        const std::size_t end = messages.find('\n');
        const std::string_view line = messages.substr(0, end);
        messages = end == std::string_view::npos ? std::string_view() : messages.substr(end + 1);
        if (i < scanned.messageplaces.size()) found.push_back(at(lines, std::string(line), scanned.messageplaces[i].offset));
        else found.push_back(unlocated(std::string(line)));
    }
    if (!scanned.failure.empty()) {
        found.push_back(scanfailure(scanned, source, lines));
        return found;
    }

    if (parsed.failure.empty()) return found;
    const std::vector<scanner::Place>& tokens = scanned.places;
    if (parsed.failure == "Error reading token file\n") {
        // The tokens ran out: the source ends inside the program.
        Diagnostic d = at(lines, withoutend(parsed.failure), lastmark(source));
        d.note = "the source ends before the program is complete";
        found.push_back(std::move(d));
    } else if (parsed.failure.starts_with("Error") && parsed.errortoken >= 0 &&
               static_cast<std::size_t>(parsed.errortoken) < tokens.size()) {
        found.push_back(at(lines, withoutend(parsed.failure), tokens[static_cast<std::size_t>(parsed.errortoken)].offset));
    } else {
        found.push_back(unlocated(withoutend(parsed.failure)));
    }
    return found;
}

namespace {

// One placed line: the head, the source line and the caret under `offset`.
std::string block(std::string_view source, std::string_view filename, const Place& place, std::size_t offset,
                  std::string_view text) {
    offset = pointed(source, offset);
    std::string out = std::string(filename) + common::format(":%lld:%lld: ", place.line, place.column);
    out.append(text).append("\n");
    std::size_t begin = 0;
    if (offset > 0) {
        const std::size_t linefeed = source.rfind('\n', offset - 1);
        if (linefeed != std::string_view::npos) begin = linefeed + 1;
    }
    std::size_t end = linefeedorend(source, begin);
    // A very long line is shown around the column only.
    std::string shown, pad;
    if (end - begin > longline) {
        const std::size_t from = offset > begin + around ? offset - around : begin;
        const std::size_t to = std::min(end, offset + around);
        if (from > begin) {
            shown = elided;
            pad.assign(elided.size(), ' ');
            begin = from;
        }
        end = to;
    }
    for (std::size_t i = begin; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(source[i]);
        shown += shownasitis(c) ? static_cast<char>(c) : '?';
        // The caret stands under the column as a terminal shows it: tabs
        // kept, a UTF-8 letter one column.
        if (i < offset && (c & 0xC0) != 0x80) pad += c == '\t' ? '\t' : ' ';
    }
    if (end < linefeedorend(source, begin)) shown += elided;
    const std::string number = common::format("%5lld", place.line);
    out += number + " | " + shown + "\n";
    out += std::string(number.size(), ' ') + " | " + pad + "^\n";
    return out;
}

}  // namespace

std::string format(const Diagnostic& d, std::string_view source, std::string_view filename) {
    if (!d.located) return d.text + "\n";
    std::string out = block(source, filename, d.at, d.offset, d.text);
    if (d.note.empty()) return out;
    if (d.notelocated) return out + block(source, filename, d.noteat, d.noteoffset, "note: " + d.note);
    return out + "note: " + d.note + "\n";
}

Placer::Placer(std::string source, std::string filename)
    : source_(std::move(source)), filename_(std::move(filename)), expected_(locate(source_)) {}

std::string Placer::place(std::string_view stagemessages) {
    std::string out;
    while (!stagemessages.empty()) {
        const std::size_t end = stagemessages.find('\n');
        const std::string_view line = stagemessages.substr(0, end);
        const bool ended = end != std::string_view::npos;
        stagemessages = ended ? stagemessages.substr(end + 1) : std::string_view();
        if (next_ < expected_.size() && expected_[next_].text == line) {
            out += format(expected_[next_++], source_, filename_);
        } else {
            out.append(line);
            if (ended) out += '\n';
        }
    }
    return out;
}

}  // namespace diagnostics
