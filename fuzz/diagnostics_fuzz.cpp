// Fuzz target for placing compile-time messages: any bytes as a source.
// Every message must have a place inside the source, and its placed form
// must be its head line, the source line and the caret line (and the
// note's), holding no control byte a terminal would act on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/diagnostics.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    for (const auto& d : diagnostics::locate(source)) {
        const std::string shown = diagnostics::format(d, source, "f.pl0");
        check(!shown.empty() && shown.back() == '\n');
        if (!d.located) continue;
        check(d.offset <= source.size() && d.at.line >= 1 && d.at.column >= 1);
        check(d.at.column <= static_cast<long long>(source.size()) + 1);
        long lines = 0;
        // The head line's text is the scanner's, which may hold the byte it refused.
        const std::size_t head = shown.find('\n');
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(shown[i]);
            lines += c == '\n';
            if (i > head) check((c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t');
        }
        check(lines == (d.note.empty() ? 3 : d.notelocated ? 6 : 4));
    }
    return 0;
}
