// Fuzz target for the parser: a token file and a listing, separated by the
// first NUL byte (without one, a listing of plain lines long enough for any
// line marks). Besides surviving, a run must end either with a code file of
// the parser's shape or with one failure line, which for a grammar error is
// also the error listing's last line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parser/parser.h"
#include "pcode/pcode.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool endswith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    std::string listing;
    std::string_view tokens = input;
    if (nul != std::string_view::npos) {
        tokens = input.substr(0, nul);
        listing.assign(input.substr(nul + 1));
    } else {
        for (std::size_t i = 0; i < size + 3; ++i) listing += "line\n";
    }
    const auto r = parser::parsetext(tokens, listing);

    if (r.failure.empty()) {
        // Loadable as it stands, CAL 0 m first and the main block's RET last.
        const auto loaded = pcode::readcode(r.code, 5001);
        check(loaded.last() >= 2);
        check(loaded.code[0].op == pcode::CAL && loaded.code.back().op == pcode::RET);
        check(loaded.code[static_cast<std::size_t>(loaded.code[0].arg)].op == pcode::INT);
        check(pcode::formatline(0, loaded.code[0]) == r.code.substr(0, r.code.find('\n') + 1));
        check(endswith(r.stlist, "\n\n"));
    } else {
        check(r.code.empty());
        check(r.failure.back() == '\n' && r.failure.find('\n') == r.failure.size() - 1);
        if (r.failure.starts_with("Error ") && r.failure != "Error reading token file\n")
            check(endswith(r.errlist, r.failure));
    }
    return 0;
}
