// Encodings of every instruction form, checked twice: against the bytes we
// expect and against the independent disassembler ndisasm (from nasm, a test
// dependency only). Fixed-up fields hold zero, the linker fills them in.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/assembler/support.h"

namespace {

// Runs a table of small assembler sources through the assembler and compares the resulting code
// with two expectations written beside each source. lines turns a row's source into real lines,
// asmtest::codeof assembles it, and the test compares the bytes first and ndisasm's reading
// second, so the byte check also counts where ndisasm is absent. The rows share no state and may
// run in any order. They use bvar, wvar and dvar without declaring them, so codeof has to supply
// these. A last test stands outside the table and compares two spellings of one program with each
// other.
struct Case {
    // A bar stands for a line end wherever it occurs, so no source can contain one as text. A
    // directive such as .186 needs a line of its own ahead of the instruction it enables and adds
    // no bytes: ".186|push 5" gives just 6A 05.
    const char* source;  // lines separated by '|'
    // Upper-case hex pairs with one blank between them, compared as text, so the spelling must
    // match. Some rows stand on both sides of a size limit: [bx+127] fits a signed byte and gives
    // 8A 47 7F, while [bx+128] needs a word, low byte first, and gives 8A 87 80 00. Likewise -3
    // goes into one sign-extended byte (83 C6 FD) and 200 does not (81 EC C8 00). A plain [bp]
    // still carries a zero displacement, 8B 46 00, because the encoding without one means a direct
    // address.
    const char* bytes;
    // ndisasm has its own names and operand order, so this text may differ from the source: sal
    // comes back as shl, loopz as loope, and xchg cx, ax as xchg ax,cx. It prints a jump's target,
    // not its displacement, with the code starting at 0: in the row that begins with jo, the
    // second jump, 71 FC, ends at offset 4, and 4 - 4 gives the target 0x0. Names vanish too:
    // offset wvar+3 reads as 0x0, since the field is left for the linker.
    const char* disassembly;  // ndisasm's texts joined by "; "
};

// source                         bytes              ndisasm
const Case cases[] = {
    {"add al, 5", "04 05", "add al,0x5"},
    {"add ax, 1234h", "05 34 12", "add ax,0x1234"},
    {"add bl, 7", "80 C3 07", "add bl,0x7"},
    {"add byte ptr [bx], 7", "80 07 07", "add byte [bx],0x7"},
    {"add si, -3", "83 C6 FD", "add si,byte -0x3"},
    {"add word ptr [bx+si+10], 300", "81 40 0A 2C 01", "add word [bx+si+0xa],0x12c"},
    {"add [bp+di], al", "00 03", "add [bp+di],al"},
    {"add [di-2], cx", "01 4D FE", "add [di-0x2],cx"},
    {"add dh, [si]", "02 34", "add dh,[si]"},
    {"add dx, wvar", "03 16 00 00", "add dx,[0x0]"},
    {"or al, 80h", "0C 80", "or al,0x80"},
    {"adc cx, dx", "11 D1", "adc cx,dx"},
    {"sbb ax, [bx][si]", "1B 00", "sbb ax,[bx+si]"},
    {"and bvar, 0Fh", "80 26 00 00 0F", "and byte [0x0],0xf"},
    {"sub sp, 0", "83 EC 00", "sub sp,byte +0x0"},
    {"sub sp, 200", "81 EC C8 00", "sub sp,0xc8"},
    {"xor ax, ax", "31 C0", "xor ax,ax"},
    {"cmp [bx], byte ptr '$'", "80 3F 24", "cmp byte [bx],0x24"},
    {"cmp byte ptr [bx], '$'", "80 3F 24", "cmp byte [bx],0x24"},
    {"cmp ax, 32767", "3D FF 7F", "cmp ax,0x7fff"},
    {"cmp wvar, 1", "83 3E 00 00 01", "cmp word [0x0],byte +0x1"},
    {"mov al, [bvar]", "A0 00 00", "mov al,[0x0]"},
    {"mov ax, [wvar]", "A1 00 00", "mov ax,[0x0]"},
    {"mov bvar, al", "A2 00 00", "mov [0x0],al"},
    {"mov wvar, ax", "A3 00 00", "mov [0x0],ax"},
    {"mov [bx], byte ptr '-'", "C6 07 2D", "mov byte [bx],0x2d"},
    {"mov cl, bh", "88 F9", "mov cl,bh"},
    {"mov [bp+4], dx", "89 56 04", "mov [bp+0x4],dx"},
    {"mov dl, [bx]", "8A 17", "mov dl,[bx]"},
    {"mov bp, [bx+di+1234h]", "8B A9 34 12", "mov bp,[bx+di+0x1234]"},
    {"mov ax, ds", "8C D8", "mov ax,ds"},
    {"mov es, ax", "8E C0", "mov es,ax"},
    {"mov ds, [bx]", "8E 1F", "mov ds,[bx]"},
    {"mov ah, 4Ch", "B4 4C", "mov ah,0x4c"},
    {"mov si, 10", "BE 0A 00", "mov si,0xa"},
    {"mov bx, offset bvar", "BB 00 00", "mov bx,0x0"},
    {"mov bx, offset wvar+3", "BB 00 00", "mov bx,0x0"},
    {"mov word ptr [bp-2*6], ax", "89 46 F4", "mov [bp-0xc],ax"},
    {"mov word ptr [bx], 1234h", "C7 07 34 12", "mov word [bx],0x1234"},
    {"mov ax, es:[di]", "26 8B 05", "mov ax,[es:di]"},
    {"mov al, cs:[bx+si]", "2E 8A 00", "mov al,[cs:bx+si]"},
    {"mov ss:[bx], cx", "36 89 0F", "mov [ss:bx],cx"},
    {"mov ax, ds:[bp]", "3E 8B 46 00", "mov ax,[ds:bp+0x0]"},
    {"mov ax, [bp]", "8B 46 00", "mov ax,[bp+0x0]"},
    {"mov ax, [1234h]", "A1 34 12", "mov ax,[0x1234]"},
    {"mov ax, @data", "B8 00 00", "mov ax,0x0"},
    {"mov ax, seg wvar", "B8 00 00", "mov ax,0x0"},
    {"mov cx, 'ab'", "B9 62 61", "mov cx,0x6162"},
    {"test al, 1", "A8 01", "test al,0x1"},
    {"test ax, 8000h", "A9 00 80", "test ax,0x8000"},
    {"test byte ptr [si], 3", "F6 04 03", "test byte [si],0x3"},
    {"test dx, 1000h", "F7 C2 00 10", "test dx,0x1000"},
    {"test [bx], cl", "84 0F", "test [bx],cl"},
    {"test si, di", "85 FE", "test si,di"},
    {"xchg ax, bx", "93", "xchg ax,bx"},
    {"xchg cx, ax", "91", "xchg ax,cx"},
    {"xchg al, ah", "86 E0", "xchg ah,al"},
    {"xchg [bx], dx", "87 17", "xchg dx,[bx]"},
    {"inc bx", "43", "inc bx"},
    {"inc byte ptr [bx]", "FE 07", "inc byte [bx]"},
    {"inc wvar", "FF 06 00 00", "inc word [0x0]"},
    {"dec cl", "FE C9", "dec cl"},
    {"dec word ptr [bp-2]", "FF 4E FE", "dec word [bp-0x2]"},
    {"push ax", "50", "push ax"},
    {"push ds", "1E", "push ds"},
    {"push cs", "0E", "push cs"},
    {"push word ptr [bp-2*3]", "FF 76 FA", "push word [bp-0x6]"},
    {"push wvar", "FF 36 00 00", "push word [0x0]"},
    {"pop dx", "5A", "pop dx"},
    {"pop es", "07", "pop es"},
    {"pop word ptr [bx]", "8F 07", "pop word [bx]"},
    {"not ax", "F7 D0", "not ax"},
    {"neg ax", "F7 D8", "neg ax"},
    {"mul si", "F7 E6", "mul si"},
    {"imul word ptr [bp]", "F7 6E 00", "imul word [bp+0x0]"},
    {"div bl", "F6 F3", "div bl"},
    {"idiv bx", "F7 FB", "idiv bx"},
    {"rol ax, 1", "D1 C0", "rol ax,1"},
    {"ror bl, cl", "D2 CB", "ror bl,cl"},
    {"rcl word ptr [bx], 1", "D1 17", "rcl word [bx],1"},
    {"rcr dx, cl", "D3 DA", "rcr dx,cl"},
    {"shl ax, 1", "D1 E0", "shl ax,1"},
    {"sal ax, cl", "D3 E0", "shl ax,cl"},
    {"shr byte ptr [bx], 1", "D0 2F", "shr byte [bx],1"},
    {"sar dx, cl", "D3 FA", "sar dx,cl"},
    {"lea si, [bp+6]", "8D 76 06", "lea si,[bp+0x6]"},
    {"lea di, bvar", "8D 3E 00 00", "lea di,[0x0]"},
    {"lds si, dvar", "C5 36 00 00", "lds si,[0x0]"},
    {"les di, [bx]", "C4 3F", "les di,[bx]"},
    {"in al, 60h", "E4 60", "in al,0x60"},
    {"in ax, dx", "ED", "in ax,dx"},
    {"out 20h, al", "E6 20", "out 0x20,al"},
    {"out dx, ax", "EF", "out dx,ax"},
    {"int 21h", "CD 21", "int 0x21"},
    {"int 3", "CC", "int3"},
    {"ret", "C3", "ret"},
    {"ret 6", "C2 06 00", "ret 0x6"},
    {"retf", "CB", "retf"},
    {"retf 4", "CA 04 00", "retf 0x4"},
    {"aaa", "37", "aaa"},
    {"aas", "3F", "aas"},
    {"daa", "27", "daa"},
    {"das", "2F", "das"},
    {"cbw", "98", "cbw"},
    {"cwd", "99", "cwd"},
    {"clc", "F8", "clc"},
    {"stc", "F9", "stc"},
    {"cmc", "F5", "cmc"},
    {"cld", "FC", "cld"},
    {"std", "FD", "std"},
    {"cli", "FA", "cli"},
    {"sti", "FB", "sti"},
    {"hlt", "F4", "hlt"},
    {"nop", "90", "nop"},
    {"wait", "9B", "wait"},
    {"into", "CE", "into"},
    {"iret", "CF", "iret"},
    {"lahf", "9F", "lahf"},
    {"sahf", "9E", "sahf"},
    {"pushf", "9C", "pushf"},
    {"popf", "9D", "popf"},
    {"xlat", "D7", "xlatb"},
    {"aam", "D4 0A", "aam"},
    {"aad", "D5 0A", "aad"},
    {"movsb", "A4", "movsb"},
    {"movsw", "A5", "movsw"},
    {"cmpsb", "A6", "cmpsb"},
    {"cmpsw", "A7", "cmpsw"},
    {"stosb", "AA", "stosb"},
    {"stosw", "AB", "stosw"},
    {"lodsb", "AC", "lodsb"},
    {"lodsw", "AD", "lodsw"},
    {"scasb", "AE", "scasb"},
    {"scasw", "AF", "scasw"},
    {"rep movsb", "F3 A4", "rep movsb"},
    {"repe cmpsb", "F3 A6", "repe cmpsb"},
    {"repne scasb", "F2 AE", "repne scasb"},
    {"lock inc word ptr [bx]", "F0 FF 07", "lock inc word [bx]"},
    {"jmp [bx]", "FF 27", "jmp [bx]"},
    {"jmp word ptr [bp+4]", "FF 66 04", "jmp [bp+0x4]"},
    {"jmp dword ptr [bx]", "FF 2F", "jmp far [bx]"},
    {"jmp wvar", "FF 26 00 00", "jmp [0x0]"},
    {"call [bx+si]", "FF 10", "call [bx+si]"},
    {"call dword ptr dvar", "FF 1E 00 00", "call far [0x0]"},
    {".186|push 5", "6A 05", "push byte +0x5"},
    {".186|push 1000h", "68 00 10", "push word 0x1000"},
    {".186|shl ax, 4", "C1 E0 04", "shl ax,byte 0x4"},
    {".186|pusha", "60", "pusha"},
    {".186|popa", "61", "popa"},
    {".186|enter 8, 0", "C8 08 00 00", "enter 0x8,0x0"},
    {".186|leave", "C9", "leave"},
    {".186|insb", "6C", "insb"},
    {".186|outsw", "6F", "outsw"},
    {".186|bound ax, dvar", "62 06 00 00", "bound ax,[0x0]"},
    {"here: jmp here", "EB FE", "jmp short 0x0"},
    {"jmp short next|next: nop", "EB 00 90", "jmp short 0x2; nop"},
    {"jmp next|next:", "EB 00", "jmp short 0x2"},
    {"call sub1|sub1: ret", "E8 00 00 C3", "call 0x3; ret"},
    {"jmp far ptr far1|far1: nop", "EA 00 00 00 00 90", "jmp 0x0:0x0; nop"},
    {"l1: loop l1", "E2 FE", "loop 0x0"},
    {"l1: loopz l1", "E1 FE", "loope 0x0"},
    {"l1: loopnz l1", "E0 FE", "loopne 0x0"},
    {"l1: jcxz l1", "E3 FE", "jcxz 0x0"},
    {"l1: jo l1|jno l1|jb l1|jae l1|je l1|jne l1|jbe l1|ja l1", "70 FE 71 FC 72 FA 73 F8 74 F6 75 F4 76 F2 77 F0", "jo 0x0; jno 0x0; jc 0x0; jnc 0x0; jz 0x0; jnz 0x0; jna 0x0; ja 0x0"},
    {"l1: js l1|jns l1|jp l1|jnp l1|jl l1|jge l1|jle l1|jg l1", "78 FE 79 FC 7A FA 7B F8 7C F6 7D F4 7E F2 7F F0", "js 0x0; jns 0x0; jpe 0x0; jpo 0x0; jl 0x0; jnl 0x0; jng 0x0; jg 0x0"},
    {"l1: jc l1|jnc l1|jz l1|jnz l1|jna l1|jnbe l1|jpe l1|jpo l1|jnge l1|jnl l1|jng l1|jnle l1|jnae l1|jnb l1", "72 FE 73 FC 74 FA 75 F8 76 F6 77 F4 7A F2 7B F0 7C EE 7D EC 7E EA 7F E8 72 E6 73 E4", "jc 0x0; jnc 0x0; jz 0x0; jnz 0x0; jna 0x0; ja 0x0; jpe 0x0; jpo 0x0; jl 0x0; jnl 0x0; jng 0x0; jg 0x0; jc 0x0; jnc 0x0"},
    {"jmp near ptr n1|n1: nop", "E9 00 00 90", "jmp 0x3; nop"},
    {"or bx, 1000h", "81 CB 00 10", "or bx,0x1000"},
    {"or [bx], cl", "08 0F", "or [bx],cl"},
    {"adc bx, 1000h", "81 D3 00 10", "adc bx,0x1000"},
    {"adc [bx], cl", "10 0F", "adc [bx],cl"},
    {"sbb bx, 1000h", "81 DB 00 10", "sbb bx,0x1000"},
    {"sbb [bx], cl", "18 0F", "sbb [bx],cl"},
    {"and bx, 1000h", "81 E3 00 10", "and bx,0x1000"},
    {"and [bx], cl", "20 0F", "and [bx],cl"},
    {"sub bx, 1000h", "81 EB 00 10", "sub bx,0x1000"},
    {"sub [bx], cl", "28 0F", "sub [bx],cl"},
    {"xor bx, 1000h", "81 F3 00 10", "xor bx,0x1000"},
    {"xor [bx], cl", "30 0F", "xor [bx],cl"},
    {"cmp bx, 1000h", "81 FB 00 10", "cmp bx,0x1000"},
    {"cmp [bx], cl", "38 0F", "cmp [bx],cl"},
    {"cmp cl, [bx]", "3A 0F", "cmp cl,[bx]"},
    {"in ax, 40h", "E5 40", "in ax,0x40"},
    {"in al, dx", "EC", "in al,dx"},
    {"out 40h, ax", "E7 40", "out 0x40,ax"},
    {"out dx, al", "EE", "out dx,al"},
    {"retn", "C3", "ret"},
    {"retn 2", "C2 02 00", "ret 0x2"},
    {"repz scasw", "F3 AF", "repe scasw"},
    {"repnz cmpsw", "F2 A7", "repne cmpsw"},
    {"xlatb", "D7", "xlatb"},
    {"xchg al, [bx]", "86 07", "xchg al,[bx]"},
    {"xchg ax, [bx+si]", "87 00", "xchg ax,[bx+si]"},
    {"call far ptr f1|f1: nop", "9A 00 00 00 00 90", "call 0x0:0x0; nop"},
    {".186|insw", "6D", "insw"},
    {".186|outsb", "6E", "outsb"},
    {".186|sar byte ptr [bx], 2", "C0 3F 02", "sar byte [bx],byte 0x2"},
    {".186|push offset wvar", "68 00 00", "push word 0x0"},
    {"mov ax, [bp+si+200h]", "8B 82 00 02", "mov ax,[bp+si+0x200]"},
    {"mov [bp+si], al", "88 02", "mov [bp+si],al"},
    {"mov al, [bx+127]", "8A 47 7F", "mov al,[bx+0x7f]"},
    {"mov al, [bx-128]", "8A 47 80", "mov al,[bx-0x80]"},
    {"mov al, [bx+128]", "8A 87 80 00", "mov al,[bx+0x80]"},
    {"mov al, [bx-129]", "8A 87 7F FF", "mov al,[bx-0x81]"},
    {"mov al, 4[bx][si]", "8A 40 04", "mov al,[bx+si+0x4]"},
    {"mov al, bvar[di]", "8A 85 00 00", "mov al,[di+0x0]"},
    {"mov ax, wvar+2[bx]", "8B 87 00 00", "mov ax,[bx+0x0]"},
};

// Works on a copy, since a row's source is a literal that must not be changed. A source without a
// bar comes back as it was.
std::string lines(const char* source) {
    std::string s = source;
    std::replace(s.begin(), s.end(), '|', '\n');
    return s;
}

// Empty, but TEST_P needs a fixture class that carries the row type; GetParam gets its Case
// through it.
class Encoding : public ::testing::TestWithParam<Case> {};

// Runs once for each row. Of the three checks only the one for errors ends the test on failure;
// after a byte mismatch the disassembly is still compared, so both readings of a wrong encoding
// are reported.
TEST_P(Encoding, BytesAndIndependentDisassembly) {
    const Case& c = GetParam();
    std::vector<std::string> errors;
    const auto code = asmtest::codeof(lines(c.source), errors);
    // The message is built only on failure, when the list holds at least one entry, so front() is
    // not called on an empty vector.
    ASSERT_TRUE(errors.empty()) << c.source << ": " << errors.front();
    // The source is added to the message because the test's name holds only the row's index.
    EXPECT_EQ(asmtest::hex(code), c.bytes) << c.source;
    // Skipping returns from the test, so it has to come after the byte check. A row whose bytes
    // were wrong still counts as failed, not as skipped.
    if (!asmtest::havendisasm()) GTEST_SKIP() << "ndisasm not installed";
    EXPECT_EQ(asmtest::disassemble(code), c.disassembly) << c.source;
}

// Without this line the table would not be run. Rows are numbered from 0 in table order, so number
// 4 is add si, -3, and a row put in the middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Forms, Encoding, ::testing::ValuesIn(cases));

// Upper and lower case are the same language.
TEST(EncodingCase, MnemonicsRegistersAndNamesIgnoreCase) {
    std::vector<std::string> a, b;
    // Real line feeds, not bars, so lines is not needed. By the table the three lines give A1 00
    // 00, 80 3F 24 and EB FE.
    const auto lower = asmtest::codeof("mov ax, [wvar]\ncmp [bx], byte ptr '$'\nx: jmp x", a);
    // The label is defined as X and used as x, so names must also match across case within one
    // source.
    const auto upper = asmtest::codeof("MOV AX, [WVAR]\nCmp [Bx], BYTE PTR '$'\nX: JMP x", b);
    // Both runs must be free of errors first; two failed runs could otherwise compare equal.
    ASSERT_TRUE(a.empty() && b.empty());
    EXPECT_EQ(lower, upper);
}

}  // namespace
