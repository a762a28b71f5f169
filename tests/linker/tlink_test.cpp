// tlink as a user runs it: the files it reads and leaves, its one line on
// standard output or standard error, its status, the library search.
#include <gtest/gtest.h>

#include <algorithm>

#include "linker/omf.h"
#include "tests/linker/omfbuild.h"
#include "tests/support/process.h"

namespace {

using omfbuild::Bytes;
using omfbuild::Module;
using testsupport::exists;
using testsupport::run;
using testsupport::slurp;
using testsupport::spit;

// Built from iterators, so the zero bytes in a record survive; a C string would end at the first.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A program calling FN, which the library named `lib` (if any) provides.
Bytes program(const std::string& lib) {
    Module m;
    m.theadr("prog.asm");
    // Without a library comment nothing supplies FN, which is how the unresolved case is made.
    if (!lib.empty()) m.coment(0x9F, lib);
    m.lnames({"", "_TEXT", "CODE"}).segdef(0x48, 4, 2, 3).extdef({"FN"});
    m.ledata(1, 0, {0xE8, 0, 0, 0xC3});
    Bytes fx;
    // The call's word is at 1 and is self-relative, so the linker has to place FN before it can
    // fill it in.
    Module::fixup(fx, false, omfbuild::L_OFFSET, 1, omfbuild::F_TARGET, 0, omfbuild::T_EXT, 1, 0);
    m.fixupp(fx).modend(1, 0);
    return m.bytes;
}

Bytes library() {
    Module fn;
    fn.theadr("fn").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 1, 2, 3).pubdef(0, 1, {{"FN", 0}});
    fn.ledata(1, 0, {0xC3}).modend();
    // Packed by the same writer that the linker's tests use, so no library file has to be kept
    // beside the tests.
    return linker::omf::writelibrary({fn.bytes});
}

TEST(Tlink, WritesTheProgramAndItsMap) {
    testsupport::TempDir dir;
    spit(dir.file("prog.obj"), text(program("fnlib")));
    spit(dir.file("fnlib.lib"), text(library()));
    // The three spellings lead to one object: a missing extension is added, and .pl0 is replaced
    // by .obj, so a user can give the name of the source.
    for (const char* arg : {"prog", "prog.obj", "prog.pl0"}) {
        const auto r = run({"tlink", arg}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "tlink: prog.obj -> prog.exe\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(dir.file("prog.exe")).substr(0, 2), "MZ");
        EXPECT_NE(slurp(dir.file("prog.map")).find("FN"), std::string::npos);
    }
    // From another folder: the object's folder is searched for the library.
    const auto r = run({"tlink", dir.file("prog")}, "/");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Tlink, FailuresLeaveNoProgram) {
    struct Case {
        const char* what;
        Bytes object;  // empty: no object file
        const char* err;
    };
    // A module that defines one name twice (as the fuzz target found it).
    Module twice;
    twice.theadr("prog.asm").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 2, 2, 3);
    twice.pubdef(0, 1, {{"far_thing", 0}}).pubdef(0, 1, {{"far_thing", 1}}).ledata(1, 0, {0xC3, 0xC3}).modend(1, 0);
    // In the last case M is taken as record type 4Dh and the next two bytes as a length of 5Ah, or
    // 90, with a single byte left in the file.
    const Case cases[] = {
        {"unresolved", program(""), "prog.obj: error: unresolved external FN in prog.obj\n"},
        {"duplicate public in one module", twice.bytes,
         "prog.obj: error: duplicate public far_thing in prog.obj and prog.obj\n"},
        {"library missing", program("nolib"), "prog.obj: error: cannot find library nolib.lib\n"},
        {"no object", {}, "prog.obj: error: cannot open the object file\n"},
        {"garbage", Bytes{'M', 'Z', 0, 0}, "prog.obj: error: record 4Dh at offset 0000h overruns the file\n"},
    };
    // Each case gets a folder of its own, so an object left by one can't serve the case that has
    // none.
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        // An old program must not survive to be taken for the new one.
        spit(dir.file("prog.exe"), "old");
        spit(dir.file("prog.map"), "old");
        // An object can't be usefully empty here, so empty stands for not writing the file at all.
        if (!c.object.empty()) spit(dir.file("prog.obj"), text(c.object));
        const auto r = run({"tlink", "prog"}, dir.path());
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // A failure speaks on standard error only; the success line must not appear as well.
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_FALSE(exists(dir.file("prog.exe"))) << c.what;
        EXPECT_FALSE(exists(dir.file("prog.map"))) << c.what;
    }
    testsupport::TempDir dir;
    // With no name there is nothing to link, and the usage line comes with the same status as a
    // failed link.
    const auto r = run({"tlink"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: tlink NAME\n");
}

TEST(Omflib, PacksModulesAndRefusesBadOnes) {
    testsupport::TempDir dir;
    // FN is unresolved in this module, which doesn't matter for packing: externals are settled
    // when a program is linked.
    spit(dir.file("a.obj"), text(program("")));
    auto r = run({"omflib", "x.lib", "a.obj"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "omflib: x.lib (1 modules)\n");
    // F0h is the record type that opens a library. The cast is needed because a plain char may be
    // signed and would then compare as negative.
    EXPECT_EQ(static_cast<unsigned char>(slurp(dir.file("x.lib"))[0]), 0xF0);
    spit(dir.file("bad.obj"), "not an object");
    r = run({"omflib", "y.lib", "bad.obj"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The text is read as a record: n is type 6Eh, and the next two letters make a length far
    // beyond the end of the file.
    EXPECT_EQ(r.err, "y.lib: error: record 6Eh at offset 0000h overruns the file\n");
    EXPECT_FALSE(exists(dir.file("y.lib")));
    // Import modules from NAME=MODULE.ORDINAL: the dictionary names them.
    r = run({"omflib", "i.lib", "DosWrite=doscalls.138", "DOSOPEN=DOSCALLS.DOSOPEN2"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string lib = slurp(dir.file("i.lib"));
    const auto read = linker::omf::readlibrary("i.lib", linker::omf::Bytes(lib.begin(), lib.end()));
    EXPECT_EQ(read.dictionary.size(), 2u);
    // The key is upper case though the argument said DosWrite. The value is the module's position
    // in the library's bytes, from which readmodule starts.
    std::size_t pos = read.dictionary.at("DOSWRITE");
    const auto m = linker::omf::readmodule(read.bytes, pos);
    ASSERT_EQ(m.imports.size(), 1u);
    // Given as doscalls, so the module name is folded to upper case as well.
    EXPECT_EQ(m.imports[0].module, "DOSCALLS");
    EXPECT_EQ(m.imports[0].ordinal, 138);
    pos = read.dictionary.at("DOSOPEN");
    const auto byname = linker::omf::readmodule(read.bytes, pos);
    ASSERT_EQ(byname.imports.size(), 1u);
    EXPECT_EQ(byname.imports[0].module, "DOSCALLS");
    // What follows the dot decides the kind of import: 138 is digits and becomes an ordinal, while
    // DOSOPEN2 is kept as an entry name.
    EXPECT_FALSE(byname.imports[0].byordinal);
    EXPECT_EQ(byname.imports[0].entry, "DOSOPEN2");
    // A name of 300 characters can't be stored, as its length has to fit in one byte.
    const std::string longname = std::string(300, 'N') + "=DOSCALLS.1";
    // Ordinals run from 1 to 65535, so 0 and 65536 sit just outside either end, and the long row
    // of digits would overflow a careless conversion. 000001 is refused although its value is in
    // range. The others lack a name, an entry or a module.
    for (const char* bad : {"=DOSCALLS.1", "X=DOSCALLS", "X=DOSCALLS.0", "X=DOSCALLS.65536", "X=DOSCALLS.000001",
                            "X=DOSCALLS.99999999999999999999999", "X=.5", longname.c_str()}) {
        r = run({"omflib", "j.lib", bad}, dir.path());
        EXPECT_EQ(r.status, 1) << bad;
        // The wording is left open, but it has to be exactly one line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
