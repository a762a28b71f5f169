// The runner's OS/2 1.x layer on bound programs our linker makes from
// hand-made modules: the start registers OS/2 sets, DOSCALLS from the host,
// the DOS half on request, and one clear line for every kind of bad NE
// input (each a small change to a good file).
#include <gtest/gtest.h>

#include <map>

#include "common/failure.h"
#include "dosrun/dosrun.h"
#include "formats/exe.h"
#include "linker/linker.h"
#include "linker/omf.h"
#include "tests/dosrun/fixture.h"
#include "tests/linker/omfbuild.h"

namespace {

using omfbuild::Bytes;
using omfbuild::Module;
using namespace omfbuild;

// Stores AX, BX, CX, DS, ES, BP, SS and SP as they are at the entry into
// DGROUP:0, writes those 16 bytes with DosWrite and ends with DosExit(1, 7).
// The DOS half's DosWrite writes "dos" instead.
Bytes bound() {
    Module m;
    m.theadr("regs.asm").coment(0x9F, "os2.lib");
    m.lnames({"", "DGROUP", "_TEXT", "CODE", "_DATA", "DATA", "STACK"});
    const Bytes code{
        0xA3, 0x00, 0x00,              // mov [0], ax
        0x89, 0x1E, 0x02, 0x00,        // mov [2], bx
        0x89, 0x0E, 0x04, 0x00,        // mov [4], cx
        0x8C, 0x1E, 0x06, 0x00,        // mov [6], ds
        0x8C, 0x06, 0x08, 0x00,        // mov [8], es
        0x89, 0x2E, 0x0A, 0x00,        // mov [10], bp
        0x8C, 0x16, 0x0C, 0x00,        // mov [12], ss
        0x89, 0x26, 0x0E, 0x00,        // mov [14], sp
        0xB8, 0x01, 0x00, 0x50,        // push 1 (handle)
        0x1E,                          // push ds
        0xB8, 0x00, 0x00, 0x50,        // push 0 (buffer)
        0xB8, 0x10, 0x00, 0x50,        // push 16 (length)
        0x1E,                          // push ds
        0xB8, 0x10, 0x00, 0x50,        // push 16 (where the count goes)
        0x9A, 0, 0, 0, 0,              // call far DOSWRITE (its pointer at 50)
        0xB8, 0x01, 0x00, 0x50,        // push 1 (the process)
        0xB8, 0x07, 0x00, 0x50,        // push 7 (its result)
        0x9A, 0, 0, 0, 0,              // call far DOSEXIT (its pointer at 63)
    };
    m.segdef(0x48, static_cast<unsigned>(code.size()), 3, 4).segdef(0x48, 18, 5, 6).segdef(0x74, 0x100, 7, 7).grpdef(2, {2, 3});
    m.extdef({"DOSWRITE", "DOSEXIT"});
    m.ledata(1, 0, code);
    Bytes fx;
    Module::fixup(fx, true, L_POINTER, 50, F_TARGET, 0, T_EXT, 1, 0);
    Module::fixup(fx, true, L_POINTER, 63, F_TARGET, 0, T_EXT, 2, 0);
    m.fixupp(fx);
    m.ledata(2, 0, Bytes(18, 0));
    m.modend(1, 0);

    // The DOS implementation: DOSWRITE prints "dos" through interrupt 21h.
    Module dos;
    dos.theadr("dosimpl").lnames({"", "_TEXT", "CODE"});
    const Bytes impl{0xB4, 0x02, 0xB2, 'd', 0xCD, 0x21, 0xB2, 'o', 0xCD, 0x21, 0xB2, 's', 0xCD, 0x21,
                     0x31, 0xC0, 0xCA, 0x0C, 0x00,  // xor ax, ax; retf 12
                     0xB8, 0x07, 0x4C, 0xCD, 0x21};  // DOSEXIT: mov ax, 4C07h; int 21h
    dos.segdef(0x48, static_cast<unsigned>(impl.size()), 2, 3).pubdef(0, 1, {{"DOSWRITE", 0}, {"DOSEXIT", 19}});
    dos.ledata(1, 0, impl).modend();
    const std::map<std::string, Bytes> shelf{
        {"os2.lib", linker::omf::writelibrary({linker::omf::importmodule({"DOSWRITE", "DOSCALLS", true, 138, ""}),
                                               linker::omf::importmodule({"DOSEXIT", "DOSCALLS", true, 5, ""})})},
        {"os2dos.lib", linker::omf::writelibrary({dos.bytes})}};
    const linker::Output out = linker::link("regs.obj", m.bytes, [&shelf](const std::string& name) -> std::optional<Bytes> {
        const auto it = shelf.find(name);
        if (it == shelf.end()) return std::nullopt;
        return it->second;
    });
    return out.exe;
}

namespace mz = formats::mz;
namespace ne = formats::ne;

unsigned word(const Bytes& b, std::size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
void setword(Bytes& b, std::size_t at, unsigned v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

// Where things are in a bound file.
struct Layout {
    std::size_t ne, segtab, code, relocs;  // relocs: the count word after the code
    explicit Layout(const Bytes& f) {
        ne = word(f, mz::e_lfanew) | (word(f, mz::e_lfanew + 2) << 16);
        segtab = ne + word(f, ne + ne::ne_segtab);
        code = std::size_t(word(f, segtab + ne::ns_sector)) << word(f, ne + ne::ne_align);
        relocs = code + word(f, segtab + ne::ns_cbseg);
    }
    std::size_t reloc(int i) const { return relocs + 2 + ne::relocentry * std::size_t(i); }
};

struct Outcome {
    std::string out, failure;
    int status = -1;
};

Outcome runit(const Bytes& file, bool doshalf = false, bool unicorn = false) {
    dosruntest::MemoryHost host;
    dosrun::Options o;
    o.doshalf = doshalf;
    o.unicorn = unicorn;
    o.budget = 100000;
    Outcome r;
    try {
        r.status = dosrun::run("regs.exe", file, {"a", "b"}, o, host).status;
    } catch (const common::Failure& f) {
        r.failure = f.message;
    }
    r.out = host.out;
    return r;
}

TEST(Os2Layer, StartRegistersAsOs2SetsThem) {
    const Bytes file = bound();
    for (bool unicorn : {false, true}) {
        const Outcome r = runit(file, false, unicorn);
        ASSERT_EQ(r.failure, "");
        EXPECT_EQ(r.status, 7);
        ASSERT_EQ(r.out.size(), 16u);
        const Bytes regs(r.out.begin(), r.out.end());
        EXPECT_EQ(word(regs, 0), 0x0080u);                       // AX: the environment
        EXPECT_EQ(word(regs, 2), sizeof "\0C:\\REGS.EXE" - 0u);  // BX: the command line in it
        EXPECT_EQ(word(regs, 4), 0x20u + 0x100u);                // CX: the data, then the stack
        EXPECT_EQ(word(regs, 6), word(regs, 12));                // DS = SS = DGROUP
        EXPECT_EQ(word(regs, 8), 0u);                            // ES
        EXPECT_EQ(word(regs, 10), 0u);                           // BP
        EXPECT_EQ(word(regs, 14), 0x120u);                       // SP from the header
    }
}

TEST(Os2Layer, DosOptionRunsTheDosHalf) {
    const Outcome r = runit(bound(), true);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out, "dos");
    EXPECT_EQ(r.status, 7);
}

TEST(Os2Layer, BadInputIsOneClearLine) {
    const Bytes good = bound();
    const Layout l(good);
    using Change = std::function<void(Bytes&)>;
    struct Case {
        const char* what;
        Change change;
        std::string message;  // after "dosrun: regs.exe: "
    };
    const std::string bad = "bad NE executable: ";
    const Case cases[] = {
        {"no MZ signature", [&](Bytes& f) { f[0] = 'X'; }, "not an MZ executable: no MZ signature"},
        {"cut inside the header", [&](Bytes& f) { f.resize(l.ne + ne::headersize / 2); }, bad + "truncated NE header"},
        {"no segments", [&](Bytes& f) { setword(f, l.ne + ne::ne_cseg, 0); }, bad + "no segments"},
        {"alignment", [&](Bytes& f) { setword(f, l.ne + ne::ne_align, 16); }, bad + "alignment shift 16 above 15"},
        {"segment table outside", [&](Bytes& f) { setword(f, l.ne + ne::ne_segtab, 0xFFF0); }, bad + "segment table outside the file"},
        {"many segments", [&](Bytes& f) { setword(f, l.ne + ne::ne_cseg, 0x4000); }, bad + "segment table outside the file"},
        {"module table outside", [&](Bytes& f) { setword(f, l.ne + ne::ne_modtab, 0xFFF0); }, bad + "module reference table outside the file"},
        {"segment data outside", [&](Bytes& f) { setword(f, l.segtab, 0xFFFF); }, bad + "segment 1: its data lie outside the file"},
        {"autodata beyond 64 KB", [&](Bytes& f) { setword(f, l.segtab + ne::segmententry + ne::ns_minalloc, 0xFF01); }, bad + "automatic data segment larger than 64 KB"},
        {"autodata none of them", [&](Bytes& f) { setword(f, l.ne + ne::ne_autodata, 3); }, bad + "automatic data segment 3 of 2"},
        {"records outside", [&](Bytes& f) { setword(f, l.relocs, 0x7000); }, bad + "relocation records of segment 1 outside the file"},
        {"chain loops", [&](Bytes& f) { setword(f, l.code + word(f, l.reloc(0) + ne::nr_soff), word(f, l.reloc(0) + ne::nr_soff)); },
         bad + "relocation chain loops in segment 1"},
        {"chain leaves", [&](Bytes& f) { setword(f, l.code + word(f, l.reloc(0) + ne::nr_soff), 0xFF00); },
         bad + "relocation at 65280 outside its segment in segment 1"},
        {"site outside", [&](Bytes& f) { setword(f, l.reloc(0) + ne::nr_soff, 0x4000); }, bad + "relocation at 16384 outside its segment in segment 1"},
        {"source type", [&](Bytes& f) { f[l.reloc(0)] = 11; }, bad + "relocation of source type 11 in segment 1"},
        {"os fixup", [&](Bytes& f) { f[l.reloc(0) + ne::nr_flags] = 3; }, bad + "operating-system fixup in segment 1"},
        {"segment reference", [&](Bytes& f) { f[l.reloc(0) + ne::nr_flags] = 0; f[l.reloc(0) + ne::nr_target1] = 9; }, bad + "reference to segment 9 in segment 1"},
        {"movable entry", [&](Bytes& f) { f[l.reloc(0) + ne::nr_flags] = 0; f[l.reloc(0) + ne::nr_target1] = 0xFF; }, bad + "reference to a movable entry in segment 1"},
        {"module index", [&](Bytes& f) { setword(f, l.reloc(0) + ne::nr_target1, 2); }, bad + "import from module 2 of 1"},
        {"imported name outside", [&](Bytes& f) { setword(f, l.ne + word(f, l.ne + ne::ne_modtab), 0xF000); }, bad + "imported name outside the file"},
        {"entry segment", [&](Bytes& f) { setword(f, l.ne + ne::ne_csip + 2, 5); }, bad + "entry point in segment 5 of 2"},
        {"entry offset", [&](Bytes& f) { setword(f, l.ne + ne::ne_csip, 0x1000); }, bad + "entry point outside its segment"},
        {"stack segment", [&](Bytes& f) { setword(f, l.ne + ne::ne_sssp + 2, 4); }, bad + "stack in segment 4 of 2"},
        {"stack pointer", [&](Bytes& f) { setword(f, l.ne + ne::ne_sssp, 0x8000); }, bad + "stack pointer outside its segment"},
        {"other ordinal", [&](Bytes& f) { setword(f, l.reloc(0) + ne::nr_target2, 139); }, "imports DOSCALLS.139, which this runner does not provide"},
        {"other module", [&](Bytes& f) { f[l.ne + word(f, l.ne + ne::ne_imptab) + 9] = 'Z'; }, "imports DOSCALLZ.138, which this runner does not provide"},
        {"unprintable name", [&](Bytes& f) { f[l.ne + word(f, l.ne + ne::ne_imptab) + 8] = '\r'; f[l.ne + word(f, l.ne + ne::ne_imptab) + 9] = '\n'; },
         "imports DOSCAL\\x0d\\x0a.138, which this runner does not provide"},
        {"by name", [&](Bytes& f) { f[l.reloc(0) + ne::nr_flags] = 2; setword(f, l.reloc(0) + ne::nr_target2, 1); },
         "imports DOSCALLS.DOSCALLS, which this runner does not provide"},
    };
    for (const Case& c : cases) {
        Bytes f = good;
        c.change(f);
        const Outcome r = runit(f);
        EXPECT_EQ(r.failure, "dosrun: regs.exe: " + c.message + "\n") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
    // Whatever is wrong with the OS/2 half, DOS runs the DOS half.
    Bytes f = good;
    setword(f, l.reloc(0) + ne::nr_target2, 139);
    EXPECT_EQ(runit(f, true).out, "dos");
}

}  // namespace
