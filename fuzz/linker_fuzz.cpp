// Fuzz target for the linker: an object module and a library, the first two
// bytes giving the object's length (the library is the rest, found under
// any name the object asks for but os2dos.lib, which is a DOS implementation
// of DOSWRITE, DOSREAD and DOSEXIT, so that a library of imports makes a
// bound program). Besides surviving, a run must end either with an MZ file
// whose header agrees with its size (for a bound one: the DOS half's size,
// then an NE header whose segments lie inside the file) or with one failure
// line in the "NAME.obj: error: " form; the librarian must survive the
// object too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/failure.h"
#include "formats/exe.h"
#include "linker/linker.h"
#include "linker/omf.h"
#include "tests/linker/omfbuild.h"

namespace {

namespace mz = formats::mz;
namespace ne = formats::ne;

void check(bool ok) {
    if (!ok) std::abort();
}

// Three far procedures that return at once.
const linker::Bytes& binding() {
    static const linker::Bytes lib = [] {
        omfbuild::Module m;
        m.theadr("os2dos").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 3, 2, 3);
        m.pubdef(0, 1, {{"DOSWRITE", 0}, {"DOSREAD", 1}, {"DOSEXIT", 2}}).ledata(1, 0, {0xCB, 0xCB, 0xCB}).modend();
        return linker::omf::writelibrary({m.bytes});
    }();
    return lib;
}

unsigned word(const linker::Bytes& b, std::size_t at) {
    check(at + 2 <= b.size());
    return b[at] | (b[at + 1] << 8);
}

// The OS/2 half of a bound file: its header and segments inside the file.
void checkne(const linker::Bytes& exe, std::size_t doshalf) {
    check(word(exe, mz::e_lfarlc) == mz::newrelocs);
    const std::size_t at = word(exe, mz::e_lfanew) | (word(exe, mz::e_lfanew + 2) << 16);
    check(at % mz::paragraph == 0 && at >= doshalf && at - doshalf < mz::paragraph && at + ne::headersize <= exe.size());
    check(exe[at + ne::ne_magic] == 'N' && exe[at + ne::ne_magic + 1] == 'E' && exe[at + ne::ne_exetyp] == ne::exeos2);
    const unsigned shift = word(exe, at + ne::ne_align);
    for (unsigned k = 0; k < word(exe, at + ne::ne_cseg); ++k) {
        const std::size_t e = at + word(exe, at + ne::ne_segtab) + ne::segmententry * k;
        const std::size_t sector = word(exe, e + ne::ns_sector), length = word(exe, e + ne::ns_cbseg);
        if (sector == 0) continue;
        check((sector << shift) + length <= exe.size());
        if (word(exe, e + ne::ns_flags) & ne::segreloc)
            check((sector << shift) + length + 2 + ne::relocentry * word(exe, (sector << shift) + length) <= exe.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t n = std::min<std::size_t>(size - 2, data[0] | (data[1] << 8));
    const linker::Bytes object(data + 2, data + 2 + n), library(data + 2 + n, data + size);
    try {
        const auto out = linker::link("fuzz.obj", object, [&](const std::string& name) {
            return std::optional(name == "os2dos.lib" ? binding() : library);
        });
        const auto& exe = out.exe;
        check(exe.size() >= 2 * mz::paragraph && word(exe, mz::e_magic) == mz::magic);  // the smallest header written
        const unsigned last = word(exe, mz::e_cblp), pages = word(exe, mz::e_cp);
        const std::size_t doshalf = (pages - 1) * mz::pagesize + (last ? last : mz::pagesize);
        const unsigned relocs = word(exe, mz::e_crlc), header = word(exe, mz::e_cparhdr) * unsigned(mz::paragraph);
        check(word(exe, mz::e_lfarlc) + mz::relocentry * relocs <= header && header <= doshalf);
        if (doshalf == exe.size()) check(word(exe, mz::e_lfarlc) == mz::fixedsize);
        else checkne(exe, doshalf);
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
