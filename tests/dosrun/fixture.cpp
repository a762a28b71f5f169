// Helpers of the runner's tests (see fixture.h).
#include "tests/dosrun/fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "formats/exe.h"
#include "tests/support/process.h"

namespace dosruntest {

std::vector<std::uint8_t> assemble(const std::string& source) {
    testsupport::TempDir dir;
    testsupport::spit(dir.file("t.asm"), "bits 16\norg 0\n" + source + "\n");
    auto r = testsupport::run({NASM_PATH, "-f", "bin", "-o", "t.bin", "t.asm"}, dir.path());
    // A function that returns a value can't use ASSERT, so a failed assembly is only recorded here
    // and the calling test runs on.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bin = testsupport::slurp(dir.file("t.bin"));
    return {bin.begin(), bin.end()};
}

std::vector<std::uint8_t> mzfile(const Mz& mz) {
    namespace f = formats::mz;
    // The fixed fields in whole paragraphs, then the relocation table.
    const std::size_t relocat = (f::fixedsize + f::paragraph - 1) & ~(f::paragraph - 1);
    // The header field counts whole paragraphs, so the table is padded to one: a single 4-byte
    // entry takes 16 bytes, an empty table none.
    const std::size_t headersize = relocat + ((mz.relocs.size() * f::relocentry + f::paragraph - 1) & ~(f::paragraph - 1));
    const std::size_t total = headersize + mz.image.size();
    std::vector<std::uint8_t> file(headersize, 0);
    // Stores the low 16 bits, low byte first; higher bits are dropped.
    auto put = [&](std::size_t at, std::size_t v) {
        file[at] = std::uint8_t(v);
        file[at + 1] = std::uint8_t(v >> 8);
    };
    put(f::e_magic, f::magic);
    // Bytes used in the last 512-byte page, 0 when it is full: 1000 bytes give 488 here and 2
    // pages below, 1024 give 0 and 2.
    put(f::e_cblp, total % f::pagesize);
    put(f::e_cp, (total + f::pagesize - 1) / f::pagesize);
    put(f::e_crlc, mz.relocs.size());
    put(f::e_cparhdr, headersize / f::paragraph);
    put(f::e_minalloc, mz.minalloc);
    put(f::e_maxalloc, 0xFFFF);
    put(f::e_ss, mz.ss);
    put(f::e_sp, mz.sp);
    put(f::e_ip, mz.ip);
    put(f::e_cs, mz.cs);
    put(f::e_lfarlc, relocat);
    for (std::size_t i = 0; i < mz.relocs.size(); ++i) {
        put(relocat + i * f::relocentry, mz.relocs[i].first);
        put(relocat + i * f::relocentry + 2, mz.relocs[i].second);
    }
    file.insert(file.end(), mz.image.begin(), mz.image.end());
    return file;
}

// The defaults of Mz start execution at the first byte of the source, with the stack growing down
// from FFFEh in the same segment.
std::vector<std::uint8_t> program(const std::string& source) {
    Mz mz;
    mz.image = assemble(source);
    return mzfile(mz);
}

std::string show(const dosrun::Registers& r) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "AX=%04X BX=%04X CX=%04X DX=%04X SP=%04X BP=%04X SI=%04X DI=%04X "
                  "ES=%04X CS=%04X SS=%04X DS=%04X IP=%04X FL=%04X",
                  r.ax, r.bx, r.cx, r.dx, r.sp, r.bp, r.si, r.di, r.es, r.cs, r.ss, r.ds, r.ip, r.flags);
    return buf;
}

std::size_t MemoryHost::input(char* buf, std::size_t n) {
    // Only the first read records the count; later ones find it no longer negative.
    if (flushesatinput < 0) flushesatinput = flushes;
    // Keeps pos within the input; once all is read, this returns 0, the end of input.
    n = std::min(n, in.size() - pos);
    std::memcpy(buf, in.data() + pos, n);
    pos += n;
    return n;
}

void MemoryHost::output(int handle, const char* data, std::size_t n) {
    // The part that fits is still taken: with room for 7, writes of 3 store 3, 3 and 1, and the
    // last sets failed for good.
    if (n > room) {
        failed = true;
        n = room;
    }
    // npos means no limit and must stay npos, so it isn't counted down.
    room -= room == std::string::npos ? 0 : n;
    (handle == 2 ? err : out).append(data, n);
}

}  // namespace dosruntest
