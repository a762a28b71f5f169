// Helpers of the runner's tests (see fixture.h).
#include "tests/dosrun/fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/support/process.h"

namespace dosruntest {

// Builds DOS executables in memory and stands in for the runner's streams. Source text goes
// through nasm in a temporary directory, comes back as a flat binary and gets an MZ header in
// front. A nasm error marks the test failed but does not return early.
std::vector<std::uint8_t> assemble(const std::string& source) {
    testsupport::TempDir dir;
    testsupport::spit(dir.file("t.asm"), "bits 16\norg 0\n" + source + "\n");
    auto r = testsupport::run({NASM_PATH, "-f", "bin", "-o", "t.bin", "t.asm"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bin = testsupport::slurp(dir.file("t.bin"));
    return {bin.begin(), bin.end()};
}

std::vector<std::uint8_t> mzfile(const Mz& mz) {
    // The relocation table is padded to whole 16-byte paragraphs because the header size is stored
    // in paragraphs: 5 entries take 20 bytes, padded to 32, giving a 64-byte header stored as 4.
    const std::size_t headersize = 32 + ((mz.relocs.size() * 4 + 15) & ~std::size_t(15));
    const std::size_t total = headersize + mz.image.size();
    std::vector<std::uint8_t> f(headersize, 0);
    auto put = [&](std::size_t at, std::size_t v) {
        f[at] = std::uint8_t(v);
        f[at + 1] = std::uint8_t(v >> 8);
    };
    f[0] = 'M';
    f[1] = 'Z';
    // Bytes used in the last 512-byte page, then pages rounded up: a total of 1032 gives 8 and 3.
    put(2, total % 512);
    put(4, (total + 511) / 512);
    put(6, mz.relocs.size());
    put(8, headersize / 16);
    put(10, mz.minalloc);
    put(12, 0xFFFF);
    put(14, mz.ss);
    put(16, mz.sp);
    put(20, mz.ip);
    put(22, mz.cs);
    put(24, 32);
    for (std::size_t i = 0; i < mz.relocs.size(); ++i) {
        put(32 + i * 4, mz.relocs[i].first);
        put(34 + i * 4, mz.relocs[i].second);
    }
    f.insert(f.end(), mz.image.begin(), mz.image.end());
    return f;
}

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
    if (flushesatinput < 0) flushesatinput = flushes;
    n = std::min(n, in.size() - pos);
    std::memcpy(buf, in.data() + pos, n);
    pos += n;
    return n;
}

void MemoryHost::output(int handle, const char* data, std::size_t n) {
    // Both handles draw on one room: with 5 left, an 8-byte write keeps 5 bytes and sets failed.
    // The npos value means no limit and is never reduced.
    if (n > room) {
        failed = true;
        n = room;
    }
    room -= room == std::string::npos ? 0 : n;
    (handle == 2 ? err : out).append(data, n);
}

}  // namespace dosruntest
