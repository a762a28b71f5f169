// Fuzz target for the linker: an object module and a library, the first two
// bytes giving the object's length (the library is the rest, found under
// any name the object asks for). Besides surviving, a run must end either
// with an MZ file whose header agrees with its size or with one failure line
// in the "NAME.obj: error: " form; the librarian must survive the object too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/failure.h"
#include "linker/linker.h"
#include "linker/omf.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t n = std::min<std::size_t>(size - 2, data[0] | (data[1] << 8));
    const linker::Bytes object(data + 2, data + 2 + n), library(data + 2 + n, data + size);
    try {
        const auto out = linker::link("fuzz.obj", object, [&](const std::string&) { return std::optional(library); });
        const auto& exe = out.exe;
        check(exe.size() >= 32 && exe[0] == 'M' && exe[1] == 'Z');
        const unsigned last = exe[2] | (exe[3] << 8), pages = exe[4] | (exe[5] << 8);
        check((pages - 1) * 512 + (last ? last : 512) == exe.size());
        const unsigned relocs = exe[6] | (exe[7] << 8), header = (exe[8] | (exe[9] << 8)) * 16u;
        check(0x1C + 4 * relocs <= header && header <= exe.size());
    } catch (const common::Failure& f) {
        const std::string prefix = "fuzz.obj: error: ";
        check(f.message.compare(0, prefix.size(), prefix) == 0);
        check(f.message.find('\n') == f.message.size() - 1);
    }
    try {
        const auto lib = linker::omf::writelibrary({object});
        const auto back = linker::omf::readlibrary("fuzz.lib", lib);
        check(back.modules.size() == 1);
    } catch (const linker::omf::ReadError&) {
    }
    return 0;
}
