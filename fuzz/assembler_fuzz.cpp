// libFuzzer entry for tasm: any bytes as a source file. A run ends in errors
// or in an object whose records all have sound lengths and checksums.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "assembler/assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A folder that does not exist, so relative includes are never found.
    const auto r = assembler::assemble("/nonexistent-fuzz/fuzz.asm",
                                       std::string(reinterpret_cast<const char*>(data), size));
    if (r.errors.empty() == r.object.empty()) std::abort();
    for (const auto& e : r.errors)
        if (e.empty() || e.find('\n') != std::string::npos) std::abort();
    std::size_t pos = 0;
    while (pos < r.object.size()) {
        if (pos + 3 > r.object.size()) std::abort();
        const std::size_t len = r.object[pos + 1] | (r.object[pos + 2] << 8);
        if (len == 0 || pos + 3 + len > r.object.size()) std::abort();
        unsigned sum = 0;
        for (std::size_t i = pos; i < pos + 3 + len; ++i) sum += r.object[i];
        if (sum & 0xFF) std::abort();
        pos += 3 + len;
    }
    return 0;
}
