// The assembler text of every P-code instruction, as one table indexed by
// the operation code. Each text is a fixed list of lines; only numbers and
// names are filled in, at these marks:
//   %l level difference   %a argument   %A argument in three digits
//   %F twice the variable count of the block opened last
//   %P current procedure   %T %E local labels   %S a string constant's piece
//   %J relational jump mnemonic
// The evaluation stack is the processor stack; no register carries a value
// from one instruction's text to the next. What varies beyond the marks
// follows the operation's operand (pcode::opinfo): a level difference other
// than 0 takes the far form, a frame operand opens a block, a length
// operand writes the text once per piece of its string.
#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/text.h"
#include "pcode/pcode.h"
#include "translator/generator.h"

namespace translator {

namespace {

using Text = std::span<const Line>;

constexpr std::array<Line, 3> addtext = {{
    {1, "pop     ax     "},
    {1, "mov     bp,sp  "},
    {1, "add     [bp],ax"},
}};
constexpr std::array<Line, 3> subtext = {{
    {1, "pop     ax     "},
    {1, "mov     bp,sp  "},
    {1, "sub     [bp],ax"},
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

constexpr std::array<Line, 2> littext = {{
    {1, "mov     ax, %a"},
    {1, "push    ax"},
}};

constexpr std::array<Line, 4> rettext = {{
    {1, "add     sp, %F"},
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
constexpr std::array<Line, 2> lodnear = {{
    {1, "mov     bp, [base]"},
    {1, "push    word ptr [bp-2*%a]"},
}};
constexpr std::array<Line, 4> lodfar = {{
    {1, "mov     cx, %l"},
    {1, "call    p_sbs"},
    {1, "mov     bp, dx    "},
    {1, "push    word ptr [bp-2*%a]"},
}};

constexpr std::array<Line, 3> stonear = {{
    {1, "pop     ax   "},
    {1, "mov     bp, [base]"},
    {1, "mov     word ptr [bp-2*%a], ax"},
}};
constexpr std::array<Line, 5> stofar = {{
    {1, "pop     ax   "},
    {1, "mov     cx, %l"},
    {1, "call    p_sbs "},
    {1, "mov     bp, dx"},
    {1, "mov     word ptr [bp-2*%a], ax"},
}};

constexpr std::array<Line, 2> inttext = {{
    {0, "%P   proc"},
    {1, "sub     sp, %F"},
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

// One outstring call per piece of the string (see stringcalls).
constexpr std::array<Line, 2> prstext = {{
    {1, "mov     bx, offset %S"},
    {1, "call    outstring"},
}};

constexpr std::array<Line, 2> prltext = {{
    {1, "mov     bx, offset crlf"},
    {1, "call    outstring      "},
}};

// The translation of each operation, in code order. NUL and ASC have no
// text: reaching one is a failure.
struct Translation {
    const char* mnemo;  // the operation's, to keep the rows in code order
    Text text;          // its lines; for LOD and STO those for the own frame
    Text far;           // LOD and STO: the lines for any other frame
    int labels;         // new local labels it takes: %T, then %E
    std::array<const char*, 2> routines;  // the runtime routines it calls
};
// mnemo  text     far     labels  routines
constexpr std::array<Translation, pcode::opcount> translations = {{
    {"NUL", {}, {}, 0, {}},
    {"ADD", addtext, {}, 0, {}},
    {"SUB", subtext, {}, 0, {}},
    {"MPY", mpytext, {}, 0, {}},
    {"DVD", dvdtext, {}, 0, {"teilen"}},
    {"NEG", negtext, {}, 0, {}},
    {"ODD", oddtext, {}, 0, {}},
    {"EQL", reltext, {}, 2, {}},
    {"NEQ", reltext, {}, 2, {}},
    {"LSS", reltext, {}, 2, {}},
    {"GTR", reltext, {}, 2, {}},
    {"LEQ", reltext, {}, 2, {}},
    {"GEQ", reltext, {}, 2, {}},
    {"LIT", littext, {}, 0, {}},
    {"RET", rettext, {}, 0, {}},
    {"CAL", caltext, {}, 0, {"p_sbs"}},
    {"LOD", lodnear, lodfar, 0, {"p_sbs"}},
    {"STO", stonear, stofar, 0, {"p_sbs"}},
    {"INT", inttext, {}, 0, {}},
    {"JPU", jputext, {}, 0, {}},
    {"JPC", jpctext, {}, 2, {}},
    {"INP", inptext, {}, 0, {"instring", "string2number"}},
    {"PRN", prntext, {}, 0, {"printint"}},
    {"ASC", {}, {}, 0, {}},
    {"PRS", prstext, {}, 0, {"outstring"}},
    {"PRL", prltext, {}, 0, {"outstring"}},
}};

// The rows stand in code order, every call a text makes is to a routine
// its row names or to a procedure (pr%A), and every routine a row names is
// called by its text or its far form.
constexpr bool inorder() {
    for (int op = 0; op < pcode::opcount; ++op)
        if (std::string_view(translations[op].mnemo) != pcode::opinfo[op].mnemo) return false;
    return true;
}
static_assert(inorder());
// What a line calls; empty for a line that calls nothing.
constexpr std::string_view callee(const Line& l) {
    constexpr std::string_view call = "call    ";
    std::string_view t = l.text;
    if (!t.starts_with(call)) return {};
    t.remove_prefix(call.size());
    return t.substr(0, t.find(' '));
}
constexpr bool callsnamed(Text text, const std::array<const char*, 2>& routines) {
    for (const Line& l : text) {
        const std::string_view t = callee(l);
        if (t.empty()) continue;
        bool named = t == "pr%A";
        for (const char* r : routines) named = named || (r != nullptr && t == r);
        if (!named) return false;
    }
    return true;
}
constexpr bool calls(Text text, std::string_view routine) {
    for (const Line& l : text)
        if (callee(l) == routine) return true;
    return false;
}
constexpr bool everycallnamed() {
    for (const Translation& t : translations) {
        if (!callsnamed(t.text, t.routines) || !callsnamed(t.far, t.routines)) return false;
        for (const char* r : t.routines)
            if (r != nullptr && !calls(t.text, r) && !calls(t.far, r)) return false;
    }
    return true;
}
static_assert(everycallnamed());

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
#define BINOP(name, result, allowed, cc, wasm) jumps[pcode::name] = reljump(#cc);
#include "interpreter/binops.def"
#undef BINOP
    return jumps;
}();
static_assert(std::string_view(reljumps[pcode::EQL].text) == "je ");

// "%03d"
std::string threedigits(std::int32_t v) { return common::format("%03d", static_cast<int>(v)); }

}  // namespace

std::vector<std::string_view> routinescalled() {
    std::vector<std::string_view> names;
    for (const Translation& t : translations)
        for (const char* r : t.routines)
            if (r != nullptr) names.push_back(r);
    return names;
}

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
            case 'F': out += std::to_string(2 * static_cast<std::int64_t>(procvariables)); break;
            case 'P': out += procname; break;
            case 'T': out += f.first; break;
            case 'E': out += f.second; break;
            case 'S': out += f.piece; break;
            case 'J': out += f.jump; break;
            default: out += '%'; out += *p; break;
        }
    }
    writeline(line.indent, out);
}

// The text of the instruction at pc.
void Generator::instruction(int pc) {
    const Entry& e = code[pc];
    const bool known = e.op >= 0 && e.op < pcode::opcount;
    if (!known || translations[e.op].text.empty()) throw common::Failure(common::format("Unknown opcode %d\n", e.op));
    const Translation& t = translations[e.op];
    const pcode::OpInfo& info = pcode::opinfo[e.op];
    if (info.operand == pcode::Operand::frame) {
        procname = "pr" + threedigits(pc);
        procvariables = e.arg;
    }
    Fills f;
    f.lev = e.lev;
    f.arg = e.arg;
    if (t.labels >= 1) f.first = newlabel();
    if (t.labels >= 2) f.second = newlabel();
    f.jump = reljumps[e.op].text;
    const Text lines = !t.far.empty() && e.lev != 0 ? t.far : t.text;
    if (info.operand != pcode::Operand::length) {
        for (const Line& l : lines) emit(l, f);
        return;
    }
    // An empty string has no data and prints nothing, so it takes no number either.
    const std::string text = stringtext(pc);
    if (text.empty()) return;
    const std::string name = stringname(++strings);
    for (int offset : stringcalls(text)) {
        f.piece = offset > 0 ? name + "+" + std::to_string(offset) : name;
        for (const Line& l : lines) emit(l, f);
    }
}

}  // namespace translator
