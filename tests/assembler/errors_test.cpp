// What tasm refuses, and with which message: one table of small programs
// (the body goes after `start:` on line 8 of asmtest::program), plus the
// rules around them: every error of a file in order, the size rule of
// `byte ptr`/`word ptr`, jump sizing, includes and the base-name rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/assembler/support.h"
#include "tests/support/process.h"

namespace {

// Checks the assembler at two levels. The first calls assembler::assemble in process on source
// text and compares its error list, or the bytes, segments and fixups that omftest::read finds in
// the object. The second runs tasm as a process in a temporary folder and checks exit status, both
// output streams and the files left behind. Small bodies are written on one line with '|' for a
// line break; bars turns them into real lines before they are wrapped by the asmtest helpers, and
// the refusal test joins the errors it gets with '|' so they compare directly with the table. An
// empty error text in the table means that the body must assemble.
struct Refusal {
    const char* body;  // lines separated by '|'
    const char* errors;  // expected standard error text, lines separated by '|'
};

// body                                    errors
const Refusal refusals[] = {
    {"mov [bx], 5", "case.asm:8: error: operand size unknown: use byte ptr or word ptr for MOV"},
    {"mov [bx], 300", "case.asm:8: error: operand size unknown: use byte ptr or word ptr for MOV"},
    {"push [bx]|jmp [bx]|mov [bx], offset bvar", ""},
    {"inc [bx]", "case.asm:8: error: operand size unknown: use byte ptr or word ptr for INC"},
    {"shl [bx], 1", "case.asm:8: error: operand size unknown: use byte ptr or word ptr for SHL"},
    {"mov al, 300", "case.asm:8: error: value out of range for MOV"},
    {"nop|mov ax, 65536", "case.asm:9: error: value out of range for MOV"},
    {"mov ax, bl", "case.asm:8: error: invalid operand combination for MOV"},
    {"mov ax, word ptr bvar", ""},
    {"mov al, word ptr [bx]", "case.asm:8: error: invalid operand combination for MOV"},
    {"mov cs, ax", "case.asm:8: error: invalid operand combination for MOV"},
    {"pop cs", "case.asm:8: error: invalid operand combination for POP"},
    {"mov [bx], [si]", "case.asm:8: error: invalid operand combination for MOV"},
    {"lea ax, bx", "case.asm:8: error: invalid operand combination for LEA"},
    {"mov ax, nowhere", "case.asm:8: error: undefined symbol 'NOWHERE'"},
    {"x: nop|x: nop", "case.asm:9: error: duplicate symbol 'X'"},
    {"bvar db 2", "case.asm:8: error: duplicate symbol 'BVAR'"},
    {"x equ 1|x equ 2", "case.asm:9: error: duplicate symbol 'X'"},
    {"x = 1|x = 2|mov ax, x", ""},
    {"x equ x+1|mov ax, x", "case.asm:8: error: value of 'X' cannot be determined|"
                            "case.asm:9: error: value of 'X' cannot be determined"},
    {"mov ax, later|later equ 5", ""},
    {"foo bar", "case.asm:8: error: unknown instruction or directive 'FOO'"},
    {".model large", "case.asm:8: error: memory model LARGE is not supported (only small)"},
    {"mov ax, [ax]", "case.asm:8: error: only BX, BP, SI and DI can address memory"},
    {"mov ax, [bx+bp]", "case.asm:8: error: invalid combination of address registers"},
    {"mov ax, [si+di]", "case.asm:8: error: invalid combination of address registers"},
    {"mov ax, bx+2", "case.asm:8: error: registers in an address need brackets"},
    {"mov al, [si+di-si+bx]", "case.asm:8: error: a register cannot be subtracted"},
    {"mov ax, 2*bx", "case.asm:8: error: operator * needs constant operands"},
    {"mov ax, bvar+wvar", "case.asm:8: error: cannot add two relocatable values"},
    {"mov ax, 5/0", "case.asm:8: error: division by zero"},
    {"mov ax, offset [bx]", "case.asm:8: error: offset of a register expression"},
    {"push 5", "case.asm:8: error: instruction form needs .186 for PUSH"},
    {"db 256", "case.asm:8: error: value out of range"},
    {"db -129", "case.asm:8: error: value out of range"},
    {"dw 70000", "case.asm:8: error: value out of range"},
    {"dw 'abc'", "case.asm:8: error: string too long for dw"},
    {"db offset bvar", "case.asm:8: error: an address does not fit in a byte"},
    {"db 'abc", "case.asm:8: error: unterminated string"},
    {"mov ax, 1 # 2", "case.asm:8: error: unexpected character (code 35)"},
    {"extrn x:foo", "case.asm:8: error: unknown external type 'FOO'"},
    {"public nothing", "case.asm:8: error: public symbol 'NOTHING' is not defined"},
    {"include nosuch.inc", "case.asm:8: error: cannot open include file 'nosuch.inc'"},
    // Bytes of the source that are not printable ASCII are shown as \xhh.
    {"include 'x\x1b[2J\xc3\xbc.inc'", "case.asm:8: error: cannot open include file 'x\\x1b[2J\\xc3\\xbc.inc'"},
    {"mov: nop", "case.asm:8: error: reserved word 'MOV' used as a label"},
    {"mov ax, bx, cx", "case.asm:8: error: too many operands"},
    {"je far1|db 200 dup (90h)|far1:", "case.asm:8: error: jump target out of range by 73 bytes for JE"},
    {"jmp short far1|db 200 dup (90h)|far1:",
     "case.asm:8: error: jump target out of range by 73 bytes for JMP"},
    {"l1: db 130 dup (90h)|loop l1", "case.asm:9: error: jump target out of range by 4 bytes for LOOP"},
    {"jmp 1234h", "case.asm:8: error: jump target must be a label"},
    {"call far ptr 5", "case.asm:8: error: jump target must be a label"},
    {"p1 proc", "case.asm:8: error: procedure P1 has no endp"},
    {"p1 proc|p2 endp",
     "case.asm:8: error: procedure P1 has no endp|case.asm:9: error: endp P2 does not close the open procedure P1"},
    {"endp", "case.asm:8: error: endp needs a name"},
    // A displacement that needs 16 bits exactly when it is encoded in 8
    // never settles: the passes stop at their limit.
    {"s: mov al, [bx + 131 - (e - s)]|e:", "case.asm:10: error: code sizes did not settle"},
    {"db 70000 dup (0)", "case.asm:8: error: segment larger than 64K"},
    {"mov ax, ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1))))))))))))))))"
     "))))))))))))))))))))))))))))))))))))))))))))))))))",
     "case.asm:8: error: expression nested too deeply"},
    {"x: mov ax, bl +|jmp x", "case.asm:8: error: operand expected"},
    {"db 1,|db 'a|db 3", "case.asm:8: error: unterminated string"},
    // Every error of the file, in order, and the good lines between them.
    {"mov al, 300|nop|mov ax, nowhere|x: x: nop|cmp [bx], 1",
     "case.asm:8: error: value out of range for MOV|case.asm:10: error: undefined symbol 'NOWHERE'|"
     "case.asm:11: error: unknown instruction or directive 'X'|"
     "case.asm:12: error: operand size unknown: use byte ptr or word ptr for CMP"},
};

// Works on its own copy, so the table's literals stay untouched. The swap is blind: a '|' meant as
// assembler text, even inside a quoted string, would become a line break too, so a body cannot
// contain one.
std::string bars(std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}

// Has no state of its own; it only ties the table's row type to the parameterised test below.
class Refused : public ::testing::TestWithParam<Refusal> {};

// Runs once for a table row. The comparison covers the whole joined list, so an extra, missing or
// reordered error fails the row just as a wrong text does.
TEST_P(Refused, ReportsEveryErrorWithItsLine) {
    const Refusal& c = GetParam();
    // The name given here is what the messages start with, so it has to match the "case.asm:"
    // prefix in the table.
    const auto r = assembler::assemble("case.asm", asmtest::program(bars(c.body, '|', '\n')));
    std::string got;
    // The separator goes in front of an error only when something is already there. Two errors
    // give "a|b" with no bar at either end, and none give "", the text of the rows that must
    // assemble.
    for (const auto& e : r.errors) got += (got.empty() ? "" : "|") + e;
    EXPECT_EQ(got, c.errors) << c.body;
    // Holds in both directions: a source with errors yields no object bytes, and a source without
    // errors must yield some.
    EXPECT_EQ(r.object.empty(), !r.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(refusals));

// Assembles a body that is expected to be free of errors and returns its code bytes. The check is
// a non-fatal EXPECT, so after an error the caller still gets whatever came back; a caller that
// uses iterators into the result relies on it being long enough.
std::vector<std::uint8_t> code(const std::string& body) {
    std::vector<std::string> errors;
    auto c = asmtest::codeof(bars(body, '|', '\n'), errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
    return c;
}

// The runtime routines compare and store single bytes with the size on the
// immediate; a word compare there would read past the character.
TEST(OperandSize, PtrOnEitherOperandDecides) {
    // 80 is the group of byte operations with a byte immediate, 3F selects CMP on [bx], and 24 is
    // '$'. The next line must give the same bytes with the size on the other operand.
    EXPECT_EQ(asmtest::hex(code("cmp [bx], byte ptr '$'")), "80 3F 24");
    EXPECT_EQ(asmtest::hex(code("cmp byte ptr [bx], '$'")), "80 3F 24");
    EXPECT_EQ(asmtest::hex(code("mov [bx], byte ptr '-'")), "C6 07 2D");
    // C7 is the word form, so the immediate 5 takes two bytes, low byte first. The byte form
    // above, C6, takes one.
    EXPECT_EQ(asmtest::hex(code("mov [bx], word ptr 5")), "C7 07 05 00");
    EXPECT_EQ(asmtest::hex(code("sub dl, byte ptr '0'")), "80 EA 30");
    EXPECT_EQ(asmtest::hex(code("mov bvar, 0")), "C6 06 00 00 00");   // the variable's type
    // 83 compares a word with a byte immediate that the processor sign-extends, so the 1 takes one
    // byte although wvar is a word. The 00 00 before it is the address field.
    EXPECT_EQ(asmtest::hex(code("cmp wvar, 1")), "83 3E 00 00 01");
}

// equ names any operand: a constant, a variable, an address with registers.
TEST(OperandSize, EquCarriesTheWholeOperand) {
    // The size and the address both come from arg: 46 06 is [bp+6] in both instructions, C7 stores
    // the word 5 and FF increments a word. INC has no second operand to take a size from, so it
    // would be refused if equ dropped the word ptr.
    EXPECT_EQ(asmtest::hex(code("arg equ word ptr [bp+6]|mov arg, 5|inc arg")), "C7 46 06 05 00 FF 46 06");
    EXPECT_EQ(asmtest::hex(code("v equ wvar|mov ax, v")), "A1 00 00");
    // 2*6 is 12, and -12 as a signed byte is F4.
    EXPECT_EQ(asmtest::hex(code("n equ 2*6|mov ax, [bp-n]")), "8B 46 F4");
}

// Short where the target is near enough, near otherwise, found by passes.
TEST(JumpSizing, ShortWhenInRangeNearOtherwise) {
    // 127 is the largest forward distance a signed byte holds. Two bytes print as five characters
    // with the blank between them, hence the length passed to substr.
    EXPECT_EQ(asmtest::hex(code("jmp e|db 127 dup (90h)|e:")).substr(0, 5), "EB 7F");
    // One byte further no longer fits, so the jump takes three bytes with the distance 128 as the
    // word 80 00.
    EXPECT_EQ(asmtest::hex(code("jmp e|db 128 dup (90h)|e:")).substr(0, 8), "E9 80 00");
    // Distances count from the end of the jump, so a backward jump also spans its own bytes: 126 +
    // 2 = 128, and -128 is 80, the lowest short distance.
    auto back = code("b: db 126 dup (90h)|jmp b");
    EXPECT_EQ(asmtest::hex({back.end() - 2, back.end()}), "EB 80");
    back = code("b: db 127 dup (90h)|jmp b");
    // A short jump would need -129, so the near form is used. Being three bytes long it spans 127
    // + 3 = 130, and -130 is FF7E, stored low byte first.
    EXPECT_EQ(asmtest::hex({back.end() - 3, back.end()}), "E9 7E FF");
    // The first jump grows; the second stays short.
    const auto two = code("jmp e|jmp e|db 126 dup (90h)|e:");
    // The second jump spans the 126 data bytes, 7E. The first also spans the second's two bytes,
    // 128 in all, and so has to be near.
    EXPECT_EQ(asmtest::hex({two.begin(), two.begin() + 5}), "E9 80 00 EB 7E");
    // A chain where each growth pushes the jump before it out of range: the
    // last 14 stay short (the 14th from the end spans 13 * 2 + 100 = 126
    // bytes), the 26 before them become near.
    std::string chain;
    for (int i = 0; i < 40; ++i) chain += "jmp e|";
    chain += "db 100 dup (90h)|e:";
    const auto c = code(chain);
    // Fatal on purpose: the next line builds iterators at fixed offsets, which are valid only if
    // the code is this long.
    ASSERT_EQ(c.size(), 26u * 3 + 14 * 2 + 100);
    // Offset 75 is where the 26th jump starts, after 25 near ones of three bytes. It spans 14 * 2
    // + 100 = 128 bytes and is the last near jump; the one after it spans 126 and is the first
    // short one.
    EXPECT_EQ(asmtest::hex({c.begin() + 75, c.begin() + 80}), "E9 80 00 EB 7E");
}

TEST(Includes, SearchTheIncludingFolderThenTheLibrary) {
    testsupport::TempDir dir;
    testsupport::spit(dir.file("src/defs.inc"), "answer equ 42\n        include more.inc\n");
    testsupport::spit(dir.file("lib/more.inc"), "other equ 7\n");
    assembler::Options o;
    o.includedirs.push_back(dir.file("lib"));
    // The source is passed as text and p.asm is never written; its path tells where the including
    // folder is. defs.inc lies there, while more.inc, included from defs.inc, exists only in lib.
    const auto r = assembler::assemble(dir.file("src/p.asm"),
                                       "        include defs.inc\n        .model small\n        .code\n"
                                       "start:  mov ax, answer+other\n        end start\n", o);
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    // 42 + 7 = 49, which is 31h, so both files must have been read for this immediate to come out.
    EXPECT_EQ(asmtest::hex(omftest::read(r.object).segments[0].image), "B8 31 00");

    // The file includes itself on its second line, so only a nesting limit can end the assembly.
    testsupport::spit(dir.file("src/loop.inc"), "nop\n        include loop.inc\n");
    const auto l = assembler::assemble(dir.file("src/p.asm"), "        include loop.inc\n        end\n", o);
    ASSERT_FALSE(l.errors.empty());
    // Searched for as a part of the message because the text before it depends on the temporary
    // folder.
    EXPECT_NE(l.errors.back().find("loop.inc:2: error: include files nested too deeply"), std::string::npos)
        << l.errors.back();
}

TEST(Includes, OurOs2IncDeclaresNothing) {
    const auto text = testsupport::slurp(std::string(QUARN_SOURCE_DIR) + "/os2/os2.inc");
    // The file has no end directive of its own added here, so one is appended after its text.
    const auto r = assembler::assemble("os2.inc", text + "        end\n");
    EXPECT_TRUE(r.errors.empty());
    const auto m = omftest::read(r.object);
    EXPECT_TRUE(m.externs.empty() && m.publics.empty() && m.segments.empty());
}

// Directives and data forms the translator writes for long strings.
TEST(Data, StringsNumbersListsAndContinuations) {
    std::vector<std::string> errors;
    const auto r = assembler::assemble("d.asm",
        "        .model  small\n        .data\n"
        "s1      db      'It',39,'s$'\n"
        "s2      db      'ab',\n"
        "                'cd', 13, 10\n"
        "        db      2 dup (1, 2 dup (3)), ?\n"
        "w       dw      'ab', -1, 2 dup (?)\n"
        "        .code\n"
        "start:  mov     dx, offset s2+3\n"
        "        end     start\n");
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    const auto m = omftest::read(r.object);
    // By line: s1 is 49 to 24, with 39 as the quote 27; s2 runs over the continued line, 61 to 0A;
    // the nested dup gives 01 03 03 twice and ? a zero byte. In dw, 'ab' is the word 6162h and so
    // is stored as 62 61, followed by -1 and two zero words.
    EXPECT_EQ(asmtest::hex(m.segments[1].image),
              "49 74 27 73 24 61 62 63 64 0D 0A 01 03 03 01 03 03 00 62 61 FF FF 00 00 00 00");
    ASSERT_EQ(m.fixups.size(), 1u);
    // s1 takes 5 bytes, so s2 starts at 5 and s2+3 is 8. The offset is carried by the fixup.
    EXPECT_EQ(m.fixups[0].displacement, 8);
}

// Directives around procedures and segments.
TEST(Directives, FarProceduresLabelsEvenAndStack) {
    const auto r = assembler::assemble("d.asm",
        "        .model  small\n"
        "        .stack\n"
        "        .data\n"
        "b1      db      1\n"
        "        even\n"
        "wl      label   word\n"
        "        dw      5\n"
        "        .code\n"
        "start:  call    fp\n"
        "        mov     ax, wl\n"
        "        nop\n"
        "        even\n"
        "fp      proc    far\n"
        "        ret\n"
        "fp      endp\n"
        "np      proc\n"
        "        ret     2\n"
        "np      endp\n"
        "        end     start\n");
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    const auto m = omftest::read(r.object);
    // Fatal because the segments are indexed below: 0 is the code, 1 the data and 2 the stack.
    ASSERT_EQ(m.segments.size(), 3u);
    EXPECT_EQ(m.segments[2].length, 1024u);  // .stack without a size
    // b1 takes one byte, even adds a zero byte, and the word 5 starts at offset 2.
    EXPECT_EQ(asmtest::hex(m.segments[1].image), "01 00 05 00");
    // A far procedure is called far and returns far.
    EXPECT_EQ(asmtest::hex(m.segments[0].image), "9A 00 00 00 00 A1 00 00 90 90 CB C2 02 00");
    // One for the far pointer of the call, one for the address of wl.
    EXPECT_EQ(m.fixups.size(), 2u);
}

// The program as the driver runs it.
TEST(Program, WritesTheObjectAndNamesIt) {
    testsupport::TempDir dir;
    testsupport::spit(dir.file("p.asm"), asmtest::program("ret"));
    // The argument carries the extension .pl0, yet the file read must be p.asm: the base name
    // counts, not the extension typed.
    auto r = testsupport::run({"tasm", "p.pl0"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tasm: assembling p.asm\n");
    EXPECT_EQ(r.err, "");
    const std::string obj = testsupport::slurp(dir.file("p.obj"));
    EXPECT_EQ(omftest::read(std::vector<std::uint8_t>(obj.begin(), obj.end())).error, "");
    std::vector<std::string> left;
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // The full list also shows that no temporary file stays behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"p.asm", "p.obj"}));
}

// `include os2.inc` is found in the library folder beside the program.
TEST(Program, FindsOs2IncInItsLibraryFolder) {
    testsupport::TempDir dir;
    testsupport::spit(dir.file("prog.asm"), testsupport::slurp(std::string(QUARN_SOURCE_DIR) +
                                                              "/tests/golden/quarngen/everyop-os2/expect/prog.asm"));
    // The folder holds only prog.asm and the command names no library folder, so the include has
    // to be found from the program's own location.
    const auto r = testsupport::run({"tasm", "prog"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testsupport::exists(dir.file("prog.obj")));
}

TEST(Program, FailsWithoutLeavingAnObject) {
    testsupport::TempDir dir;
    testsupport::spit(dir.file("p.asm"), asmtest::program("mov al, 300|nop|jmp nowhere"));
    // Stands for the object of an earlier run. With it in place, the check below proves that a
    // failed run removes an old object, not merely that it writes none.
    testsupport::spit(dir.file("p.obj"), "old");
    std::string text = testsupport::slurp(dir.file("p.asm"));
    std::replace(text.begin(), text.end(), '|', '\n');
    testsupport::spit(dir.file("p.asm"), text);
    auto r = testsupport::run({"tasm", "p"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "p.asm:8: error: value out of range for MOV\np.asm:10: error: undefined symbol 'NOWHERE'\n");
    EXPECT_FALSE(testsupport::exists(dir.file("p.obj")));

    // An object that cannot be put in place leaves no temporary file.
    testsupport::spit(dir.file("q.asm"), asmtest::program("ret"));
    // Makes q.obj a folder with a file in it, so the finished object cannot take that name
    // although the source itself assembles.
    testsupport::spit(dir.file("q.obj/keep"), "");
    r = testsupport::run({"tasm", "q"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "q.obj: error: cannot write file\n");
    int files = 0;
    // The iterator does not descend, and q.obj is a folder, so neither it nor the file inside it
    // is counted. A leftover temporary file would raise the count.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);  // p.asm and q.asm

    r = testsupport::run({"tasm", "missing"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "missing.asm: error: cannot open file\n");
    // Without a name there is nothing to assemble: the run ends with the usage line on standard
    // error and status 1.
    r = testsupport::run({"tasm"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: tasm NAME[.asm]\n");
}

}  // namespace
