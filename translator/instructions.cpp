// The assembler text of every P-code instruction. Each text is a fixed list
// of lines; only numbers and names are filled in, at these marks:
//   %l level difference   %a argument   %A argument in three digits
//   %D twice the argument  %P current procedure   %T %E local labels
//   %J relational jump mnemonic
// The evaluation stack is the processor stack; no register carries a value
// from one instruction's text to the next.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/text.h"
#include "pcode/pcode.h"
#include "translator/generator.h"

namespace translator {

namespace {

// ADD and SUB share their first two lines.
constexpr std::array<Line, 2> addsubhead = {{
    {1, "pop     ax     "},
    {1, "mov     bp,sp  "},
}};
constexpr std::array<Line, 2> addsubop = {{
    {1, "add     [bp],ax"},  // ADD
    {1, "sub     [bp],ax"},  // SUB
}};

constexpr std::array<Line, 4> mpytext = {{
    {1, "pop     ax           "},
    {1, "mov     bp,sp        "},
    {1, "imul    word ptr [bp]"},
    {1, "mov     [bp],ax      "},
}};

// Divisor to BX, dividend to AX, quotient pushed. The runtime's teilen
// divides, so that neither a divisor of 0 nor -32768 / -1 reaches the
// processor's divide error.
constexpr std::array<Line, 4> dvdtext = {{
    {1, "pop     bx     "},
    {1, "pop     ax   "},
    {1, "call    teilen"},
    {1, "push    ax   "},
}};

constexpr std::array<Line, 3> negtext = {{
    {1, "pop     ax"},
    {1, "neg     ax"},
    {1, "push    ax"},
}};

// The remainder of the signed division by 2 is pushed.
constexpr std::array<Line, 5> oddtext = {{
    {1, "pop     ax   "},
    {1, "cwd          "},
    {1, "mov     bx, 2"},
    {1, "idiv    bx   "},
    {1, "push    dx   "},
}};

// Right operand to AX, left to BX; 1 or 0 pushed.
constexpr std::array<Line, 8> reltext = {{
    {1, "pop     ax     "},
    {1, "pop     bx     "},
    {1, "cmp     bx, ax "},
    {1, "%J     %T"},
    {1, "sub     ax, ax"},
    {1, "jmp     %E"},
    {0, "%T:   mov     ax, 1"},
    {0, "%E:   push    ax"},
}};

// The jump of each comparison: "j" and its condition from binops.def,
// blank-padded to three characters; empty for arithmetic.
struct RelJump {
    char text[4];
};
constexpr RelJump reljump(std::string_view cc) {
    RelJump j{{' ', ' ', ' ', '\0'}};
    if (cc == "none") return RelJump{};
    j.text[0] = 'j';
    for (std::size_t i = 0; i < cc.size() && i < 2; ++i) j.text[i + 1] = cc[i];
    return j;
}
constexpr std::array<RelJump, pcode::opcount> reljumps = [] {
    std::array<RelJump, pcode::opcount> jumps{};
#define BINOP(name, result, allowed, cc) jumps[pcode::name] = reljump(#cc);
#include "interpreter/binops.def"
#undef BINOP
    return jumps;
}();
static_assert(std::string_view(reljumps[pcode::EQL].text) == "je ");

constexpr std::array<Line, 2> littext = {{
    {1, "mov     ax, %a"},
    {1, "push    ax"},
}};

constexpr std::array<Line, 4> rettext = {{
    {1, "add     sp, %D"},
    {1, "ret"},
    {0, "%P   endp"},
    {0, ";"},
}};

// p_sbs is called for every level difference, 0 included.
constexpr std::array<Line, 11> caltext = {{
    {1, "mov     cx, %l"},
    {1, "call    p_sbs     "},
    {1, "push    dx        "},
    {1, "mov     bp, sp    "},
    {1, "mov     ax, [base]"},
    {1, "push    ax        "},
    {1, "mov     [base], bp"},
    {1, "call    pr%A"},
    {1, "pop     dx"},
    {1, "mov     [base], dx"},
    {1, "pop     dx"},
}};

// LOD and STO reach the current frame through base, any other through p_sbs;
// the two spell the p_sbs lines with different trailing blanks.
constexpr std::array<Line, 1> lodnear = {{
    {1, "mov     bp, [base]"},
}};
constexpr std::array<Line, 3> lodfar = {{
    {1, "mov     cx, %l"},
    {1, "call    p_sbs"},
    {1, "mov     bp, dx    "},
}};
constexpr Line lodpush = {1, "push    word ptr [bp-2*%a]"};

constexpr Line stopop = {1, "pop     ax   "};
constexpr std::array<Line, 1> stonear = {{
    {1, "mov     bp, [base]"},
}};
constexpr std::array<Line, 3> stofar = {{
    {1, "mov     cx, %l"},
    {1, "call    p_sbs "},
    {1, "mov     bp, dx"},
}};
constexpr Line stostore = {1, "mov     word ptr [bp-2*%a], ax"};

constexpr std::array<Line, 2> inttext = {{
    {0, "%P   proc"},
    {1, "sub     sp, %D"},
}};

constexpr std::array<Line, 1> jputext = {{
    {1, "jmp     far ptr l%A"},
}};

// A conditional near jump over a far one, so a target may lie anywhere.
constexpr std::array<Line, 6> jpctext = {{
    {1, "pop     ax     "},
    {1, "cmp     ax, 0  "},
    {1, "je      %T"},
    {1, "jmp     %E"},
    {0, "%T:   jmp     far ptr l%A"},
    {0, "%E:"},
}};

// These lines hand string2number a count in CX, AL less the two bytes of a
// line end. The count no longer matters: AL after instring is the last byte
// read, not a count, and string2number takes none; it stops at the first
// byte that is not a digit, at the latest the line feed instring puts at
// the end of what it kept, and loads CX itself.
constexpr std::array<Line, 9> inptext = {{
    {1, "mov     bx, offset buffer"},
    {1, "mov     al, [blen]       "},
    {1, "call    instring         "},
    {1, "mov     bx, offset buffer"},
    {1, "sub     al, 2"},
    {1, "mov     ch, 0            "},
    {1, "mov     cl, al           "},
    {1, "call    string2number    "},
    {1, "push    ax               "},
}};

constexpr std::array<Line, 3> prntext = {{
    {1, "pop     ax               "},
    {1, "mov     cx, 5            "},
    {1, "call    printint         "},
}};

constexpr std::array<Line, 2> prltext = {{
    {1, "mov     bx, offset crlf"},
    {1, "call    outstring      "},
}};

constexpr Line prscall = {1, "call    outstring"};

// "%03d"
std::string threedigits(std::int32_t v) { return common::format("%03d", static_cast<int>(v)); }

}  // namespace

void Generator::emit(const Line& line, const Fills& f) {
    std::string out;
    for (const char* p = line.text; *p; ++p) {
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        switch (*++p) {
            case 'l': out += std::to_string(f.lev); break;
            case 'a': out += std::to_string(f.arg); break;
            case 'A': out += threedigits(f.arg); break;
            case 'D': out += std::to_string(2 * static_cast<std::int64_t>(f.arg)); break;
            case 'P': out += f.proc; break;
            case 'T': out += f.first; break;
            case 'E': out += f.second; break;
            case 'J': out += f.jump; break;
            default: out += '%'; out += *p; break;
        }
    }
    ga(line.indent, out);
}

namespace {
template <std::size_t N>
void emitall(Generator& g, const std::array<Line, N>& lines, const Fills& f = {}) {
    for (const Line& l : lines) g.emit(l, f);
}
}  // namespace

void Generator::g_addsub(int which) {
    emitall(*this, addsubhead);
    emit(addsubop.at(which == 1 ? 0 : 1), {});
}

void Generator::g_mpy() { emitall(*this, mpytext); }
void Generator::g_dvd() { emitall(*this, dvdtext); }
void Generator::g_neg() { emitall(*this, negtext); }
void Generator::g_odd() { emitall(*this, oddtext); }

void Generator::g_rel(int op) {
    Fills f;
    f.first = gl();
    f.second = gl();
    f.jump = reljumps.at(static_cast<std::size_t>(op)).text;
    emitall(*this, reltext, f);
}

void Generator::g_lit(int arg) {
    Fills f;
    f.arg = arg;
    emitall(*this, littext, f);
}

void Generator::g_ret() {
    Fills f;
    f.arg = currdata;
    f.proc = currproc;
    emitall(*this, rettext, f);
}

void Generator::g_cal(int lev, int arg) {
    Fills f;
    f.lev = lev;
    f.arg = arg;
    emitall(*this, caltext, f);
}

void Generator::g_lod(int lev, int arg) {
    Fills f;
    f.lev = lev;
    f.arg = arg;
    if (lev == 0) emitall(*this, lodnear, f);
    else emitall(*this, lodfar, f);
    emit(lodpush, f);
}

void Generator::g_sto(int lev, int arg) {
    Fills f;
    f.lev = lev;
    f.arg = arg;
    emit(stopop, f);
    if (lev == 0) emitall(*this, stonear, f);
    else emitall(*this, stofar, f);
    emit(stostore, f);
}

void Generator::g_int(int arg, int pc) {
    currproc = "pr" + threedigits(pc);
    currdata = arg;
    Fills f;
    f.arg = arg;
    f.proc = currproc;
    emitall(*this, inttext, f);
}

void Generator::g_jpu(int arg) {
    Fills f;
    f.arg = arg;
    emitall(*this, jputext, f);
}

void Generator::g_jpc(int arg) {
    Fills f;
    f.first = gl();
    f.second = gl();
    f.arg = arg;
    emitall(*this, jpctext, f);
}

void Generator::g_inp() { emitall(*this, inptext); }
void Generator::g_prn() { emitall(*this, prntext); }
void Generator::g_prl() { emitall(*this, prltext); }

// One outstring call per piece of the string (see stringcalls); an empty
// string has no data and prints nothing, so it takes no number either.
void Generator::g_prs(int arg, int& pc) {
    const std::string text = stringtext(pc);
    pc += arg;
    if (text.empty()) return;
    ++strno;
    const std::string name = stringname(strno);
    for (int offset : stringcalls(text)) {
        std::string load = "mov     bx, offset " + name;
        if (offset > 0) load += "+" + std::to_string(offset);
        ga(1, load);
        emit(prscall, {});
    }
}

}  // namespace translator
