// The instruction encoder: one matcher that tries every form of a mnemonic
// against the operands, and one emitter that lays out prefix, opcode, ModR/M,
// displacement, immediates and relative targets of the chosen form.
#include "assembler/encoder.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace assembler::encoding {
namespace {

// Turns a mnemonic and its parsed operands into machine bytes with the help of a table of forms,
// whose Pat entries say what an operand may be. encode gathers the forms that accept the operands,
// sets aside those that need .186 when it is off, insists that the operand size is settled, then
// emits the remaining forms and keeps the shortest one without an error. emit calls address for
// memory operands and records a Fix wherever a symbol has to be filled in later. The result
// depends only on the Request and the constant tables, so an instruction can be encoded again in
// every pass with a new location or longjump.
enum class Pat : std::uint8_t {
    NO, AL, AX, CL, DX, ONE, THREE, R8, R16, SR, RM8, RM16, M, M16, M32,
    I8, I16, S8, J8, J16, FAR, MO8, MO16,
};

// OREG adds the register number to the last opcode byte (0xB8 with BX, 3, gives 0xBB), and SREG3
// adds the segment register number times 8 (0x06 with DS, 3, gives 0x1E). X186 forms need
// allow186, and NOCS forms refuse CS as an operand.
enum Flag : std::uint8_t { OREG = 1, SREG3 = 2, X186 = 4, NOCS = 8 };

// Operands fill op from the left and NO marks an unused slot, so NO in the first slot means a form
// without operands. nopcode says how many of the opcode bytes are emitted.
struct Form {
    std::string_view mnemonic;
    Pat op[2];
    std::uint8_t nopcode;
    std::uint8_t opcode[2];
    std::int8_t digit;  // ModR/M reg field, -1 when a register operand fills it
    std::uint8_t flags;
};

using enum Pat;
// The order of the table decides ties: encode replaces its choice only by a strictly shorter one,
// so of two forms of equal length the earlier wins.
constexpr Form forms[] = {
#define FORM(m, p1, p2, n, o1, o2, d, f) {m, {p1, p2}, n, {o1, o2}, d, f},
#include "assembler/forms.def"
#undef FORM
};

// The forms of each mnemonic, found once instead of scanning the table on
// every line.
const std::vector<const Form*>& formsof(std::string_view mnemonic) {
    // The index is built on the first call. Its keys and pointers refer to the static table, so
    // they stay valid for the life of the program.
    static const auto index = [] {
        std::unordered_map<std::string_view, std::vector<const Form*>> m;
        for (const Form& f : forms) m[f.mnemonic].push_back(&f);
        return m;
    }();
    // A shared empty list lets an unknown mnemonic return a reference like any other, and callers
    // test for empty.
    static const std::vector<const Form*> none;
    const auto it = index.find(mnemonic);
    return it == index.end() ? none : it->second;
}

// The operand size a form works on (0: none), for deciding `mov [bx], 5`.
int formsize(const Form& f) {
    // The first sized pattern decides. Immediates, CL, DX and M16 do not count, so the pair RM16,
    // CL gives 2 and a form of those patterns alone gives 0.
    for (Pat p : f.op) {
        switch (p) {
        case AL: case R8: case RM8: case MO8: return 1;
        case AX: case R16: case RM16: case MO16: return 2;
        default: break;
        }
    }
    return 0;
}

// Both the signed and the unsigned reading of a byte are accepted, since -1 and 255 are both
// stored as 0xFF. fitss8 is for bytes the processor sign-extends, where 200 would turn into -56.
bool fits8(std::int64_t v) { return v >= -128 && v <= 255; }
bool fits16(std::int64_t v) { return v >= -32768 && v <= 65535; }
bool fitss8(std::int64_t v) { return v >= -128 && v <= 127; }

const Register& regof(const Operand& o) { return registers[static_cast<std::size_t>(o.reg)]; }

bool isreg(const Operand& o, RegClass c) { return o.kind == Operand::Kind::reg && regof(o).cls == c; }
bool isfixedreg(const Operand& o, RegClass c, int num) { return isreg(o, c) && regof(o).num == num; }
bool ismem(const Operand& o) { return o.kind == Operand::Kind::mem; }
bool isimm(const Operand& o) { return o.kind == Operand::Kind::imm; }
// An unresolved forward reference still counts as a constant here; patterns that depend on the
// value must test known themselves.
bool isconst(const Operand& o) { return isimm(o) && o.value.sym < 0 && o.dist == Dist::none; }
// Size 0 means that the source named none, and it fits every size. Such a memory operand matches
// RM8 and RM16 alike, which is why encode has to settle the size afterwards.
bool sizeok(const Operand& o, int s) { return o.size == 0 || o.size == s; }

// Whether operand `o` fits pattern `p`; `ranges` off lets the caller tell
// "value out of range" from "no such form".
bool matches(Pat p, const Operand& o, const Request& r, bool ranges) {
    switch (p) {
    case NO: return false;
    case AL: return isfixedreg(o, RegClass::r8, 0);
    case AX: return isfixedreg(o, RegClass::r16, 0);
    case CL: return isfixedreg(o, RegClass::r8, 1);
    case DX: return isfixedreg(o, RegClass::r16, 2);
    // The implied-operand forms need a known value without a ptr size, so a forward reference to 1
    // does not match until it has been resolved.
    case ONE: return isconst(o) && o.value.known && o.value.num == 1 && o.size == 0;
    case THREE: return isconst(o) && o.value.known && o.value.num == 3 && o.size == 0;
    case R8: return isreg(o, RegClass::r8);
    case R16: return isreg(o, RegClass::r16);
    case SR: return isreg(o, RegClass::sreg);
    case RM8: return isreg(o, RegClass::r8) || (ismem(o) && sizeok(o, 1));
    case RM16: return isreg(o, RegClass::r16) || (ismem(o) && sizeok(o, 2));
    case M: return ismem(o);
    case M16: return ismem(o) && sizeok(o, 2);
    case M32: return ismem(o) && o.size == 4;
    case MO8: return ismem(o) && o.base < 0 && o.index < 0 && sizeok(o, 1);
    case MO16: return ismem(o) && o.base < 0 && o.index < 0 && sizeok(o, 2);
    case I8:
        return isconst(o) && sizeok(o, 1) && (!ranges || !o.value.known || fits8(o.value.num));
    // A relocatable value passes without a range test because its 16 bits come from a fixup.
    case I16:
        return isimm(o) && o.dist == Dist::none && sizeok(o, 2) &&
               (!ranges || o.value.sym >= 0 || !o.value.known || fits16(o.value.num));
    // An unknown value is refused, so a forward reference is laid out with a wider form until its
    // value is known. The limit is the signed one: 127 fits, but 128 would be extended to -128.
    case S8: return isconst(o) && o.size == 0 && o.value.known && fitss8(o.value.num);
    // A short jump needs a label of the current segment. Once longjump is set an unmarked jump
    // stops matching here and falls to J16, while one marked short still matches.
    case J8:
        return isimm(o) && o.local && (o.dist == Dist::none || o.dist == Dist::shortjump) &&
               !(o.dist == Dist::none && r.longjump);
    // Either a label of this segment or a symbol left to the linker will do, but not a segment
    // value.
    case J16:
        return isimm(o) && (o.dist == Dist::none || o.dist == Dist::nearjump) && !o.value.seg &&
               (o.local || o.value.sym >= 0);
    case FAR:
        return isimm(o) && o.dist == Dist::farjump && !o.value.seg && (o.value.sym >= 0 || !o.value.known);
    }
    return false;
}

bool formmatches(const Form& f, const Request& r, bool ranges) {
    const auto& ops = r.operands;
    // The operand count must agree exactly, so the loop below can index both lists without further
    // checks.
    const std::size_t want = f.op[0] == NO ? 0 : f.op[1] == NO ? 1 : 2;
    if (ops.size() != want) return false;
    for (std::size_t i = 0; i < want; ++i)
        if (!matches(f.op[i], ops[i], r, ranges)) return false;
    if (f.flags & NOCS)
        for (const auto& o : ops)
            if (isfixedreg(o, RegClass::sreg, 1)) return false;
    return true;
}

// Tells whether an operand proves the size of the form. In `mov [bx], al` the register proves a
// byte; in `mov [bx], 5` nothing does, so neither the byte nor the word form is evidenced. Forms
// without a size need no proof.
bool evidenced(const Form& f, const Request& r) {
    const int s = formsize(f);
    if (s == 0) return true;
    for (const auto& o : r.operands) {
        if (o.kind == Operand::Kind::reg) {
            if (regof(o).cls == RegClass::r8 && s == 1) return true;
            if (regof(o).cls == RegClass::r16 && s == 2) return true;
        } else if (o.size == s) {
            return true;
        }
    }
    return false;
}

// Low byte first, as the 8086 stores words. Negative values come out in two's complement: -2 gives
// FE FF.
void put16(std::vector<std::uint8_t>& b, std::int64_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// The default segment of a memory operand: SS for BP-based, else DS.
int defaultseg(const Operand& o) { return o.base == 5 ? 2 : 3; }

// ModR/M mod and r/m fields plus the displacement for a memory operand.
struct Address {
    int mod = 0, rm = 0, dispsize = 0;
};

// Returns no address and sets error when the number does not fit in 16 bits; the caller must then
// give up the form.
std::optional<Address> address(const Operand& o, std::string& error) {
    // Value 6 stands both for no register and for BP alone. With mod 0 the processor reads it as a
    // direct address, so BP alone needs another mod.
    static constexpr int table[3][3] = {
        // base: none, BX, BP   (rows: index none, SI, DI)
        {6, 7, 6}, {4, 0, 2}, {5, 1, 3}};
    const int b = o.base == 3 ? 1 : o.base == 5 ? 2 : 0;
    const int x = o.index == 6 ? 1 : o.index == 7 ? 2 : 0;
    Address a;
    a.rm = table[x][b];
    if (b == 0 && x == 0) {  // direct address
        a.mod = 0;
        a.dispsize = 2;
        if (o.value.sym < 0 && o.value.known && !fits16(o.value.num)) {
            error = "address out of range";
            return std::nullopt;
        }
        return a;
    }
    const Value& v = o.value;
    // The final number is not known here, so the full two bytes are reserved. For plain numbers
    // the shortest displacement wins: [bx] has none, [bp] gets a zero byte because its mod 0 code
    // is taken, [bx+127] has one byte and [bx+128] two.
    if (v.sym >= 0 || !v.known) {
        a.mod = 2;
        a.dispsize = 2;
    } else if (v.num == 0 && !(b == 2 && x == 0)) {
        a.mod = 0;
    } else if (fitss8(v.num)) {
        a.mod = 1;
        a.dispsize = 1;
    } else if (fits16(v.num)) {
        a.mod = 2;
        a.dispsize = 2;
    } else {
        error = "displacement out of range";
        return std::nullopt;
    }
    return a;
}

// Lays out one form. Relative targets are filled in once the length is known.
Encoded emit(const Form& f, const Request& r) {
    Encoded e;
    auto& b = e.bytes;
    const auto& ops = r.operands;
    const Operand* memop = nullptr;
    for (const auto& o : ops)
        if (ismem(o)) memop = &o;
    // The prefix has to come before the opcode and is left out when it names the default segment.
    // `es:[bx]` gives 0x26 and `ds:[bp]` gives 0x3E, but `ds:[bx]` gives nothing.
    if (memop && memop->segover >= 0 && memop->segover != defaultseg(*memop))
        b.push_back(static_cast<std::uint8_t>(0x26 + 8 * memop->segover));
    for (int i = 0; i < f.nopcode; ++i) b.push_back(f.opcode[i]);

    // The reg field starts as the form's digit and is replaced by a register operand, unless a
    // flag folds that register into the opcode.
    int regfield = f.digit;
    const Operand* rmop = nullptr;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Pat p = f.op[i];
        const Operand& o = ops[i];
        if (p == R8 || p == R16 || p == SR) {
            if (f.flags & OREG) b.back() = static_cast<std::uint8_t>(b.back() + regof(o).num);
            else if (f.flags & SREG3) b.back() = static_cast<std::uint8_t>(b.back() + 8 * regof(o).num);
            else regfield = regof(o).num;
        } else if (p == RM8 || p == RM16 || p == M || p == M16 || p == M32) {
            rmop = &o;
        }
    }
    if (rmop) {
        if (rmop->kind == Operand::Kind::reg) {
            // Mod 3 marks a register in r/m: reg field 3 with AX (0) gives 0xD8.
            b.push_back(static_cast<std::uint8_t>(0xC0 | (regfield << 3) | regof(*rmop).num));
        } else {
            auto a = address(*rmop, e.error);
            if (!a) {
                // Half-built bytes are dropped so that a failed form carries only its error.
                e.bytes.clear();
                return e;
            }
            b.push_back(static_cast<std::uint8_t>((a->mod << 6) | (regfield << 3) | a->rm));
            if (a->dispsize == 1) b.push_back(static_cast<std::uint8_t>(rmop->value.num & 0xFF));
            // The fix is recorded before the bytes are pushed, so its position is that of the
            // field. The field itself holds zero, and the number to add travels in the fix's
            // value.
            if (a->dispsize == 2) {
                if (rmop->value.sym >= 0)
                    e.fixes.push_back({static_cast<int>(b.size()), FixKind::offset16, rmop->value});
                put16(b, rmop->value.sym >= 0 ? 0 : rmop->value.num);
            }
        }
    }
    int relpos = -1, relsize = 0;
    const Operand* relop = nullptr;
    // A second walk is needed because immediates and jump distances follow the ModR/M byte and
    // displacement, whichever operand was written first.
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Pat p = f.op[i];
        const Operand& o = ops[i];
        switch (p) {
        case MO8: case MO16:
            if (o.value.sym >= 0) e.fixes.push_back({static_cast<int>(b.size()), FixKind::offset16, o.value});
            put16(b, o.value.sym >= 0 ? 0 : o.value.num);
            break;
        case I8: case S8:
            b.push_back(static_cast<std::uint8_t>(o.value.num & 0xFF));
            break;
        case I16:
            // A seg value asks for the paragraph of the symbol, any other symbol for its offset.
            if (o.value.sym >= 0)
                e.fixes.push_back({static_cast<int>(b.size()),
                                   o.value.seg ? FixKind::base16 : FixKind::offset16, o.value});
            put16(b, o.value.sym >= 0 ? 0 : o.value.num);
            break;
        case J8: case J16:
            // Zeros hold the place of the distance, which counts from the end of the instruction
            // and so needs the full length first.
            relpos = static_cast<int>(b.size());
            relsize = p == J8 ? 1 : 2;
            relop = &o;
            for (int k = 0; k < relsize; ++k) b.push_back(0);
            break;
        case FAR:
            if (o.value.sym >= 0) e.fixes.push_back({static_cast<int>(b.size()), FixKind::pointer32, o.value});
            put16(b, 0);
            put16(b, 0);
            break;
        default:
            break;
        }
    }
    if (relop) {
        // A two-byte jump at 100 to 110 stores 110 - 102 = 8, and one to itself stores -2. If the
        // target is still unknown the zeros stay and no range error is raised.
        const std::int64_t end = r.location + static_cast<std::int64_t>(b.size());
        if (!relop->local) {  // a near external: the linker works it out
            e.fixes.push_back({relpos, FixKind::relative16, relop->value});
        } else if (relop->value.known) {
            const std::int64_t d = relop->target - end;
            if (relsize == 1 && !fitss8(d)) {
                // Only an unmarked jump whose mnemonic also has a J16 form can be widened.
                // Otherwise the error gives the excess: a distance of 130 is 3 bytes too far and
                // -130 is 2.
                const auto& same = formsof(f.mnemonic);
                const bool canGrow = relop->dist == Dist::none &&
                    std::any_of(same.begin(), same.end(), [](const Form* g) { return g->op[0] == J16; });
                // This is not an error. The short form is still returned, being the shorter match,
                // and the caller must encode again with longjump set.
                if (canGrow) e.grow = true;
                else
                    e.error = "jump target out of range by " +
                              std::to_string(d > 0 ? d - 127 : -128 - d) + " bytes";
            }
            b[static_cast<std::size_t>(relpos)] = static_cast<std::uint8_t>(d & 0xFF);
            // Near distances have no range test because they wrap at 64K, just as the instruction
            // pointer does.
            if (relsize == 2) b[static_cast<std::size_t>(relpos) + 1] = static_cast<std::uint8_t>((d >> 8) & 0xFF);
        }
    }
    return e;
}

}  // namespace

int findregister(std::string_view uppername) {
    for (std::size_t i = 0; i < registers.size(); ++i)
        if (registers[i].name == uppername) return static_cast<int>(i);
    return -1;
}

bool isinstruction(std::string_view uppername) { return !formsof(uppername).empty(); }

bool isprefix(std::string_view m) {
    return m == "REP" || m == "REPE" || m == "REPZ" || m == "REPNE" || m == "REPNZ" || m == "LOCK";
}

// One form with a relative first operand is enough, so a mnemonic that also takes memory or far
// operands counts as a jump too.
bool isjump(std::string_view m) {
    for (const Form* f : formsof(m))
        if (f->op[0] == J8 || f->op[0] == J16) return true;
    return false;
}

Encoded encode(const Request& r) {
    std::vector<const Form*> candidates;
    const auto& all = formsof(r.mnemonic);
    const bool mnemonicknown = !all.empty();
    // Remembered so that the message can name .186 instead of calling the operands invalid.
    bool needs186 = false;
    for (const Form* f : all) {
        if (!formmatches(*f, r, true)) continue;
        if ((f->flags & X186) && !r.allow186) {
            needs186 = true;
            continue;
        }
        candidates.push_back(f);
    }
    Encoded none;
    if (!mnemonicknown) {
        none.error = "unknown instruction";
        return none;
    }
    if (candidates.empty()) {
        // Matching again without range tests separates a value that is too large from operands
        // that fit no form.
        bool outofrange = false;
        for (const Form* f : all)
            if (formmatches(*f, r, false)) outofrange = true;
        none.error = needs186 ? "instruction form needs .186"
                     : outofrange ? "value out of range"
                                  : "invalid operand combination";
        return none;
    }
    std::vector<const Form*> sure;
    for (const Form* f : candidates)
        if (evidenced(*f, r)) sure.push_back(f);
    if (sure.empty()) {
        // Nothing names the size: it must be the only one possible, whatever
        // the value (`mov [bx], 300` is as undecided as `mov [bx], 5`).
        const int s = formsize(*candidates.front());
        // The search covers the whole list with ranges off, so a form whose immediate is too small
        // for the value still counts as a rival size.
        for (const Form* f : all)
            if (formmatches(*f, r, false) && formsize(*f) != s) {
                none.error = "operand size unknown: use byte ptr or word ptr";
                return none;
            }
        sure = candidates;
    }
    // The first result is kept even if it failed, so there is an error to return. A later success
    // replaces a failure, and a shorter success replaces a longer one: a 3-byte form with a
    // sign-extended immediate beats a 4-byte form with a full word.
    std::optional<Encoded> best;
    for (const Form* f : sure) {
        Encoded e = emit(*f, r);
        if (!e.error.empty() && !best) best = std::move(e);
        else if (e.error.empty() && (!best || !best->error.empty() || e.bytes.size() < best->bytes.size()))
            best = std::move(e);
    }
    return *best;
}

}  // namespace assembler::encoding
