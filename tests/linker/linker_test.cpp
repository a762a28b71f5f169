// The linker in-process on hand-made modules: the MZ header and relocation
// table of a known program, its code as an independent disassembler reads
// it, segment order, libraries, the start-up rule, and every error.
#include <gtest/gtest.h>

#include <map>

#include "common/failure.h"
#include "formats/exe.h"
#include "linker/linker.h"
#include "linker/omf.h"
#include "tests/linker/omfbuild.h"
#include "tests/support/process.h"

namespace {

using omfbuild::Bytes;
using omfbuild::Module;
using namespace omfbuild;

// Libraries by name, for the finder of a link.
using Shelf = std::map<std::string, Bytes>;

// Every link runs under the object name prog.obj, so the expected messages can spell it out. The
// finder answers from the shelf alone and returns nullopt for an absent name, which is how a test
// provokes "cannot find library".
linker::Output linkit(const Bytes& object, const Shelf& shelf = {}) {
    return linker::link("prog.obj", object, [&shelf](const std::string& name) -> std::optional<Bytes> {
        const auto it = shelf.find(name);
        if (it == shelf.end()) return std::nullopt;
        return it->second;
    });
}

// Turns a failed link into its message, to be compared as a whole. Only common::Failure is caught,
// so another exception still ends the test as an error, and a link that succeeds gives "(no
// failure)", which equals no expected message.
std::string failure(const Bytes& object, const Shelf& shelf = {}) {
    try {
        linkit(object, shelf);
    } catch (const common::Failure& f) {
        return f.message;
    }
    return "(no failure)";
}

namespace mz = formats::mz;

// Little-endian, as in the MZ header: bytes 10 01 give 0110h. at() throws beyond the end, so a
// short image fails the test instead of being read out of bounds.
unsigned word(const Bytes& b, std::size_t at) { return b.at(at) | (b.at(at + 1) << 8); }

// ---- the known program ------------------------------------------------------

// The main module: DGROUP of _DATA and STACK, a base fixup (mov ax, DGROUP),
// an offset through the group, a far call and a near call to externals, and
// a far jump within the module.
Module mainmodule() {
    Module m;
    m.theadr("prog.asm").lnames({"", "DGROUP", "_TEXT", "CODE", "_DATA", "DATA", "STACK"});
    // Name and class are 1-based indexes into LNAMES, where the empty name takes 1, so 3, 4 is
    // _TEXT of class CODE. Segments count from 1 in SEGDEF order, which makes the group's {2, 3}
    // _DATA and STACK. 48h is word-aligned and public, 74h paragraph-aligned and of the stack
    // kind.
    m.segdef(0x48, 0x1E, 3, 4).segdef(0x48, 6, 5, 6).segdef(0x74, 0x100, 7, 7).grpdef(2, {2, 3});
    // Externals are also numbered from 1. The lower-case nearfn has to meet the public NEARFN of
    // the helpers, so this program links only if names match without regard to case.
    m.extdef({"FARFN", "nearfn"});
    m.ledata(1, 0, {0xB8, 0, 0, 0x8E, 0xD8, 0xBA, 0, 0, 0xB4, 0x09, 0xCD, 0x21, 0x9A, 0, 0, 0, 0,
                    0xE8, 0, 0, 0xEA, 0, 0, 0, 0, 0xB8, 0x00, 0x4C, 0xCD, 0x21});
    Bytes fx;
    // The position is that of the operand, not of the opcode: B8 stands at 0, so its word is at 1.
    // In the same way the far call at 0Ch is patched at 0Dh, the near call at 11h at 12h, and the
    // far jump at 14h at 15h.
    Module::fixup(fx, true, L_BASE, 0x01, F_GRP, 1, T_GRP, 1, 0);
    Module::fixup(fx, true, L_OFFSET, 0x06, F_GRP, 1, T_SEG, 2, 0);
    Module::fixup(fx, true, L_POINTER, 0x0D, F_TARGET, 0, T_EXT, 1, 0);
    // The only self-relative fixup here. It counts from the end of its word: NEARFN lands at 1Eh
    // and the word ends at 14h, so 0Ah is stored, and no relocation is needed because the distance
    // holds at any load address.
    Module::fixup(fx, false, L_OFFSET, 0x12, F_TARGET, 0, T_EXT, 2, 0);
    Module::fixup(fx, true, L_POINTER, 0x15, F_TARGET, 0, T_SEG, 1, 0x19);
    m.fixupp(fx);
    m.ledata(2, 0, {'H', 'e', 'l', 'l', 'o', '$'});
    // Names segment 1, offset 0 as the program's start. A modend() without arguments gives none,
    // as in the helpers, so in a joined object the entry comes from this module.
    m.modend(1, 0);
    return m;
}

// A second module: NEARFN in _TEXT, FARFN in a paragraph-aligned FARSEG.
Module helpers(const std::string& name = "helpers") {
    Module m;
    m.theadr(name).lnames({"", "_TEXT", "CODE", "FARSEG"});
    // The two alignments decide the addresses the tests expect. The word-aligned _TEXT piece joins
    // the main module's 1Eh bytes at 1Eh, and the paragraph-aligned FARSEG moves up from 1Fh to
    // 20h, which makes FARFN 0002:0000.
    m.segdef(0x48, 1, 2, 3).segdef(0x68, 1, 4, 3);
    // The arguments are group, segment, then names with offsets; group 0 means the public belongs
    // to no group.
    m.pubdef(0, 1, {{"NEARFN", 0}}).pubdef(0, 2, {{"FARFN", 0}});
    // C3 is a near return and CB a far one, matching the way the main module calls each function.
    m.ledata(1, 0, {0xC3}).ledata(2, 0, {0xCB});
    m.modend();
    return m;
}

// An object may hold several modules back to back, and the linker takes them in that order. The
// first one's pieces come first in the combined segments, so swapping the arguments would change
// the addresses.
Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

TEST(Linker, HeaderOfAKnownProgram) {
    const auto out = linkit(concat(mainmodule().bytes, helpers().bytes));
    const Bytes& exe = out.exe;
    // The header is 1Ch fixed bytes and 3 relocations of 4 bytes, 28h, rounded up to 30h. The
    // image adds 28h up to the end of "Hello$". STACK has no data, so it takes memory but no room
    // in the file.
    ASSERT_EQ(exe.size(), 0x58u);
    EXPECT_EQ(exe[0], 'M');
    EXPECT_EQ(exe[1], 'Z');
    struct Field {
        const char* name;
        std::size_t at;
        unsigned value;
    };
    // STACK starts at the paragraph after the data, 30h, and ends at 130h. DGROUP begins at 20h,
    // so SS is 2 and SP is 130h - 20h = 110h. The memory beyond the file's image is 130h - 28h =
    // 108h bytes, which rounds up to 11h paragraphs.
    const Field fields[] = {
        {"bytes in last page", mz::e_cblp, 0x58},   {"pages", mz::e_cp, 1},
        {"relocations", mz::e_crlc, 3},             {"header paragraphs", mz::e_cparhdr, 3},
        {"min alloc", mz::e_minalloc, 0x11},        {"max alloc", mz::e_maxalloc, 0xFFFF},
        {"SS (DGROUP)", mz::e_ss, 2},               {"SP (stack top)", mz::e_sp, 0x110},
        {"IP", mz::e_ip, 0},                        {"CS", mz::e_cs, 0},
        {"relocation table", mz::e_lfarlc, 0x1C},   {"overlay", mz::e_ovno, 0},
    };
    for (const Field& f : fields) EXPECT_EQ(word(exe, f.at), f.value) << f.name;
    // The relocation table, right after the fixed fields: offset, segment of
    // every segment word.
    const unsigned relocs[][2] = {{0x01, 0}, {0x0F, 0}, {0x17, 0}};
    // The base fixup's segment word is at its own position, 01h. A far pointer has its segment
    // word after the offset, hence 0Dh + 2 = 0Fh and 15h + 2 = 17h. The offset fixup and the near
    // call add no entry.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(word(exe, mz::fixedsize + mz::relocentry * i), relocs[i][0]) << "relocation " << i;
        EXPECT_EQ(word(exe, mz::fixedsize + mz::relocentry * i + 2), relocs[i][1]) << "relocation " << i;
    }
    // Data follows the code, DGROUP from paragraph 2.
    EXPECT_EQ(std::string(exe.begin() + 0x30 + 0x22, exe.begin() + 0x30 + 0x28), "Hello$");
    EXPECT_NE(out.map.find("DGROUP"), std::string::npos);
    // A public is listed by the frame of its segment: FARSEG starts at 20h, which is paragraph 2,
    // offset 0.
    EXPECT_NE(out.map.find(" 0002:0000       FARFN"), std::string::npos) << out.map;
    EXPECT_NE(out.map.find("Program entry point at 0000:0000"), std::string::npos);
}

TEST(Linker, CodeAsAnIndependentDisassemblerReadsIt) {
    // The disassembler is an outside program, so a machine without it skips the test rather than
    // failing it.
    if (!testsupport::exists("/usr/bin/ndisasm")) GTEST_SKIP() << "ndisasm (nasm) is not installed";
    const auto out = linkit(concat(mainmodule().bytes, helpers().bytes));
    testsupport::TempDir dir;
    // Skips the 30h header bytes and takes 1Fh of code: the main module's 1Eh and the one-byte
    // NEARFN. Stopping there keeps the padding before FARSEG out of the listing.
    testsupport::spit(dir.file("code.bin"), std::string(out.exe.begin() + 0x30, out.exe.begin() + 0x30 + 0x1F));
    const auto r = testsupport::run({"/usr/bin/ndisasm", "-b", "16", "code.bin"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The file is read from address 0, the same as _TEXT's offset, so the targets can be checked
    // by eye: E8 0A 00 ends at 14h, and 14h + 0Ah = 1Eh is the ret on the last line.
    EXPECT_EQ(r.out,
              "00000000  B80200            mov ax,0x2\n"
              "00000003  8ED8              mov ds,ax\n"
              "00000005  BA0200            mov dx,0x2\n"
              "00000008  B409              mov ah,0x9\n"
              "0000000A  CD21              int 0x21\n"
              "0000000C  9A00000200        call 0x2:0x0\n"
              "00000011  E80A00            call 0x1e\n"
              "00000014  EA19000000        jmp 0x0:0x19\n"
              "00000019  B8004C            mov ax,0x4c00\n"
              "0000001C  CD21              int 0x21\n"
              "0000001E  C3                ret\n");
}

// ---- every fixup kind -----------------------------------------------------

// _TEXT 0..21h, CONST 30h..4Fh and _DATA 50h..5Fh in DGROUP (frame 30h),
// FARSEG 60h..63h; VAR at _DATA:2 (a DGROUP public), FARV at FARSEG:1.
// One fixup at _TEXT:10h.
Module fixupmodule(const Bytes& fixup) {
    Module m;
    m.theadr("fix").lnames({"", "DGROUP", "_TEXT", "CODE", "CONST", "DATA", "_DATA", "FARSEG", "FAR"});
    // CONST and FARSEG are paragraph-aligned (68h) and the other two word-aligned (48h). So CONST
    // moves up from 22h to 30h, and _DATA follows it directly at 50h.
    m.segdef(0x48, 0x22, 3, 4).segdef(0x68, 0x20, 5, 6).segdef(0x48, 0x10, 7, 6).segdef(0x68, 4, 8, 9);
    m.grpdef(2, {2, 3});
    // VAR is declared in group 1 and FARV in none, which decides the frame when a fixup takes that
    // of its target. The module also imports both names, so external targets resolve without a
    // second module.
    m.pubdef(1, 3, {{"VAR", 2}}).pubdef(0, 4, {{"FARV", 1}}).extdef({"VAR", "FARV"});
    // The code is all zeros, so whatever shows up at 10h comes from the fixup alone, with no
    // addend from the data.
    m.ledata(1, 0, Bytes(0x22, 0)).fixupp(fixup).modend(1, 0);
    return m;
}

TEST(Linker, EveryFixupKind) {
    struct Case {
        const char* what;
        bool segrel;
        int loc;
        std::uint8_t frame;
        int fi;
        std::uint8_t target;
        int ti;
        unsigned disp;
        Bytes at10;  // the bytes at _TEXT:10h afterwards
        unsigned relocs;
    };
    // VAR lies at 52h, so from DGROUP's frame it is 52h - 30h = 22h, and 25h with displacement 3.
    // The high byte is that of 60h + 1A0h = 200h. The self-relative word ends at 12h, giving 20h -
    // 12h = 0Eh; the byte ends at 11h, giving -11h, or EFh.
    const Case cases[] = {
        {"offset, frame of its segment", true, L_OFFSET, F_SEG, 3, T_SEG, 3, 4, {0x04, 0x00}, 0},
        {"offset, frame of the group", true, L_OFFSET, F_GRP, 1, T_SEG, 3, 4, {0x24, 0x00}, 0},
        {"offset, frame of the location", true, L_OFFSET, F_LOC, 0, T_SEG, 1, 6, {0x06, 0x00}, 0},
        {"offset of a group public, frame of the target", true, L_OFFSET, F_TARGET, 0, T_EXT, 1, 0, {0x22, 0x00}, 0},
        {"offset, frame of an external", true, L_OFFSET, F_EXT, 2, T_EXT, 2, 0, {0x01, 0x00}, 0},
        {"offset of an external plus displacement", true, L_OFFSET, F_GRP, 1, T_EXT, 1, 3, {0x25, 0x00}, 0},
        {"segment base of a segment", true, L_BASE, F_TARGET, 0, T_SEG, 3, 0, {0x05, 0x00}, 1},
        {"segment base of the group", true, L_BASE, F_GRP, 1, T_GRP, 1, 0, {0x03, 0x00}, 1},
        {"low byte", true, L_LOBYTE, F_GRP, 1, T_EXT, 1, 0, {0x22, 0x00}, 0},
        {"high byte", true, 4, F_SEG, 1, T_SEG, 4, 0x1A0, {0x02, 0x00}, 0},
        {"far pointer", true, L_POINTER, F_TARGET, 0, T_EXT, 2, 0, {0x01, 0x00, 0x06, 0x00}, 1},
        {"self-relative word", false, L_OFFSET, F_LOC, 0, T_SEG, 1, 0x20, {0x0E, 0x00}, 0},
        {"self-relative byte backwards", false, L_LOBYTE, F_TARGET, 0, T_SEG, 1, 0, {0xEF, 0x00}, 0},
    };
    for (const Case& c : cases) {
        Bytes fx;
        Module::fixup(fx, c.segrel, c.loc, 0x10, c.frame, c.fi, c.target, c.ti, c.disp);
        const auto out = linkit(fixupmodule(fx).bytes);
        // The image starts where the header's own paragraph count says, so the check doesn't
        // depend on the size of the relocation table.
        const std::size_t code = word(out.exe, mz::e_cparhdr) * mz::paragraph;
        // Only as many bytes as the case lists are compared. The one-byte kinds list two, so that
        // a fixup writing a whole word over its neighbour would show.
        EXPECT_EQ(Bytes(out.exe.begin() + code + 0x10, out.exe.begin() + code + 0x10 + c.at10.size()), c.at10) << c.what;
        EXPECT_EQ(word(out.exe, mz::e_crlc), c.relocs) << c.what;
        if (c.relocs == 1) {
            // The relocation must point at the segment word: the fixup's own place for a base, two
            // bytes further for a far pointer, whose offset comes first.
            EXPECT_EQ(word(out.exe, mz::fixedsize), c.loc == L_POINTER ? 0x12u : 0x10u) << c.what;
        }
    }
}

// ---- order, libraries, start-up --------------------------------------------

// Segments named in the order DATA, STACK, BSS, CODE, each one byte of data.
Module scrambled(bool dosseg) {
    Module m;
    m.theadr("order");
    // Comment class 9Eh asks for the DOSSEG order. It goes after THEADR, since a module has to
    // begin with that record.
    if (dosseg) m.coment(0x9E);
    m.lnames({"", "DGROUP", "_DATA", "DATA", "STACK", "_BSS", "BSS", "_TEXT", "CODE", "FAR_DATA", "FAR"});
    m.segdef(0x48, 1, 3, 4).segdef(0x74, 0x10, 5, 5).segdef(0x48, 1, 6, 7).segdef(0x48, 1, 8, 9).segdef(0x28, 1, 10, 11);
    // FAR_DATA and _TEXT stay out of the group, which lets the DOSSEG case tell far data from the
    // data of DGROUP.
    m.grpdef(2, {1, 2, 3});
    m.ledata(1, 0, {'d'}).ledata(3, 0, {'b'}).ledata(4, 0, {0x90}).ledata(5, 0, {'f'});
    m.modend(4, 0);
    return m;
}

TEST(Linker, SegmentOrder) {
    struct Case {
        bool dosseg;
        std::vector<const char*> order;
    };
    const Case cases[] = {
        {true, {"_TEXT", "FAR_DATA", "_DATA", "_BSS", "STACK"}},   // code, non-DGROUP, data, BSS, stack
        {false, {"_DATA", "STACK", "_BSS", "_TEXT", "FAR_DATA"}},  // classes in order of appearance
    };
    for (const Case& c : cases) {
        const auto out = linkit(scrambled(c.dosseg).bytes);
        std::vector<std::pair<std::size_t, std::string>> at;
        // The place of a name in the map stands for its place in the program. The spaces on both
        // sides keep _DATA from being found inside FAR_DATA.
        for (const char* n : c.order) at.emplace_back(out.map.find(std::string(" ") + n + " "), n);
        // Comparing neighbours is enough, as the order of the rest follows from it.
        for (std::size_t i = 1; i < at.size(); ++i)
            EXPECT_LT(at[i - 1].first, at[i].first) << at[i - 1].second << " before " << at[i].second << "\n" << out.map;
    }
}

// Names as long as a record holds appear whole in the map, each line with
// its line end: the map's lines have no width to be cut at. An empty
// segment stops where it starts.
TEST(Linker, MapLines) {
    // A name in a record is preceded by a one-byte length, so 255 is the limit; these stay below
    // it but are far wider than a usual map column.
    const std::string seg(200, 'S'), cls(200, 'C'), grp(250, 'G'), pub(240, 'P');
    Module m;
    // With 48h a length of 0 really is an empty segment, while the big bit in 62h makes a 0 mean
    // 64K. EMPTY is word-aligned after one byte of code, so it starts and stops at 2 with length
    // 0.
    m.theadr("long").lnames({"", seg, cls, grp, "EMPTY", "DATA"}).segdef(0x48, 1, 2, 3).segdef(0x48, 0, 5, 6).grpdef(4, {1});
    m.pubdef(0, 1, {{pub, 0}}).ledata(1, 0, {0xC3}).modend(1, 0);
    const auto out = linkit(m.bytes);
    // The line end is part of each expected text, so a line cut short or run into the next one
    // fails. The EMPTY line also begins with a line end and is thereby matched whole.
    for (const std::string& line : {" " + seg + " " + cls + "\n", " 0000:0   " + grp + "\n", "       " + pub + "\n",
                                    std::string("\n 00002H 00002H 00000H EMPTY              DATA\n")})
        EXPECT_NE(out.map.find(line), std::string::npos) << line.substr(0, 20) << "...\n" << out.map;
}

TEST(Linker, LibraryModulesOnlyWhenNeeded) {
    Module unused;
    unused.theadr("unused").lnames({"", "_TEXT", "CODE", "UNUSED_SEG"}).segdef(0x48, 4, 4, 3);
    unused.pubdef(0, 1, {{"NOBODY", 0}}).ledata(1, 0, {1, 2, 3, 4}).modend();
    // The unwanted module is put first, so a linker that simply took modules in file order would
    // pull it in.
    const Bytes lib = linker::omf::writelibrary({unused.bytes, helpers().bytes});
    Module prog = mainmodule();
    // The same program naming the library instead of carrying the helpers.
    Module lead;
    // Comment class 9Fh names a library to search. The name has no extension here, and the finder
    // is asked for tools.lib.
    lead.theadr("prog.asm").coment(0x9F, "tools");
    Bytes object = lead.bytes;
    // A THEADR for prog.asm is 13 bytes: type 1, length 2, name length 1, name 8, checksum 1.
    // Dropping it leaves a single module, headed by the records of lead.
    object.insert(object.end(), prog.bytes.begin() + 13, prog.bytes.end());  // past its THEADR
    const auto out = linkit(object, {{"tools.lib", lib}});
    const auto direct = linkit(concat(mainmodule().bytes, helpers().bytes));
    // Whether the helpers come from the object or from a library must not change a byte of the
    // program.
    EXPECT_EQ(out.exe, direct.exe);
    EXPECT_EQ(out.map.find("UNUSED_SEG"), std::string::npos);
    // The same object without a shelf shows that the library comment was really read.
    EXPECT_EQ(failure(object), "prog.obj: error: cannot find library tools.lib\n");
}

TEST(Linker, LibraryDictionaryFindsEveryNameByItsHash) {
    std::vector<Bytes> mods;
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        Module m;
        const std::string n = "Routine_" + std::to_string(i * 7919);
        m.theadr("m" + std::to_string(i)).lnames({"", "_TEXT", "CODE"}).segdef(0x48, 1, 2, 3);
        m.pubdef(0, 1, {{n, 0}}).ledata(1, 0, {0xC3}).modend();
        mods.push_back(m.bytes);
        names.push_back(n);
    }
    const Bytes lib = linker::omf::writelibrary(mods);
    const auto read = linker::omf::readlibrary("many.lib", lib);
    ASSERT_EQ(read.modules.size(), 60u);
    // The library header gives the dictionary's block count as a word at 7 and its file offset
    // from 3 on, of which three bytes are enough for a library this small.
    const unsigned blocks = word(lib, 7);
    const std::size_t dict = lib[3] | (lib[4] << 8) | (lib[5] << 16);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The reader's dictionary is keyed by the upper-case name and yields the position of the
        // module that defines it, here in the order the modules were written.
        EXPECT_EQ(read.dictionary.at(linker::omf::upper(names[i])), read.modules[i]);
        // Probe as a linker of the family does: block and bucket steps.
        const auto h = linker::omf::dicthash(names[i], blocks);
        bool found = false;
        unsigned block = h.block;
        // Steps through the blocks, wrapping at the end, and tries at most as many as there are,
        // so a missing name ends the loop.
        for (unsigned b = 0; b < blocks && !found; ++b, block = (block + h.blockdelta) % blocks) {
            const std::uint8_t* blk = lib.data() + dict + 512 * block;
            unsigned bucket = h.bucket;
            for (unsigned k = 0; k < 37 && !found; ++k, bucket = (bucket + h.bucketdelta) % 37) {
                // An empty bucket ends the search within this block only; the outer loop then goes
                // on to the next.
                if (blk[bucket] == 0) break;
                // A bucket is one byte and holds half the entry's offset, which is how it reaches
                // across a 512-byte block. The entry is a length byte followed by the name.
                const std::uint8_t* e = blk + 2 * blk[bucket];
                found = std::string(reinterpret_cast<const char*>(e + 1), e[0]) == names[i];
            }
        }
        EXPECT_TRUE(found) << names[i];
    }
}

TEST(Linker, StartUpModuleTakesTheEntryAndJumpsToMainStart) {
    // The start-up: jmp far MAINSTART, and its own start address.
    Module startup;
    startup.theadr("startup").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 5, 2, 3);
    // HOOK exists only to be asked for, which gets this module out of the library. MAINSTART is
    // defined by neither module: the linker itself supplies it as the program's start.
    startup.extdef({"MAINSTART"}).pubdef(0, 1, {{"HOOK", 0}});
    startup.ledata(1, 0, {0xEA, 0, 0, 0, 0});
    Bytes fx;
    Module::fixup(fx, true, L_POINTER, 1, F_TARGET, 0, T_EXT, 1, 0);
    startup.fixupp(fx).modend(1, 0);
    const Bytes lib = linker::omf::writelibrary({startup.bytes});
    Module prog;
    prog.theadr("p").coment(0x9F, "start.lib").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 4, 2, 3);
    // No code uses HOOK; importing it is enough to load the start-up. The start label is at 2
    // rather than 0, so that it can't be confused with the beginning of the segment.
    prog.extdef({"HOOK"}).ledata(1, 0, {0x90, 0x90, 0x90, 0xC3}).modend(1, 2);
    const auto out = linkit(prog.bytes, {{"start.lib", lib}});
    // The program's _TEXT (4 bytes) comes first; the start-up's piece at 4.
    EXPECT_EQ(word(out.exe, mz::e_ip), 4u);
    EXPECT_EQ(word(out.exe, mz::e_cs), 0u);
    const std::size_t code = word(out.exe, mz::e_cparhdr) * mz::paragraph;
    // The start-up's jump is at 4, so the offset half of its far pointer is at 5.
    EXPECT_EQ(out.exe[code + 4], 0xEA);
    EXPECT_EQ(word(out.exe, code + 5), 2u);  // MAINSTART: the program's own start
}

TEST(Linker, IteratedDataAndCaseInsensitiveNames) {
    Module m;
    m.theadr("it").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 9, 2, 3);
    // The module imports its own public under another spelling, to be joined with it regardless of
    // case.
    m.pubdef(0, 1, {{"Here", 8}}).extdef({"HERE"});
    // 2 x (2 x "ab"), then an offset word at 8... as one LIDATA and LEDATA.
    Bytes body{1, 0, 0, 2, 0, 1, 0, 2, 0, 0, 0, 2, 'a', 'b'};
    // Read as segment 1, offset 0, then a block repeated 2 times that holds 1 block, itself
    // repeated 2 times with no inner block and 2 bytes of content: 2 x 2 x "ab" fills the first 8
    // of the segment's 9 bytes.
    m.record(0xA2, body);
    m.ledata(1, 8, {0xC3});
    m.modend(1, 0);
    const auto out = linkit(m.bytes);
    const std::size_t code = word(out.exe, mz::e_cparhdr) * mz::paragraph;
    EXPECT_EQ(std::string(out.exe.begin() + code, out.exe.begin() + code + 8), "abababab");
}

// ---- errors ----------------------------------------------------------------

Bytes withbyte(Bytes b, std::size_t at, std::uint8_t v) {
    // The record's checksum is not recomputed, so changing a byte is enough to make it wrong. The
    // copy leaves the caller's object as it was.
    b.at(at) = v;
    return b;
}

TEST(Linker, Errors) {
    const Bytes good = concat(mainmodule().bytes, helpers().bytes);
    // Repeats both publics of the helpers under another module name, so that the message can tell
    // the two modules apart.
    Module dup = helpers("again");
    // A short jump to a label 300 bytes away: the program, or a module after
    // the known program's, which the message then names.
    auto farjump = [](bool start) {
        Module far;
        far.theadr("far").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 0x200, 2, 3);
        // The jump ends at 2 and AWAY is at 1F0h, so the displacement would be 1EEh, or 494, where
        // a signed byte goes up to 127.
        far.pubdef(0, 1, {{"AWAY", 0x1F0}}).extdef({"AWAY"}).ledata(1, 0, {0xEB, 0x00});
        Bytes fx;
        Module::fixup(fx, false, L_LOBYTE, 1, F_TARGET, 0, T_EXT, 1, 0);
        // As a later module it passes -1 and so names no start, since the known program has one
        // already. Its _TEXT piece then begins at 20h, which puts the fixup at 0021h in the
        // message.
        far.fixupp(fx).modend(start ? 1 : -1, 0);
        return far;
    };
    Module wide;  // an offset to a segment placed after a 64K one
    wide.theadr("wide").lnames({"", "_TEXT", "CODE", "BIG", "DATA", "FAR"});
    // BIG takes 64K from paragraph 1, that is 10h to 1000Fh, so the third segment starts at
    // 10010h, out of reach of a 16-bit offset from _TEXT's frame at 0.
    wide.segdef(0x48, 4, 2, 3).segdef(0x62, 0, 4, 5).segdef(0x48, 2, 6, 5);
    wide.ledata(1, 0, {0xB8, 0, 0, 0xC3});
    Bytes fx2;
    Module::fixup(fx2, true, L_OFFSET, 1, F_SEG, 1, T_SEG, 3, 0);
    wide.fixupp(fx2).modend(1, 0);
    Module nostart = helpers("nostart");
    Module nodata;
    nodata.theadr("nd").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 4, 2, 3);
    Bytes fx3;
    // The fixup itself is well formed; what it lacks is an LEDATA before it to say which bytes it
    // patches.
    Module::fixup(fx3, true, L_OFFSET, 0, F_SEG, 1, T_SEG, 1, 0);
    nodata.fixupp(fx3).modend(1, 0);
    Module beyond;
    // Three bytes at offset 2 would end at 5 in a segment of 4.
    beyond.theadr("b").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 4, 2, 3).ledata(1, 2, {1, 2, 3}).modend(1, 0);
    Module badindex;
    badindex.theadr("x").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 4, 9, 3).modend();
    Module unknown;
    unknown.theadr("u").record(0xC2, {0, 0, 0}).modend();
    Module unterminated;
    unterminated.theadr("t").lnames({"", "_TEXT"});
    // One module that defines a name twice, or defines and imports it: the
    // message names the module being added, not yet among those loaded.
    Module twice;
    twice.theadr("prog.asm").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 2, 2, 3);
    // The spellings differ only in case and still collide; the message quotes the second one, at
    // which the clash is noticed.
    twice.pubdef(0, 1, {{"TWICE", 0}}).pubdef(0, 1, {{"twice", 1}}).ledata(1, 0, {0xC3, 0xC3}).modend(1, 0);
    Module both;
    both.theadr("prog.asm").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 1, 2, 3).pubdef(0, 1, {{"DOSBEEP", 0}});
    std::string impdef{'\x01', '\x01', '\x07'};  // IMPDEF by ordinal: name, module, ordinal 50
    // The length bytes are added as separate characters: inside one literal, \x08 followed by
    // DOSCALLS would take the D as a further hex digit. The final zero is added as a character
    // too, because a literal would end at it.
    impdef += std::string("DOSBEEP") + '\x08' + "DOSCALLS" + '\x32' + '\x00';
    both.coment(0xA0, impdef).ledata(1, 0, {0xC3}).modend(1, 0);
    Module twogroups;
    // Segment 1 is listed in both groups, which would give it two frames.
    twogroups.theadr("g").lnames({"", "_TEXT", "CODE", "ONE", "TWO"}).segdef(0x48, 1, 2, 3).grpdef(4, {1}).grpdef(5, {1});
    twogroups.ledata(1, 0, {0xC3}).modend(1, 0);

    struct Case {
        const char* what;
        Bytes object;
        const char* message;
    };
    // The first module goes by the file name alone, and later ones add their THEADR name in
    // brackets. Byte 12 of the good object is the checksum of its 13-byte THEADR, cutting at 20
    // leaves an LNAMES record unfinished, and starting at 13 removes the THEADR altogether.
    const Case cases[] = {
        {"unresolved", mainmodule().bytes, "prog.obj: error: unresolved external FARFN in prog.obj\n"},
        {"duplicate", concat(good, dup.bytes), "prog.obj: error: duplicate public NEARFN in prog.obj(helpers) and prog.obj(again)\n"},
        {"duplicate in one module", twice.bytes, "prog.obj: error: duplicate public twice in prog.obj and prog.obj\n"},
        {"public and import in one module", both.bytes,
         "prog.obj: error: import DOSBEEP in prog.obj is also a public of prog.obj\n"},
        {"short jump too far", farjump(true).bytes,
         "prog.obj: error: fixup overflow at prog.obj _TEXT:0001h: short displacement beyond 127 bytes\n"},
        {"short jump too far in a later module", concat(good, farjump(false).bytes),
         "prog.obj: error: fixup overflow at prog.obj(far) _TEXT:0021h: short displacement beyond 127 bytes\n"},
        {"offset beyond 64K", wide.bytes, "prog.obj: error: fixup overflow at prog.obj _TEXT:0001h: target outside its frame\n"},
        {"no start address", nostart.bytes, "prog.obj: error: no start address (the program has no \"end label\")\n"},
        {"bad checksum", withbyte(good, 12, 0x41), "prog.obj: error: bad checksum in THEADR record (80h) at offset 0000h\n"},
        {"record overruns the file", Bytes(good.begin(), good.begin() + 20),
         "prog.obj: error: LNAMES record (96h) at offset 000Dh overruns the file\n"},
        {"empty file", Bytes{}, "prog.obj: error: module ends without a MODEND record\n"},
        {"no THEADR", Bytes(good.begin() + 13, good.end()), "prog.obj: error: module does not begin with a THEADR record\n"},
        {"fixup before data", nodata.bytes,
         "prog.obj: error: malformed FIXUPP record (9Ch) at offset 0021h: fixup without a preceding data record\n"},
        {"data beyond its segment", beyond.bytes,
         "prog.obj: error: malformed LEDATA record (A0h) at offset 0020h: data beyond the end of segment _TEXT\n"},
        {"name index out of range", badindex.bytes,
         "prog.obj: error: malformed SEGDEF record (98h) at offset 0016h: name index 9 out of range\n"},
        {"unknown record", unknown.bytes, "prog.obj: error: unsupported record C2h at offset 0006h\n"},
        {"no MODEND", unterminated.bytes, "prog.obj: error: module ends without a MODEND record\n"},
        {"segment in two groups", twogroups.bytes, "prog.obj: error: segment _TEXT is in groups ONE and TWO\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.object), c.message) << c.what;
}

TEST(Linker, ProgramTooLargeForOneGroup) {
    Module m;
    m.theadr("g").lnames({"", "DGROUP", "_TEXT", "CODE", "A", "B", "DATA"});
    // A is a full 64K and B adds 10h, so the group comes to 65536 + 16 = 65552 bytes. No fixup
    // refers to it: the size alone is the error.
    m.segdef(0x48, 2, 3, 4).segdef(0x62, 0, 5, 7).segdef(0x48, 0x10, 6, 7).grpdef(2, {2, 3});
    m.ledata(1, 0, {0x90, 0xC3}).modend(1, 0);
    EXPECT_EQ(failure(m.bytes), "prog.obj: error: group DGROUP is larger than 64K (65552 bytes)\n");
}

TEST(Linker, SegmentLengthsAreBoundedBeforeAnythingIsAllocated) {
    // Twenty 64K segments promise more than any DOS program can hold.
    Module m;
    m.theadr("huge").lnames({"", "S", "DATA"});
    // 20 x 64K is 1.25 MiB, above the 1 MiB limit, though the object itself is tiny.
    for (int i = 0; i < 20; ++i) m.segdef(0x62, 0, 2, 3);
    m.modend();
    // The module has no start address either, so the expected message also shows that the lengths
    // are checked before that.
    const std::string msg = failure(m.bytes);
    EXPECT_NE(msg.find(": segments of more than 1 MiB in all\n"), std::string::npos) << msg;
}

}  // namespace
