// Object modules of whole programs: every file the translator's golden cases
// produced must assemble, and the two everyop programs (MS-DOS and OS/2) are
// read back record by record to check segments, group, externals, fixups,
// data and start address.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/assembler/support.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

// Built from a compile-time root, so the tests find the golden files from whatever directory they
// are started in.
const fs::path generated = fs::path(QUARN_SOURCE_DIR) / "tests/golden/quarngen";

assembler::Options withlibrary() {
    assembler::Options o;
    o.includedirs.push_back(std::string(QUARN_SOURCE_DIR) + "/os2");
    return o;
}

// The previous contents of errors are replaced, and the object is read back even when assembly
// failed, so callers look at errors before relying on the module. Only the file name goes to the
// assembler, which is why messages start with "ls.asm:50" and the module header says "prog.asm"
// without a folder.
omftest::Module assemblefile(const fs::path& path, std::vector<std::string>& errors) {
    const auto r = assembler::assemble(path.filename().string(), testsupport::slurp(path.string()), withlibrary());
    errors = r.errors;
    return omftest::read(r.object);
}

// The translator's successful runs (cases without a status file) assemble,
// except where the code file itself was cut short: a block without its RET
// leaves a procedure open, which must be reported, not assembled.
TEST(GeneratedFiles, EveryCompleteTranslationAssembles) {
    // Keyed by the case folder's name; the value is the entire error list expected, so a second
    // error in that case also fails the test.
    const std::map<std::string, std::string> refused = {
        {"load-stops-silently", "ls.asm:50: error: procedure PR001 has no endp"},
    };
    int count = 0;
    for (const auto& c : fs::directory_iterator(generated)) {
        if (fs::exists(c.path() / "status") || !fs::exists(c.path() / "expect")) continue;
        for (const auto& f : fs::directory_iterator(c.path() / "expect")) {
            if (f.path().extension() != ".asm") continue;
            std::vector<std::string> errors;
            const auto m = assemblefile(f.path(), errors);
            const auto known = refused.find(c.path().filename().string());
            if (known != refused.end()) {
                EXPECT_EQ(errors, std::vector<std::string>{known->second});
                continue;
            }
            // The streamed operands are evaluated only when the check fails, so front() is not
            // reached on an empty list.
            EXPECT_TRUE(errors.empty()) << f.path() << ": " << errors.front();
            EXPECT_EQ(m.error, "") << f.path();
            ++count;
        }
    }
    // Guards against passing without testing anything, for example when the folders hold no
    // matching files.
    EXPECT_GT(count, 5);
}

// The offset is that of the patched location, not of the instruction: a mov at 0 has its fixup at
// 1. The result points into m.fixups, so the module must outlive it.
const omftest::Fixup* fixupat(const omftest::Module& m, int segment, std::uint32_t offset) {
    for (const auto& f : m.fixups)
        if (f.segment == segment && f.offset == offset) return &f;
    return nullptr;
}

// Holds what both everyop programs share. It returns void because the ASSERT macros leave the
// function with a plain return.
void checkframe(const omftest::Module& m) {
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.theadr, "prog.asm");
    ASSERT_EQ(m.segments.size(), 3u);
    const auto& text = m.segments[0];
    const auto& data = m.segments[1];
    const auto& stack = m.segments[2];
    EXPECT_EQ(text.name + "/" + text.classname, "_TEXT/CODE");
    EXPECT_EQ(data.name + "/" + data.classname, "_DATA/DATA");
    EXPECT_EQ(stack.name + "/" + stack.classname, "STACK/STACK");
    EXPECT_EQ(text.align, 2);
    EXPECT_EQ(text.combine, 2);
    EXPECT_EQ(data.align, 2);
    EXPECT_EQ(stack.align, 3);
    EXPECT_EQ(stack.combine, 5);
    EXPECT_EQ(stack.length, 10240u);
    // Group members are 1-based segment indices, so 2 and 3 are _DATA and STACK, found at
    // segments[1] and segments[2]; _TEXT stays outside the group.
    EXPECT_EQ(m.groups.at("DGROUP"), (std::vector<int>{2, 3}));
    // With no gaps, a zero found in the image later is a byte that was really written, not filler.
    EXPECT_TRUE(std::all_of(text.written.begin(), text.written.end(), [](bool b) { return b; }));
    EXPECT_TRUE(std::all_of(data.written.begin(), data.written.end(), [](bool b) { return b; }));

    // Fixed data: base dw 0, buffer 80 bytes, blen 80, blank, minus, crlf,
    // bytecnt, pflag, stklim, the four messages, then str01 at 170.
    ASSERT_GE(data.length, 174u);
    // The word at 0 and the 80 bytes from 2 to 81 put blen at 82.
    EXPECT_EQ(data.image[82], 80);
    EXPECT_EQ(std::string(data.image.begin() + 83, data.image.begin() + 90), " $-$\r\n$");
    // Bytes 90 to 94 are not compared. The messages take 15, 24, 17 and 19 bytes, 75 in all, which
    // runs exactly from 95 up to str01 at 170.
    EXPECT_EQ(std::string(data.image.begin() + 95, data.image.begin() + 170),
              "End of input\r\n$Input is not a number\r\n$Stack overflow\r\n$Division by zero\r\n$");
    EXPECT_EQ(std::string(data.image.begin() + 170, data.image.begin() + 174), "odd$");

    // Every offset into DGROUP is group relative, every far pointer to code
    // lands inside _TEXT.
    bool str01 = false;
    for (const auto& f : m.fixups) {
        EXPECT_TRUE(f.hasdisplacement);
        // Target method 0 names a segment, and datum 2 is _DATA. The frame must be the group,
        // because the data segment register holds DGROUP's paragraph and offsets have to count
        // from there.
        if (f.target == 0 && f.targetdatum == 2) {
            EXPECT_EQ(f.frame, 1);
            EXPECT_EQ(f.framedatum, 1);
            EXPECT_EQ(f.location, 1);
            EXPECT_LT(f.displacement, data.length);
            str01 = str01 || f.displacement == 170;
        }
        // Location 3 is a 16:16 far pointer. Frame method 5 takes the target's own frame, as _TEXT
        // belongs to no group. The opcode sits one byte before the pointer.
        if (f.location == 3 && f.target == 0) {
            EXPECT_EQ(f.targetdatum, 1);
            EXPECT_EQ(f.frame, 5);
            EXPECT_LT(f.displacement, text.length);
            EXPECT_EQ(text.image[f.offset - 1], 0xEA);  // jmp far ptr lNNN
        }
        const auto loc = f.offset;
        // The linker adds the displacement to what the location already holds, so a value left
        // here as well would be counted twice.
        EXPECT_EQ(m.segments[static_cast<std::size_t>(f.segment - 1)].image[loc], 0) << "location not zero";
    }
    EXPECT_TRUE(str01);
    EXPECT_EQ(m.modtype, 0xC1);
    // The start address is the first byte of segment 1, _TEXT.
    EXPECT_EQ(m.starttargetdatum, 1);
    EXPECT_EQ(m.startoffset, 0u);
    EXPECT_EQ(m.types.front(), 0x80);
    EXPECT_EQ(m.types.back(), 0x8A);
}

TEST(GeneratedFiles, MsDosProgramObject) {
    std::vector<std::string> errors;
    const auto m = assemblefile(generated / "everyop-dos/expect/prog.asm", errors);
    ASSERT_TRUE(errors.empty()) << errors.front();
    checkframe(m);
    EXPECT_TRUE(m.externs.empty());
    EXPECT_EQ(m.comments, (std::vector<std::pair<int, std::string>>{{0x9E, ""}}));
    // start: mov ax, @data -- the paragraph of DGROUP.
    const auto* f = fixupat(m, 1, 1);
    ASSERT_NE(f, nullptr);
    // Location 2 asks for a segment base, and the target is the group itself rather than _DATA, so
    // the linker stores a paragraph number instead of an offset.
    EXPECT_EQ(f->location, 2);
    EXPECT_EQ(f->target, 1);
    EXPECT_EQ(f->targetdatum, 1);
    EXPECT_EQ(m.segments[0].image[0], 0xB8);
}

TEST(GeneratedFiles, Os2ProgramObject) {
    std::vector<std::string> errors;
    const auto m = assemblefile(generated / "everyop-os2/expect/prog.asm", errors);
    ASSERT_TRUE(errors.empty()) << errors.front();
    checkframe(m);
    // Order matters as well as content, since fixups refer to externals by their 1-based position
    // in this list.
    EXPECT_EQ(m.externs, (std::vector<std::string>{"DOSEXIT", "DOSWRITE", "DOSREAD"}));
    EXPECT_EQ(m.comments, (std::vector<std::pair<int, std::string>>{{0x9F, "os2.lib"}}));
    int calls = 0;
    for (const auto& f : m.fixups)
        if (f.target == 2) {
            EXPECT_EQ(f.location, 3);
            EXPECT_EQ(m.segments[0].image[f.offset - 1], 0x9A);  // call far ptr Dos...
            EXPECT_EQ(f.displacement, 0);
            ++calls;
        }
    EXPECT_EQ(calls, 4);  // DosExit at the end and after a failure
}

// Publics, near externals, dd far pointers and `$` arithmetic, through the
// reader.
TEST(Objects, PublicsExternalsAndDataFixups) {
    const auto r = assembler::assemble("lib.asm",
        "        .model  small\n"
        "        public  entry, table, answer\n"
        "        extrn   helper:near, count:word\n"
        "answer  equ     42\n"
        "        .data\n"
        "table   dw      entry, 7\n"
        "farp    dd      entry\n"
        "msg     db      'abc'\n"
        "msglen  equ     $ - msg\n"
        "        db      msglen\n"
        "        .code\n"
        "        nop\n"
        "entry   proc    far\n"
        "        call    helper\n"
        "        mov     ax, count\n"
        "        mov     bx, offset table+2\n"
        "        ret\n"
        "entry   endp\n"
        "        end\n");
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    const auto m = omftest::read(r.object);
    ASSERT_EQ(m.error, "");
    // The source ends with a bare "end", so the module carries no start address.
    EXPECT_EQ(m.modtype, 0x00);
    EXPECT_EQ(m.externs, (std::vector<std::string>{"HELPER", "COUNT"}));
    ASSERT_EQ(m.publics.size(), 3u);
    const auto& text = m.segments[0];
    const auto& data = m.segments[1];
    EXPECT_EQ(m.segments.size(), 2u);  // no .stack, no STACK
    // The operands begin at 2, 5 and 8, the offsets looked up below. The plain ret becomes CB, a
    // far return, because entry is a far procedure.
    EXPECT_EQ(asmtest::hex(text.image), "90 E8 00 00 A1 00 00 BB 00 00 CB");
    // The two words of table fill 0 to 3, farp 4 to 7 and msg 8 to 10, so msglen is 11 - 8 = 3.
    EXPECT_EQ(asmtest::hex(data.image), "00 00 07 00 00 00 00 00 61 62 63 03");
    for (const auto& p : m.publics) {
        // Segment, group and offset are packed into one number: 1001 is segment 1, no group,
        // offset 1, just after the nop. 2100 is segment 2 in group 1 at offset 0, and the plain 42
        // is a constant tied to no segment.
        if (p.name == "ENTRY") EXPECT_EQ(p.segment * 1000 + p.group * 100 + static_cast<int>(p.offset), 1001);
        else if (p.name == "TABLE") EXPECT_EQ(p.segment * 1000 + p.group * 100 + static_cast<int>(p.offset), 2100);
        else if (p.name == "ANSWER") EXPECT_EQ(p.segment * 1000 + p.group * 100 + static_cast<int>(p.offset), 42);
        else ADD_FAILURE() << p.name;
    }
    const auto* call = fixupat(m, 1, 2);
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->selfrelative);
    EXPECT_EQ(call->target, 2);
    EXPECT_EQ(call->targetdatum, 1);
    const auto* count = fixupat(m, 1, 5);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->target, 2);
    EXPECT_EQ(count->frame, 1);  // a data external is reached through DGROUP
    const auto* table = fixupat(m, 1, 8);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->target, 0);
    EXPECT_EQ(table->targetdatum, 2);
    // The +2 travels in the fixup, while the instruction's own operand stays zero.
    EXPECT_EQ(table->displacement, 2);
    const auto* word = fixupat(m, 2, 0);
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->targetdatum, 1);
    EXPECT_EQ(word->displacement, 1);
    // The word lies in _DATA but names code, so it is framed by its target and not by DGROUP.
    EXPECT_EQ(word->frame, 5);
    const auto* far = fixupat(m, 2, 4);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(far->location, 3);
}

// Indices above 127 take two bytes in EXTDEF references.
TEST(Objects, ManyExternals) {
    std::string body;
    for (int i = 0; i < 200; ++i)
        body += "extrn f" + std::to_string(i) + ":far\ncall f" + std::to_string(i) + "\n";
    const auto r = assembler::assemble("many.asm", asmtest::program(body));
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    const auto m = omftest::read(r.object);
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(m.externs.size(), 200u);
    EXPECT_EQ(m.externs[199], "F199");
    ASSERT_EQ(m.fixups.size(), 200u);
    for (std::size_t i = 0; i < m.fixups.size(); ++i) {
        // Fixup 127 is the first to need index 128 and so the two-byte form. Each far call is 5
        // bytes with its pointer at +1, so the last fixup is at 996.
        EXPECT_EQ(m.fixups[i].targetdatum, static_cast<int>(i) + 1);
        EXPECT_EQ(m.fixups[i].offset, 5 * i + 1);
    }
}

// Big data: LEDATA records stay within 1024 bytes and no location is split.
TEST(Objects, LongSegmentsSplitBetweenLocations) {
    std::string body;
    // The 2100 bytes overflow two full records. A cut at exactly 2048 would land inside the
    // operand at 2047 and 2048, so the writer has to end a record early there.
    for (int i = 0; i < 700; ++i) body += "        mov     bx, offset wvar\n";  // 3 bytes, fixup at +1
    std::vector<std::string> errors;
    const auto r = assembler::assemble("big.asm", asmtest::program(body));
    ASSERT_TRUE(r.errors.empty());
    const auto m = omftest::read(r.object);
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.segments[0].length, 2100u);
    EXPECT_EQ(m.fixups.size(), 700u);
    for (const auto& f : m.fixups) EXPECT_EQ(f.offset % 3, 1u);
    // Two records of 1024 bytes hold only 2048, so the code alone needs at least three.
    EXPECT_GE(std::count(m.types.begin(), m.types.end(), 0xA0), 3);
}

}  // namespace
