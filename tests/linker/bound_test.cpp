// Bound programs: a program that calls imports becomes one file with a DOS
// half and an OS/2 half. The halves are checked with a reader of this test's
// own (header values, tables, segments, relocation records), against the
// map the linker writes, and against two outside readers: winedump (Wine's
// dumper) for the layout and file(1) for the kind of file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/failure.h"
#include "formats/exe.h"
#include "linker/linker.h"
#include "linker/omf.h"
#include "tests/linker/omfbuild.h"
#include "tests/pl0gen/pl0gen.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using omfbuild::Bytes;
using omfbuild::Module;
using namespace omfbuild;

namespace mz = formats::mz;
namespace ne = formats::ne;

// Joins two bytes low byte first, so FF 01 reads as 0x01FF. The casts to unsigned char matter:
// where char is signed, a byte of 80h or more would otherwise be sign-extended and fill the high
// bits. `at` throws past the end, so a truncated file raises an exception instead of giving a
// wrong number.
unsigned word(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b.at(at)) | (static_cast<unsigned char>(b.at(at + 1)) << 8);
}
// The low word comes first, as the low byte does within `word`.
unsigned dword(const std::string& b, std::size_t at) { return word(b, at) | (word(b, at + 2) << 16); }

// ---- an NE reader of our own -----------------------------------------------

struct Reloc {
    // What the targets mean depends on the low two bits of `flags`. With 1, an import by ordinal,
    // target1 is the 1-based module number and target2 the ordinal; with 0, an internal reference,
    // they are a segment number and an offset. `offset` is the place to patch, counted from the
    // start of the segment that holds the record.
    unsigned source, flags, offset, target1, target2;
};
struct NeSeg {
    // `sector` counts units of the file's alignment, not bytes, and 0 means that the segment has
    // no bytes in the file. `alloc` is the size in memory and may be larger than `length`: the
    // hand-made program below has 3 bytes of data and an alloc of 10h.
    unsigned sector, length, flags, alloc;
    std::vector<Reloc> relocs;
};
struct NeFile {
    std::size_t at = 0;  // of the NE header
    std::string header;  // its 64 bytes
    std::vector<NeSeg> segments;
    unsigned field(std::size_t off) const { return word(header, off); }
};

NeFile readne(const std::string& exe) {
    NeFile f;
    // The DOS header gives the place of the NE header, and the segment table offset used below
    // counts from there, not from the start of the file.
    f.at = dword(exe, mz::e_lfanew);
    f.header = exe.substr(f.at, ne::headersize);
    // The alignment is stored as a shift count: with 4, sector 12h starts at file offset 120h. The
    // tests below write this shift as a plain 4.
    const unsigned shift = f.field(ne::ne_align);
    for (unsigned k = 0; k < f.field(ne::ne_cseg); ++k) {
        const std::size_t e = f.at + f.field(ne::ne_segtab) + ne::segmententry * k;
        NeSeg s{word(exe, e + ne::ns_sector), word(exe, e + ne::ns_cbseg), word(exe, e + ne::ns_flags),
                word(exe, e + ne::ns_minalloc), {}};
        if (s.flags & ne::segreloc) {
            // Relocation records have no pointer of their own. They start right after the
            // segment's bytes in the file, with a word holding their count, and are there only
            // when the flag is set; without this test the bytes of whatever follows would be read
            // as a count.
            const std::size_t r = (std::size_t(s.sector) << shift) + s.length;
            for (unsigned i = 0; i < word(exe, r); ++i) {
                const std::size_t p = r + 2 + ne::relocentry * i;
                // Source kind and flags are single bytes, the other three values are words.
                s.relocs.push_back({static_cast<unsigned char>(exe.at(p + ne::nr_stype)),
                                    static_cast<unsigned char>(exe.at(p + ne::nr_flags)), word(exe, p + ne::nr_soff),
                                    word(exe, p + ne::nr_target1), word(exe, p + ne::nr_target2)});
            }
        }
        f.segments.push_back(s);
    }
    return f;
}

// ---- programs built by the real tools -------------------------------------

bool tools() {
    // These are the five stages that `buildos2` runs. One missing tool is enough for the tests to
    // skip rather than fail.
    for (const char* tool : {"quarnlex", "quarnsyn", "quarngen", "tasm", "tlink"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) return false;
    return true;
}

// Builds NAME.pl0 in `dir` for OS/2; the bound file's bytes.
std::string buildos2(const testsupport::TempDir& dir, const std::string& name, const std::string& source) {
    testsupport::spit(dir.file(name + ".pl0"), source);
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"quarnlex", name}, {"quarnsyn", name}, {"quarngen", name, "-c", "-2"}, {"tasm", name}, {"tlink", name}}) {
        // The stages share the folder and the base name, each working on what the one before left
        // there, so the order is fixed and the first failure ends the build.
        const auto r = testsupport::run(argv, dir.path());
        EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
        // A fatal gtest assertion needs a void function, so failure is reported with EXPECT and an
        // empty string, which callers must check before they read any header.
        if (r.status != 0) return "";
    }
    return testsupport::slurp(dir.file(name + ".exe"));
}

// Reading and writing in one program makes the code call several different imports; the set of
// ordinals checked further down depends on this source.
constexpr char readwrite[] = "var x; begin read(x); write('x=', x); writeln end.\n";

TEST(Bound, DosHalfFirstAnnouncingTheNewHeader) {
    if (!tools()) GTEST_SKIP() << "the tools are not built";
    testsupport::TempDir dir;
    const std::string exe = buildos2(dir, "p", readwrite);
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.substr(0, 2), "MZ");
    // A relocation table at 40h leaves room for the field at 3Ch that points to the new header,
    // and is the customary sign that there is one.
    EXPECT_EQ(word(exe, mz::e_lfarlc), 0x40u);
    EXPECT_EQ(exe.substr(mz::fixedsize, mz::e_lfanew - mz::fixedsize), std::string(mz::e_lfanew - mz::fixedsize, '\0'));
    const std::size_t at = dword(exe, mz::e_lfanew);
    EXPECT_EQ(at % mz::paragraph, 0u);
    EXPECT_EQ(exe.substr(at, 2), "NE");
    // The page counts cover the DOS half alone.
    const std::size_t doshalf =
        word(exe, mz::e_cp) * mz::pagesize - (word(exe, mz::e_cblp) ? mz::pagesize - word(exe, mz::e_cblp) : 0);
    // With the check that follows, this pins the NE header to the first paragraph boundary at or
    // after the DOS half: a half of 1234h bytes puts it at 1240h. In the size above, e_cblp counts
    // the bytes used in the last page and 0 means a full page, so 3 pages with e_cblp 10h make
    // 1040 bytes.
    EXPECT_LE(doshalf, at);
    EXPECT_GT(doshalf + mz::paragraph, at);
    // Its entry is our DOS start-up: DS = DGROUP, then a far jump to the
    // program's start, both segment words relocated through the table at 40h.
    const std::size_t image = word(exe, mz::e_cparhdr) * mz::paragraph,
                      entry = image + word(exe, mz::e_cs) * mz::paragraph + word(exe, mz::e_ip);
    // B8 is mov ax with an immediate word.
    EXPECT_EQ(static_cast<unsigned char>(exe.at(entry)), 0xB8u);
    // The immediate is DGROUP's segment relative to the load image. It equals the initial SS
    // because the stack lies in DGROUP too.
    EXPECT_EQ(word(exe, entry + 1), word(exe, mz::e_ss));
    // 8E D8 is mov ds, ax and EA is a far jump. The jump's offset takes bytes 6 and 7 of the entry
    // code, which puts its segment word at byte 8.
    EXPECT_EQ(exe.substr(entry + 3, 3), "\x8E\xD8\xEA");
    // Each table record is an offset word followed by a segment word. They are turned into plain
    // offsets from the image start, since different segment:offset pairs can name the same byte.
    std::vector<std::size_t> relocated;
    for (unsigned i = 0; i < word(exe, mz::e_crlc); ++i)
        relocated.push_back(word(exe, mz::newrelocs + mz::relocentry * i + 2) * mz::paragraph +
                            word(exe, mz::newrelocs + mz::relocentry * i));
    for (std::size_t at : {entry + 1 - image, entry + 8 - image})
        EXPECT_NE(std::find(relocated.begin(), relocated.end(), at), relocated.end()) << at;
    const std::string map = testsupport::slurp(dir.file("p.map"));
    EXPECT_NE(map.find("DOS half"), std::string::npos);
    EXPECT_NE(map.find("DOSWRITE"), std::string::npos);
    EXPECT_NE(map.find("OS/2 half"), std::string::npos);
}

TEST(Bound, Os2HalfHeaderTablesSegmentsAndImports) {
    if (!tools()) GTEST_SKIP() << "the tools are not built";
    testsupport::TempDir dir;
    const std::string exe = buildos2(dir, "p", readwrite);
    ASSERT_FALSE(exe.empty());
    const NeFile f = readne(exe);
    EXPECT_EQ(static_cast<unsigned char>(f.header[ne::ne_ver]), 5u);  // linker 5.1
    EXPECT_EQ(static_cast<unsigned char>(f.header[ne::ne_rev]), 1u);
    EXPECT_EQ(f.field(ne::ne_flags), 0x0202u);
    EXPECT_EQ(f.field(ne::ne_autodata), 2u);  // DGROUP is the automatic data segment
    EXPECT_EQ(f.field(ne::ne_heap), 0u);
    EXPECT_EQ(f.field(ne::ne_stack), 10240u);  // the STACK segment
    EXPECT_EQ(f.field(ne::ne_csip), 0u);       // IP: `start`, the program's own entry
    EXPECT_EQ(f.field(ne::ne_csip + 2), 1u);   // CS: the code segment
    EXPECT_EQ(f.field(ne::ne_sssp + 2), 2u);   // SS: DGROUP
    EXPECT_EQ(f.field(ne::ne_sssp), f.segments.at(1).alloc + 10240);  // SP written, the stack after the data
    EXPECT_EQ(f.field(ne::ne_cseg), 2u);
    EXPECT_EQ(f.field(ne::ne_cmod), 1u);
    EXPECT_EQ(static_cast<unsigned char>(f.header[ne::ne_exetyp]), 1u);  // OS/2
    EXPECT_EQ(f.header.substr(ne::ne_flagsothers), std::string(9, '\0'));  // the Windows fields
    // Tables in order, the resource table empty.
    const unsigned seg = f.field(ne::ne_segtab), rsrc = f.field(ne::ne_rsrctab), res = f.field(ne::ne_restab), mod = f.field(ne::ne_modtab),
                   imp = f.field(ne::ne_imptab), ent = f.field(ne::ne_enttab);
    // The segment table follows the 64-byte header directly, and each later table is checked to
    // start where the previous one ends, so a gap or an overlap fails here.
    EXPECT_EQ(seg, 0x40u);
    EXPECT_EQ(rsrc, seg + 2 * 8);
    EXPECT_EQ(res, rsrc);
    // One name entry is a length byte, the name and an ordinal word; a zero length byte then ends
    // the table, which makes 1 + 1 + 2 + 1 = 5 bytes. The explicit length is needed because the
    // literal contains zero bytes.
    EXPECT_EQ(exe.substr(f.at + res, 5), std::string("\x01P\0\0\0", 5));
    EXPECT_EQ(mod, res + 5);
    // The module reference is an offset into the imported names table. It is 1 because the table
    // opens with an empty name of one byte.
    EXPECT_EQ(word(exe, f.at + mod), 1u);
    EXPECT_EQ(imp, mod + 2);
    // The literal is split because the D of DOSCALLS is a hex digit and would be taken into the
    // escape \x08.
    EXPECT_EQ(exe.substr(f.at + imp, 10), std::string("\0\x08" "DOSCALLS", 10));
    EXPECT_EQ(ent, imp + 10);
    EXPECT_EQ(dword(exe, f.at + ne::ne_nrestab), f.at + ent + f.field(ne::ne_cbenttab));  // from the start of the file
    EXPECT_EQ(exe.substr(dword(exe, f.at + ne::ne_nrestab), f.field(ne::ne_cbnrestab)), std::string("\x01P\0\0\0", 5));
    // Segments: code with its relocation records, data without.
    ASSERT_EQ(f.segments.size(), 2u);
    // Bit 0100h says that relocation records follow the segment, which only the code has here; bit
    // 0001h marks data.
    EXPECT_EQ(f.segments[0].flags, 0x0D00u);
    EXPECT_EQ(f.segments[1].flags, 0x0C01u);
    // A set, because an import may be called from several places and each call has its own record.
    std::set<unsigned> ordinals;
    for (const Reloc& r : f.segments[0].relocs) {
        EXPECT_EQ(r.source, 3u);   // far pointer
        EXPECT_EQ(r.flags, 1u);    // import by ordinal
        EXPECT_EQ(r.target1, 1u);  // DOSCALLS
        ordinals.insert(r.target2);
        const std::size_t site = (std::size_t(f.segments[0].sector) << 4) + r.offset;
        // FFFFh ends a chain of places patched by the same record, so every record here patches
        // exactly one place.
        EXPECT_EQ(word(exe, site), 0xFFFFu);
        EXPECT_EQ(static_cast<unsigned char>(exe.at(site - 1)), 0x9Au);  // call far
    }
    EXPECT_EQ(ordinals, (std::set<unsigned>{5, 137, 138}));
    // Each segment's bytes lie in the file, after the new header.
    for (const NeSeg& s : f.segments) {
        if (s.sector == 0) continue;  // nothing in the file
        EXPECT_GE(std::size_t(s.sector) << 4, f.at + 64);
        EXPECT_LE((std::size_t(s.sector) << 4) + s.length, exe.size());
    }
}

// ---- winedump and file(1) -----------------------------------------------------

std::string winedump() {
    // The first path that exists wins; an empty result tells the caller to do without winedump.
    for (const char* p : {"/usr/lib/wine/winedump", "/usr/bin/winedump-stable", "/usr/bin/winedump"})
        if (testsupport::exists(p)) return p;
    return "";
}

// What the linker meant: from our reader, in winedump's words.
std::string expected(const NeFile& f) {
    std::ostringstream o;
    // `std::hex` and `std::setfill` stay in force for the rest of the stream, while `std::setw`
    // covers just the next value and is repeated. The segment number is left unpadded, giving
    // "entry 1:0000".
    o << std::hex << "entry " << f.field(ne::ne_csip + 2) << ":" << std::setw(4) << std::setfill('0') << f.field(ne::ne_csip) << "\n";
    for (std::size_t k = 0; k < f.segments.size(); ++k) {
        const NeSeg& s = f.segments[k];
        o << "segment " << k + 1 << " offset " << std::setw(8) << (s.sector << 4) << " length " << std::setw(8) << s.length
          << " flags " << std::setw(8) << s.flags << " alloc " << std::setw(8) << s.alloc << "\n";
        for (const Reloc& r : s.relocs) {
            // The "?" for another source kind can never match, because `dumped` accepts only word
            // characters there; such a record therefore fails the comparison.
            o << "  " << (r.source == 3 ? "ptr32" : r.source == 2 ? "sel" : "?") << " ";
            // Ordinals are printed in decimal, all else in hex, so the stream is switched back at
            // once. The module name is fixed, which holds as long as DOSCALLS is the one module
            // imported.
            if ((r.flags & 3) == 1) o << "DOSCALLS." << std::dec << r.target2 << std::hex << "\n";
            else o << r.target1 << ":" << std::setw(4) << r.target2 << "\n";
        }
    }
    return o.str();
}

// The same from winedump's dump.
std::string dumped(const std::string& text) {
    std::ostringstream o;
    std::istringstream in(text);
    std::string line;
    // Lines that match none of these patterns are ignored, so headings and other tables in the
    // dump do not disturb the comparison.
    const std::regex entry(R"(^Entry point:\s+(\w+):(\w+))"), seg(R"(^Segment (\d+):)"), field(R"(^\s+(File offset|Length|Flags|Alloc size):\s+(\w+))"),
        reloc(R"(^\s+\d+: (\w+) = (\S+))");
    std::smatch m;
    std::string pending;
    // A segment is spread over several lines of the dump but is one line in `expected`. It is
    // gathered in `pending` and written at its alloc size, the last of the four fields, before the
    // relocations that follow it.
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, entry)) o << "entry " << m[1] << ":" << m[2] << "\n";
        else if (std::regex_search(line, m, seg)) pending = "segment " + m[1].str();
        else if (std::regex_search(line, m, field)) {
            static const std::map<std::string, std::string> names{{"File offset", "offset"}, {"Length", "length"}, {"Flags", "flags"}, {"Alloc size", "alloc"}};
            pending += " " + names.at(m[1]) + " " + m[2].str();
            if (m[1] == "Alloc size") o << pending << "\n";
        } else if (std::regex_search(line, m, reloc)) {
            o << "  " << m[1] << " " << m[2] << "\n";
        }
    }
    return o.str();
}

TEST(Bound, WinedumpReadsWhatTheLinkerMeantAndFileCallsItOs2) {
    const std::string dump = winedump();
    if (dump.empty()) GTEST_SKIP() << "winedump (wine64-tools) is not installed";
    if (!tools()) GTEST_SKIP() << "the tools are not built";
    testsupport::TempDir dir;
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& e : fs::directory_iterator(std::string(QUARN_SOURCE_DIR) + "/examples")) {
        // `replace_extension` changes the path in place, so it works on a copy. Examples without
        // an .out file are left out.
        fs::path out = e.path();
        if (e.path().extension() == ".pl0" && fs::exists(out.replace_extension(".out")))
            sources.emplace_back(e.path().stem().string(), testsupport::slurp(e.path().string()));
    }
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        pl0gen::Options o;
        o.seed = seed;
        // Even seeds give programs that may read, so both sorts are covered.
        o.withread = seed % 2 == 0;
        sources.emplace_back("g" + std::to_string(seed), pl0gen::generate(o).source);
    }
    // Six sources are generated, so more than six proves that at least one example was found.
    ASSERT_GT(sources.size(), 6u);
    for (const auto& [name, source] : sources) {
        const std::string exe = buildos2(dir, name, source);
        ASSERT_FALSE(exe.empty()) << name;
        const auto r = testsupport::run({dump, "dump", "-x", name + ".exe"}, dir.path());
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "") << name;
        // winedump's complaints can also turn up in its ordinary output, so status and standard
        // error are not enough.
        EXPECT_EQ(r.out.find("Can't"), std::string::npos) << name << ":\n" << r.out;
        EXPECT_EQ(dumped(r.out), expected(readne(exe))) << name << ":\n" << r.out;
        // The map states the same entry point.
        const NeFile f = readne(exe);
        char entry[64];
        std::snprintf(entry, sizeof entry, "Program entry point at %04X:%04X,", f.field(ne::ne_csip + 2), f.field(ne::ne_csip));
        EXPECT_NE(testsupport::slurp(dir.file(name + ".map")).find(entry), std::string::npos) << name;
        if (testsupport::exists("/usr/bin/file")) {
            const auto k = testsupport::run({"/usr/bin/file", name + ".exe"}, dir.path());
            EXPECT_NE(k.out.find("NE for OS/2 1.x"), std::string::npos) << k.out;
        }
    }
}

// ---- hand-made modules in-process ----------------------------------------------

using Shelf = std::map<std::string, Bytes>;

// The linker asks for libraries by name through the callback and gets them from memory. A name not
// on the shelf yields nullopt, which the linker reports as a library it cannot find.
linker::Output linkit(const Bytes& object, const Shelf& shelf) {
    return linker::link("prog.obj", object, [&shelf](const std::string& name) -> std::optional<Bytes> {
        const auto it = shelf.find(name);
        if (it == shelf.end()) return std::nullopt;
        return it->second;
    });
}

// Gives the message as text so that a test can compare it whole. Another kind of exception passes
// through, and a link that succeeds returns a text equal to no expected message.
std::string failure(const Bytes& object, const Shelf& shelf) {
    try {
        linkit(object, shelf);
    } catch (const common::Failure& f) {
        return f.message;
    }
    return "(no failure)";
}

// The import library and a DOS implementation of DOSWRITE alone.
Shelf shelf() {
    Module dos;
    // Name indices count from 1 with the empty name first, so 2 is _TEXT and 3 is CODE.
    dos.theadr("dosimpl").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 1, 2, 3).pubdef(0, 1, {{"DOSWRITE", 0}});
    // CB is a far return, matching the far call that reaches an import.
    dos.ledata(1, 0, {0xCB}).modend();
    // DOSBEEP is in the import library but gets no DOS implementation, which one of the refusals
    // below relies on.
    return {{"os2.lib", linker::omf::writelibrary({linker::omf::importmodule({"DOSWRITE", "DOSCALLS", true, 138, ""}),
                                                   linker::omf::importmodule({"DOSBEEP", "DOSCALLS", true, 50, ""})})},
            {"os2dos.lib", linker::omf::writelibrary({dos.bytes})}};
}

// mov ax, DGROUP; call far DOSWRITE (or FN); call far to its own segment;
// data and a stack in DGROUP.
Bytes program(const std::string& fn = "DOSWRITE") {
    Module m;
    // Comment class 9Fh names a default library, which is how the linker comes to search os2.lib
    // without being told.
    m.theadr("prog.asm").coment(0x9F, "os2.lib");
    m.lnames({"", "DGROUP", "_TEXT", "CODE", "_DATA", "DATA", "STACK"});
    // Segment 1 is the code, 2 the data and 3 the stack; the group takes in 2 and 3.
    m.segdef(0x48, 0x10, 3, 4).segdef(0x48, 3, 5, 6).segdef(0x74, 0x100, 7, 7).grpdef(2, {2, 3});
    m.extdef({fn});
    // The instructions start at 0, 3 and 8, so their operands lie at 1, 4 and 9, where the fixups
    // below apply. The returns fill 0Dh to 0Fh, and the second one, at 0Eh, is the target of the
    // program's call to itself.
    m.ledata(1, 0, {0xB8, 0, 0, 0x9A, 0, 0, 0, 0, 0x9A, 0, 0, 0, 0, 0xCB, 0xCB, 0xCB});
    Bytes fx;
    Module::fixup(fx, true, L_BASE, 0x01, F_GRP, 1, T_GRP, 1, 0);
    Module::fixup(fx, true, L_POINTER, 0x04, F_TARGET, 0, T_EXT, 1, 0);
    Module::fixup(fx, true, L_POINTER, 0x09, F_TARGET, 0, T_SEG, 1, 0x0E);
    // Fixups apply to the data record before them, so they must be written before the data of
    // segment 2.
    m.fixupp(fx);
    m.ledata(2, 0, {1, 2, 3});
    m.modend(1, 0);
    return m.bytes;
}

TEST(Bound, SelectorsAndOwnFarPointersBecomeInternalReferences) {
    const linker::Output out = linkit(program(), shelf());
    const std::string exe(out.exe.begin(), out.exe.end());
    const NeFile f = readne(exe);
    ASSERT_EQ(f.segments.size(), 2u);
    ASSERT_EQ(f.segments[0].relocs.size(), 3u);
    struct Want {
        unsigned source, flags, offset, target1, target2;
    };
    // In order: the selector of segment 2 at offset 1, import 138 of module 1 at offset 4, and a
    // far pointer to 1:000E at offset 9. The records are expected in the order of their offsets.
    const Want want[] = {{2, 0, 1, 2, 0}, {3, 1, 4, 1, 138}, {3, 0, 9, 1, 0x0E}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Reloc& r = f.segments[0].relocs[i];
        EXPECT_EQ((std::vector<unsigned>{r.source, r.flags, r.offset, r.target1, r.target2}),
                  (std::vector<unsigned>{want[i].source, want[i].flags, want[i].offset, want[i].target1, want[i].target2}));
        EXPECT_EQ(word(exe, (f.segments[0].sector << 4) + r.offset), 0xFFFFu);
    }
    EXPECT_TRUE(f.segments[1].relocs.empty());
    EXPECT_EQ(f.segments[1].length, 3u);
    EXPECT_EQ(f.segments[1].alloc, 0x10u);  // up to the stack, which starts on a paragraph
    EXPECT_EQ(f.field(ne::ne_stack), 0x100u);
    // The stack pointer starts at the top of the stack: 3 bytes of data rounded up to 10h, plus
    // 100h of stack.
    EXPECT_EQ(f.field(ne::ne_sssp), 0x110u);
    // The DOS half calls the DOS implementation: three segment words.
    EXPECT_EQ(word(exe, mz::e_crlc), 3u);
    const std::string map = out.map;
    EXPECT_NE(map.find(" DOSWRITE          DOSCALLS.138\n"), std::string::npos) << map;
    const std::string dump = winedump();
    // Returns instead of skipping, because the checks above have already run and should count.
    if (dump.empty()) return;
    testsupport::TempDir dir;
    testsupport::spit(dir.file("prog.exe"), exe);
    const auto r = testsupport::run({dump, "dump", "-x", "prog.exe"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dumped(r.out), expected(f)) << r.out;
}

TEST(Bound, ImportsWithoutADosImplementationAndOtherRefusals) {
    // The import is resolved through os2.lib, so the failure comes from the DOS half alone.
    EXPECT_EQ(failure(program("DOSBEEP"), shelf()),
              "prog.obj: error: DOSBEEP (DOSCALLS.50, from os2.lib(DOSBEEP)) has no DOS implementation in os2dos.lib\n");
    Shelf noimpl = shelf();
    noimpl.erase("os2dos.lib");
    EXPECT_EQ(failure(program(), noimpl), "prog.obj: error: cannot find library os2dos.lib\n");
    // A near call cannot reach an import.
    Module m;
    m.theadr("prog.asm").coment(0x9F, "os2.lib").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 4, 2, 3).extdef({"DOSWRITE"});
    // E8 is a near call whose operand is a distance within the segment; an import lies in another
    // module, so no such distance exists. The fixup is at offset 1, which the message repeats.
    m.ledata(1, 0, {0xE8, 0, 0, 0xC3});
    Bytes fx;
    Module::fixup(fx, false, L_OFFSET, 1, F_TARGET, 0, T_EXT, 1, 0);
    m.fixupp(fx).modend(1, 0);
    Shelf dosok = shelf();
    EXPECT_EQ(failure(m.bytes, dosok), "prog.obj: error: self-relative fixup to the import DOSWRITE at prog.obj _TEXT:0001h\n");
    // A group is one segment of the OS/2 half: no other segment may lie inside it.
    Module split;
    split.theadr("prog.asm").coment(0x9F, "os2.lib").lnames({"", "DGROUP", "_TEXT", "CODE", "_DATA", "DATA", "STACK", "FARD", "FAR"});
    // FARD is segment 3, defined between the data and the stack, while the group lists just 2 and
    // 4. Laid out in this order, it falls in the middle of DGROUP.
    split.segdef(0x48, 1, 3, 4).segdef(0x48, 2, 5, 6).segdef(0x48, 2, 8, 9).segdef(0x74, 0x100, 7, 7).grpdef(2, {2, 4});
    split.extdef({"DOSWRITE"}).ledata(1, 0, {0xCB}).modend(1, 0);
    EXPECT_EQ(failure(split.bytes, dosok), "prog.obj: error: group DGROUP is not contiguous (segment FARD lies inside it)\n");
}

}  // namespace
