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

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A program calling FN, which the library named `lib` (if any) provides.
Bytes program(const std::string& lib) {
    Module m;
    m.theadr("prog.asm");
    if (!lib.empty()) m.coment(0x9F, lib);
    m.lnames({"", "_TEXT", "CODE"}).segdef(0x48, 4, 2, 3).extdef({"FN"});
    m.ledata(1, 0, {0xE8, 0, 0, 0xC3});
    Bytes fx;
    Module::fixup(fx, false, omfbuild::L_OFFSET, 1, omfbuild::F_TARGET, 0, omfbuild::T_EXT, 1, 0);
    m.fixupp(fx).modend(1, 0);
    return m.bytes;
}

Bytes library() {
    Module fn;
    fn.theadr("fn").lnames({"", "_TEXT", "CODE"}).segdef(0x48, 1, 2, 3).pubdef(0, 1, {{"FN", 0}});
    fn.ledata(1, 0, {0xC3}).modend();
    return linker::omf::writelibrary({fn.bytes});
}

TEST(Tlink, WritesTheProgramAndItsMap) {
    testsupport::TempDir dir;
    spit(dir.file("prog.obj"), text(program("fnlib")));
    spit(dir.file("fnlib.lib"), text(library()));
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
    const Case cases[] = {
        {"unresolved", program(""), "prog.obj: error: unresolved external FN in prog.obj\n"},
        {"library missing", program("nolib"), "prog.obj: error: cannot find library nolib.lib\n"},
        {"no object", {}, "prog.obj: error: cannot open the object file\n"},
        {"garbage", Bytes{'M', 'Z', 0, 0}, "prog.obj: error: record 4Dh at offset 0000h overruns the file\n"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        // An old program must not survive to be taken for the new one.
        spit(dir.file("prog.exe"), "old");
        spit(dir.file("prog.map"), "old");
        if (!c.object.empty()) spit(dir.file("prog.obj"), text(c.object));
        const auto r = run({"tlink", "prog"}, dir.path());
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_FALSE(exists(dir.file("prog.exe"))) << c.what;
        EXPECT_FALSE(exists(dir.file("prog.map"))) << c.what;
    }
    testsupport::TempDir dir;
    const auto r = run({"tlink"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: tlink NAME\n");
}

unsigned word(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b.at(at)) | (static_cast<unsigned char>(b.at(at + 1)) << 8);
}

// A translated program for OS/2 linked with our os2.lib: the entry is the
// start-up, which loads DS with DGROUP (the stack's frame) and jumps far to
// the program's `start`, the first byte of its code.
TEST(Tlink, Os2ProgramEntersThroughTheStartUp) {
    for (const char* tool : {"quarnlex", "quarnsyn", "quarngen", "tasm"})
        if (!exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " is not built";
    testsupport::TempDir dir;
    spit(dir.file("p.pl0"), "begin write('ok'); writeln end.\n");
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"quarnlex", "p"}, {"quarnsyn", "p"}, {"quarngen", "p", "-c", "-2"}, {"tasm", "p"}, {"tlink", "p"}}) {
        const auto r = run(argv, dir.path());
        ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    }
    const std::string exe = slurp(dir.file("p.exe"));
    const std::size_t image = word(exe, 8) * 16u, ip = word(exe, 20), cs = word(exe, 22), ss = word(exe, 14);
    const std::size_t entry = image + cs * 16 + ip;
    ASSERT_GT(ip, 0u);  // not the program's own start
    EXPECT_EQ(static_cast<unsigned char>(exe.at(entry)), 0xB8u);      // mov ax, DGROUP
    EXPECT_EQ(word(exe, entry + 1), ss);
    EXPECT_EQ(exe.substr(entry + 3, 3), "\x8E\xD8\xEA");              // mov ds, ax; jmp far
    EXPECT_EQ(word(exe, entry + 6), 0u);                                // start: offset 0
    EXPECT_EQ(word(exe, entry + 8), 0u);                                // of the first segment
    // Both segment words are relocated.
    std::vector<std::size_t> relocated;
    for (unsigned i = 0; i < word(exe, 6); ++i)
        relocated.push_back(word(exe, 0x1E + 4 * i) * 16u + word(exe, 0x1C + 4 * i));
    for (std::size_t at : {entry + 1 - image, entry + 8 - image})
        EXPECT_NE(std::find(relocated.begin(), relocated.end(), at), relocated.end()) << at;
    EXPECT_NE(slurp(dir.file("p.map")).find("DOSWRITE"), std::string::npos);
}

TEST(Omflib, PacksModulesAndRefusesBadOnes) {
    testsupport::TempDir dir;
    spit(dir.file("a.obj"), text(program("")));
    auto r = run({"omflib", "x.lib", "a.obj"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "omflib: x.lib (1 modules)\n");
    EXPECT_EQ(static_cast<unsigned char>(slurp(dir.file("x.lib"))[0]), 0xF0);
    spit(dir.file("bad.obj"), "not an object");
    r = run({"omflib", "y.lib", "bad.obj"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y.lib: error: record 6Eh at offset 0000h overruns the file\n");
    EXPECT_FALSE(exists(dir.file("y.lib")));
}

}  // namespace
