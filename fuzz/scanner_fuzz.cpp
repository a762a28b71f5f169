// Fuzz target for the scanner: any bytes as a source. Besides surviving, a
// scan must echo exactly what it read into the listing, leave one line mark
// per line feed read, write only well-formed token lines, and show no byte
// of the source in a message that is not printable ASCII.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scanner/scanner.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The source as the listing echoes it; checks every line prefix on the way.
std::string echoed(const std::string& listing) {
    const std::string header = "Source file: f.pl0\n\n";
    check(listing.compare(0, header.size(), header) == 0);
    std::string out;
    std::size_t at = header.size();
    for (long line = 1;; ++line) {
        char prefix[32];
        const int n = std::snprintf(prefix, sizeof prefix, "%3ld  ", line);
        check(listing.compare(at, n, prefix) == 0);
        at += n;
        const auto lf = listing.find('\n', at);
        if (lf == std::string::npos) return out + listing.substr(at);
        out.append(listing, at, lf + 1 - at);
        at = lf + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    const auto r = scanner::scantext(source, "f.pl0");
    const std::string seen = echoed(r.listing);
    check(r.failure.empty() ? seen == source : source.compare(0, seen.size(), seen) == 0);

    long lf = 0;
    for (char c : seen) lf += c == '\n';
    long marks = 0;
    std::size_t at = 0;
    while (at < r.tokens.size()) {
        const auto end = r.tokens.find('\n', at);
        check(end != std::string::npos);
        const std::string line = r.tokens.substr(at, end - at);
        at = end + 1;
        if (line == "-1") {
            ++marks;
            continue;
        }
        check(line.size() >= 4 && line[2] == ' ' && line[3] == ' ');
        const int code = std::atoi(line.substr(0, 2).c_str());
        const std::string value = line.substr(4);
        if (code == 1) check(!value.empty() && value.size() <= 10 && value[0] >= 'a' && value[0] <= 'z');
        else if (code == 2) check(!value.empty() && std::atol(value.c_str()) <= 32767);
        else if (code != 33) check(value.empty() && code > 2 && code <= 40);
    }
    check(marks == lf);
    // Messages are lines of printable ASCII, whatever bytes the source holds.
    for (char c : r.messages) check(c == '\n' || (c >= 0x20 && c < 0x7F));
    return 0;
}
