// The template JIT: the code is translated once into x86-64 machine code,
// one small template per slot, with the stack top, the frame base and the
// budget held in registers. Every template checks first what the plain
// cycle would check (stack bounds, static links, variable addresses, zero
// divisors, the RET frame, the budget at each transfer) and, if anything is
// out of the ordinary, leaves to C++ through its slot's exit, where the
// reference engine executes exactly that instruction; then the translated
// code is entered again. The P-code frame stays the truth: RET reads its
// return index from the stack, and takes the native return only where the
// CAL under it pushed that same index, else jumps through a table of slot
// entries.
// Elsewhere than x86-64 Linux the fast engine runs instead.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/internal.h"
#include "interpreter/interpreter.h"

#if defined(__x86_64__) && defined(__linux__)
#define QUARN_JIT 1
#include <sys/mman.h>
#else
#define QUARN_JIT 0
#endif

namespace interpreter {

#if QUARN_JIT

namespace {

// What the translated code reads and writes through r15; offsets are fixed
// in the templates below.
struct Regs {
    std::int64_t sp;            // +0  sptr, sign-extended
    std::int64_t bp;            // +8  base, sign-extended
    std::uint64_t budget;       // +16
    std::int32_t* stack;        // +24
    const void* const* table;   // +32 entry of every slot, codesize + 1 of them
    Machine* machine;           // +40
    std::uint64_t rsp0;         // +48 the native stack with no call of the translated code on it
    std::uint64_t limit;        // +56 deepest native stack the calls may use
};
static_assert(offsetof(Regs, sp) == 0 && offsetof(Regs, bp) == 8 && offsetof(Regs, budget) == 16 &&
              offsetof(Regs, stack) == 24 && offsetof(Regs, table) == 32 && offsetof(Regs, machine) == 40 &&
              offsetof(Regs, rsp0) == 48 && offsetof(Regs, limit) == 56);

// Register use of the translated code (all callee-saved, so the output
// helpers can be called without saving anything):
//   rbx  sptr        r12  &stack[0]     r13  base
//   r14  budget      r15  Regs*         rbp  slot entry table
constexpr std::int32_t cells = stacksize;

// The x86-64 encodings the templates need, as bytes.
class Emitter {
public:
    std::vector<std::uint8_t> b;

    void bytes(std::initializer_list<std::uint8_t> l) {
        for (const std::uint8_t x : l) b.push_back(x);
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::size_t pos() const { return b.size(); }
    // A rel32 to a known place.
    void rel(std::size_t target) {
        u32(0);
        patch(pos() - 4, target);
    }
    void patch(std::size_t at, std::size_t target) {
        const auto rel = static_cast<std::int32_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at + 4));
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(rel) >> (8 * i));
    }

    // op reg32, [r12 + rbx*4 + d] (the cell sptr + d/4), opcode bytes after the REX prefix.
    void top(std::initializer_list<std::uint8_t> opcode, int reg, std::int8_t d, bool wide = false) {
        b.push_back(static_cast<std::uint8_t>(0x41 | (wide ? 8 : 0) | ((reg >> 3) << 2)));
        bytes(opcode);
        b.push_back(static_cast<std::uint8_t>(0x44 | ((reg & 7) << 3)));
        b.push_back(0x9C);
        b.push_back(static_cast<std::uint8_t>(d));
    }
    // op reg32, [r12 + rax*4] (the cell whose index is in eax).
    void cell(std::uint8_t opcode, int reg) {
        bytes({static_cast<std::uint8_t>(0x41 | ((reg >> 3) << 2)), opcode, static_cast<std::uint8_t>(0x04 | ((reg & 7) << 3)),
               0x84});
    }
    // op dst, src (the "reg, r/m" forms), either of r0-r15.
    void rr(std::initializer_list<std::uint8_t> opcode, int dst, int src) {
        b.push_back(static_cast<std::uint8_t>(0x40 | ((dst >> 3) << 2) | (src >> 3)));
        bytes(opcode);
        b.push_back(static_cast<std::uint8_t>(0xC0 | ((dst & 7) << 3) | (src & 7)));
    }
};

constexpr int eax = 0, ecx = 1, edx = 2, esi = 6;

// Condition codes of jcc (0F 80+cc) and setcc (0F 90+cc).
enum Cc : std::uint8_t { cc_b = 2, cc_ae = 3, cc_e = 4, cc_ne = 5, cc_a = 7, cc_s = 8, cc_l = 0xC, cc_ge = 0xD, cc_le = 0xE, cc_g = 0xF };

struct Fixup {
    std::size_t at;      // where the rel32 is
    std::int32_t slot;   // target slot
    bool exit;           // its exit rather than its entry
    std::int32_t delta;  // an exit's stack top, relative to rbx
};

// A target the translated code may enter: inside the code and not index 0,
// since reaching 0 ends the run and that is the reference engine's business.
bool enterable(std::int32_t target) { return target >= 1 && target < codesize; }

}  // namespace

struct Machine::Jit {
    Regs regs{};
    std::vector<const void*> entries;  // per slot, codesize + 1
    std::string text;                  // the characters of every PRS, side by side
    std::exception_ptr error;          // what an output helper caught
    std::int32_t failed = 0;           // the slot whose output helper threw
    void* memory = nullptr;
    std::size_t length = 0;
    using Enter = std::int32_t (*)(Regs*, const void*);
    Enter enter = nullptr;

    ~Jit() {
        if (memory) munmap(memory, length);
    }

    // The output helpers return nonzero when the output layer threw; the
    // translated code then leaves at once and the exception goes on in C++.
    static std::int32_t prn(Regs* r, std::int32_t v, std::int32_t at) noexcept {
        try {
            r->machine->printnumber(v);
            return 0;
        } catch (...) {
            r->machine->jit->keep(at);
            return 1;
        }
    }
    static std::int32_t prl(Regs* r, std::int32_t, std::int32_t at) noexcept {
        try {
            r->machine->emitbyte('\n');
            return 0;
        } catch (...) {
            r->machine->jit->keep(at);
            return 1;
        }
    }
    static std::int32_t prs(Regs* r, std::int32_t first, std::int32_t at, std::int32_t n) noexcept {
        try {
            Machine& m = *r->machine;
            m.emitpadded(std::string_view(m.jit->text.data() + first, static_cast<std::size_t>(n)));
            return 0;
        } catch (...) {
            r->machine->jit->keep(at);
            return 1;
        }
    }
    void keep(std::int32_t at) {
        error = std::current_exception();
        failed = at;
    }

    bool build(const std::vector<pcode::Instruction>& code);
};

namespace {

// The fixed part: entry, common exit, the exit of a throwing helper.
struct Frame {
    std::size_t exit = 0;
    std::size_t thrown = 0;
};

// Bytes before the entry: a checker of indirect calls may look in front of
// the function it calls, and there it finds no signature of a C++ function.
constexpr std::size_t lead = 16;
// Native stack bytes the calls may take (16 a call) before the pile is dropped;
// more than the deepest recursion the P-code stack holds.
constexpr std::int32_t nativedepth = 1 << 16;

Frame prologue(Emitter& e) {
    for (std::size_t i = 0; i < lead; ++i) e.bytes({0xCC});  // int3
    // push rbp, rbx, r12-r15; then what a native call leaves, a return
    // address over a return index, here both -1: no RET has that index, so
    // a RET with no native call under it never takes the native return
    // (with 8 bytes of padding, the helper calls get 16-byte alignment)
    e.bytes({0x55, 0x53, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57});
    e.bytes({0x48, 0x83, 0xEC, 0x08, 0x6A, 0xFF, 0x6A, 0xFF});  // sub rsp, 8; push -1; push -1
    e.bytes({0x49, 0x89, 0xFF});        // mov r15, rdi
    e.bytes({0x49, 0x89, 0x67, 0x30});  // mov [r15+48], rsp
    e.bytes({0x48, 0x8D, 0x84, 0x24});  // lea rax, [rsp - nativedepth]
    e.i32(-nativedepth);
    e.bytes({0x49, 0x89, 0x47, 0x38});  // mov [r15+56], rax
    e.bytes({0x49, 0x63, 0x5F, 0x00});  // movsxd rbx, [r15+0]
    e.bytes({0x4D, 0x63, 0x6F, 0x08});  // movsxd r13, [r15+8]
    e.bytes({0x4D, 0x8B, 0x77, 0x10});  // mov r14, [r15+16]
    e.bytes({0x4D, 0x8B, 0x67, 0x18});  // mov r12, [r15+24]
    e.bytes({0x49, 0x8B, 0x6F, 0x20});  // mov rbp, [r15+32]
    e.bytes({0xFF, 0xE6});              // jmp rsi
    Frame f;
    f.exit = e.pos();                   // eax: the slot to hand over, or -1
    e.bytes({0x49, 0x89, 0x1F});        // mov [r15+0], rbx
    e.bytes({0x4D, 0x89, 0x6F, 0x08});  // mov [r15+8], r13
    e.bytes({0x4D, 0x89, 0x77, 0x10});  // mov [r15+16], r14
    e.bytes({0x49, 0x8B, 0x67, 0x30});  // mov rsp, [r15+48]: the native calls left are dropped
    e.bytes({0x48, 0x83, 0xC4, 0x18, 0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5B, 0x5D, 0xC3});
    f.thrown = e.pos();
    e.bytes({0xB8});
    e.i32(-1);  // mov eax, -1
    e.bytes({0xE9});
    e.rel(f.exit);
    return f;
}

class Translator {
public:
    Translator(Emitter& e, std::vector<Fixup>& fixups, Frame frame) : e(e), fixups(fixups), frame(frame) {}

    // jcc to the exit of `slot`.
    void bail(Cc cc, std::int32_t slot) {
        e.bytes({0x0F, static_cast<std::uint8_t>(0x80 | cc)});
        fixups.push_back({e.pos(), slot, true, delta});
        e.u32(0);
    }
    void jumpexit(std::int32_t slot) {
        e.bytes({0xE9});
        fixups.push_back({e.pos(), slot, true, delta});
        e.u32(0);
    }
    void callentry(std::int32_t slot) {
        e.bytes({0xE8});
        fixups.push_back({e.pos(), slot, false, 0});
        e.u32(0);
    }
    void jumpentry(std::int32_t slot) {
        e.bytes({0xE9});
        fixups.push_back({e.pos(), slot, false, 0});
        e.u32(0);
    }
    // A transfer spends one unit of the budget; none left, the reference
    // engine stops the run on this instruction.
    void spend(std::int32_t slot) {
        e.bytes({0x4D, 0x85, 0xF6});  // test r14, r14
        bail(cc_e, slot);
        e.bytes({0x49, 0xFF, 0xCE});  // dec r14
    }
    void cmpsp(std::int32_t imm) {
        e.bytes({0x48, 0x81, 0xFB});  // cmp rbx, imm32
        e.i32(imm);
    }
    void needoperand(std::int32_t slot) {  // sptr >= 0
        if (hoisted) return;
        if (delta == 0) {
            e.bytes({0x48, 0x85, 0xDB});  // test rbx, rbx
            bail(cc_s, slot);
        } else {
            cmpsp(-delta);
            bail(cc_l, slot);
        }
    }
    void needroom(std::int32_t slot) {  // sptr < stacksize - 1
        if (hoisted) return;
        cmpsp(cells - 1 - delta);
        bail(cc_ge, slot);
    }
    // eax = the cell of variable `arg` `lev` static links away, checked.
    void variable(std::int32_t slot, std::int32_t lev, std::int32_t arg) {
        e.bytes({0x44, 0x89, 0xE8});  // mov eax, r13d
        for (std::int32_t i = 0; i < lev; ++i) {
            e.bytes({0x3D});
            e.i32(cells);  // cmp eax, stacksize
            bail(cc_ae, slot);
            e.cell(0x8B, eax);  // mov eax, [r12+rax*4]
        }
        if (arg != 0) {
            e.bytes({0x05});
            e.i32(arg);  // add eax, arg
        }
    }
    void insidestack(std::int32_t slot) {
        e.bytes({0x3D});
        e.i32(cells);  // cmp eax, stacksize
        bail(cc_ae, slot);
    }
    void callout(const void* helper, std::int32_t slot) {
        e.bytes({0x4C, 0x89, 0xFF});  // mov rdi, r15
        e.bytes({0xBA});
        e.i32(slot);                  // mov edx, slot
        e.bytes({0x48, 0xB8});
        e.u64(reinterpret_cast<std::uintptr_t>(helper));  // mov rax, helper
        e.bytes({0xFF, 0xD0});        // call rax
        e.bytes({0x85, 0xC0});        // test eax, eax
        e.bytes({0x0F, 0x85});        // jnz thrown
        e.rel(frame.thrown);
    }

    // ---------------------------------------------------------------- runs
    // A run of stack operations without transfers (LIT, LOD and STO of the
    // own block or the one around it, ADD, SUB, MPY, comparisons), perhaps
    // ending in a JPC, is translated as one piece: values stay in registers,
    // yet every cell is written as the cycle writes it, and only the stack
    // top register lags behind, by `delta`. An exit inside the run brings it
    // up to date first, so the reference engine finds the exact state.
    // Returns false where no run of two or more starts at i.
    bool run(std::int32_t i, std::string& text) {
        using namespace pcode;
        const std::int32_t n = runlength(i);
        // A transfer after the run ends it with the stack top brought up to date.
        const pcode::Instruction after = i + n < codesize ? code[static_cast<std::size_t>(i + n)] : Instruction{};
        const bool transfer = n >= 1 && code[static_cast<std::size_t>(i + n - 1)].op != JPC &&
                              (after.op == CAL || after.op == JPU || after.op == RET);
        if (n < 2 && !transfer) return false;
        for (Known& k : known) k = Known{};
        delta = 0;
        hoist(i, n);
        Known stored;  // the value the last STO wrote
        for (std::int32_t j = i; j < i + n; ++j) {
            const Instruction ins = code[static_cast<std::size_t>(j)];
            switch (ins.op) {
            case LIT:
                needroom(j);
                e.top({0xC7}, 0, slotdisp(delta + 1));
                e.i32(ins.arg);
                ++delta;
                at(delta) = {Known::imm, ins.arg};
                break;
            case LOD: {
                const Instruction before = code[static_cast<std::size_t>(j - 1)];
                if (j > i && before.op == STO && before.lev == 0 && ins.lev == 0 && before.arg == ins.arg) {
                    // The variable just stored, still in the register it came
                    // from, which is this position's too.
                    needroom(j);
                    if (stored.kind == Known::imm) {
                        e.top({0xC7}, 0, slotdisp(delta + 1));
                        e.i32(stored.value);
                    } else {
                        claim(delta + 1);
                        e.top({0x89}, reg(delta + 1), slotdisp(delta + 1));
                    }
                    ++delta;
                    at(delta) = stored;
                    break;
                }
                variable(j, ins.lev, ins.arg);
                needroom(j);
                insidestack(j);
                const int r = reg(delta + 1);
                claim(delta + 1);
                e.cell(0x8B, r);
                e.top({0x89}, r, slotdisp(delta + 1));
                ++delta;
                at(delta) = {Known::reg, 0};
                break;
            }
            case STO: {
                variable(j, ins.lev, ins.arg);
                needoperand(j);
                insidestack(j);
                if (at(delta).kind == Known::imm) {
                    e.bytes({0x41, 0xC7, 0x04, 0x84});  // mov dword [r12+rax*4], imm
                    e.i32(at(delta).value);
                    stored = at(delta);
                } else {
                    e.cell(0x89, inreg(delta));
                    stored = {Known::reg, 0};
                }
                --delta;
                // The variable may be a cell of the expression stack itself.
                for (Known& k : known) k = Known{};
                break;
            }
            case INT:
                // The cells keep their values; only the top moves.
                delta += ins.arg;
                break;
            case JPC: {
                needoperand(j);
                const int r = inreg(delta);
                e.rr({0x85}, r, r);           // test r, r
                e.bytes({0x0F, 0x85});        // jnz over
                const std::size_t over = e.pos();
                e.u32(0);
                if (enterable(ins.arg)) {
                    spend(j);
                    settop(delta - 1);
                    jumpentry(ins.arg);
                } else {
                    jumpexit(j);
                }
                e.patch(over, e.pos());
                --delta;
                break;
            }
            default: binary(j, ins.op); break;
            }
        }
        settop(delta);
        delta = 0;
        hoisted = false;
        if (!transfer) {
            jumpentry(i + n);
            return true;
        }
        slot(i + n, after, text);
        if (after.op == CAL) jumpentry(i + n + 1);  // where the native return lands
        return true;
    }

    // RET of slot i.
    void ret(std::int32_t i) {
        // The three link cells must be stack cells, and the return index
        // one the translated code may go on after: 1 <= back <= codesize - 2.
        e.bytes({0x49, 0x81, 0xFD});
        e.i32(cells - 3);  // cmp r13, stacksize - 3
        bail(cc_a, i);
        e.bytes({0x4D, 0x85, 0xF6});  // test r14, r14
        bail(cc_e, i);
        e.bytes({0x43, 0x8B, 0x44, 0xAC, 0x08});  // mov eax, [r12+r13*4+8]
        e.bytes({0x8D, 0x48, 0xFF});              // lea ecx, [rax-1]
        e.bytes({0x81, 0xF9});
        e.i32(codesize - 2);  // cmp ecx, codesize - 2
        bail(cc_ae, i);
        e.bytes({0x49, 0xFF, 0xCE});              // dec r14
        e.bytes({0x49, 0x8D, 0x5D, 0xFF});        // lea rbx, [r13-1]
        e.bytes({0x4F, 0x63, 0x6C, 0xAC, 0x04});  // movsxd r13, [r12+r13*4+4]
        // The native return where the call under it came from the same
        // slot; else the native calls are dropped and the entry table
        // gives the place.
        e.bytes({0x3B, 0x44, 0x24, 0x08, 0x75, 0x03});  // cmp eax, [rsp+8]; jne +3
        e.bytes({0xC2, 0x08, 0x00});                    // ret 8
        e.bytes({0x49, 0x8B, 0x67, 0x30});              // mov rsp, [r15+48]
        e.bytes({0xFF, 0x64, 0xC5, 0x08});              // jmp [rbp+rax*8+8]
    }

    // One slot's template.
    void slot(std::int32_t i, const pcode::Instruction ins, std::string& text) {
        using namespace pcode;
        switch (ins.op) {
        case ADD: binary(i, {0x03}); break;
        case SUB: binary(i, {0x2B}); break;
        case MPY: binary(i, {0x0F, 0xAF}); break;
        case DVD: {
            cmpsp(1);
            bail(cc_l, i);
            e.top({0x8B}, ecx, 0);             // mov ecx, top
            e.bytes({0x85, 0xC9});             // test ecx, ecx
            bail(cc_e, i);
            e.top({0x8B}, eax, -4);            // mov eax, below
            e.bytes({0x83, 0xF9, 0xFF});       // cmp ecx, -1
            e.bytes({0x75, 0x04});             // jne +4
            e.bytes({0xF7, 0xD8});             // neg eax (wraps for the smallest value)
            e.bytes({0xEB, 0x03});             // jmp +3
            e.bytes({0x99, 0xF7, 0xF9});       // cdq; idiv ecx
            e.top({0x89}, eax, -4);
            e.bytes({0x48, 0xFF, 0xCB});       // dec rbx
            break;
        }
        case EQL: compare(i, cc_e); break;
        case NEQ: compare(i, cc_ne); break;
        case LSS: compare(i, cc_l); break;
        case GTR: compare(i, cc_g); break;
        case LEQ: compare(i, cc_le); break;
        case GEQ: compare(i, cc_ge); break;
        case NEG:
            needoperand(i);
            e.top({0xF7}, 3, 0);  // neg dword top
            break;
        case ODD:
            needoperand(i);
            e.top({0x8B}, eax, 0);
            e.bytes({0x99, 0xB9, 0x02, 0x00, 0x00, 0x00, 0xF7, 0xF9});  // cdq; mov ecx, 2; idiv ecx
            e.top({0x89}, edx, 0);  // the remainder, negative for a negative value
            break;
        case LIT:
            needroom(i);
            e.top({0xC7}, 0, 4);  // mov dword [top+1], arg
            e.i32(ins.arg);
            e.bytes({0x48, 0xFF, 0xC3});  // inc rbx
            break;
        case LOD:
            if (ins.lev > maxlev) return jumpexit(i);
            variable(i, ins.lev, ins.arg);
            needroom(i);
            insidestack(i);
            e.cell(0x8B, eax);
            e.top({0x89}, eax, 4);
            e.bytes({0x48, 0xFF, 0xC3});  // inc rbx
            break;
        case STO:
            if (ins.lev > maxlev) return jumpexit(i);
            variable(i, ins.lev, ins.arg);
            needoperand(i);
            insidestack(i);
            e.top({0x8B}, ecx, 0);
            e.cell(0x89, ecx);
            e.bytes({0x48, 0xFF, 0xCB});  // dec rbx
            break;
        case INT:
            e.bytes({0x48, 0x8D, 0x83});  // lea rax, [rbx + arg]
            e.i32(ins.arg);
            e.bytes({0x48, 0x3D});
            e.i32(cells - 1);  // cmp rax, stacksize - 1
            bail(cc_g, i);
            e.bytes({0x48, 0x3D});
            e.i32(-1);  // cmp rax, -1
            bail(cc_l, i);
            e.bytes({0x48, 0x89, 0xC3});  // mov rbx, rax
            break;
        case JPU:
            if (!enterable(ins.arg)) return jumpexit(i);
            spend(i);
            // A jump to a RET (the end of a then branch) returns at once; the
            // RET's own exits hand the RET over.
            if (code[static_cast<std::size_t>(ins.arg)].op == RET) return ret(ins.arg);
            jumpentry(ins.arg);
            break;
        case JPC: {
            needoperand(i);
            e.top({0x8B}, eax, 0);
            e.bytes({0x85, 0xC0, 0x0F, 0x85});  // test eax, eax; jnz over
            const std::size_t over = e.pos();
            e.u32(0);
            if (enterable(ins.arg)) {
                spend(i);
                e.bytes({0x48, 0xFF, 0xCB});  // dec rbx
                jumpentry(ins.arg);
            } else {
                jumpexit(i);
            }
            e.patch(over, e.pos());
            e.bytes({0x48, 0xFF, 0xCB});  // dec rbx
            break;
        }
        case CAL:
            if (ins.lev > maxlev || !enterable(ins.arg)) return jumpexit(i);
            variable(i, ins.lev, 0);
            cmpsp(cells - 4);
            bail(cc_g, i);
            spend(i);
            e.top({0x89}, eax, 4);            // static link
            e.top({0x89}, 13, 8);             // dynamic link: mov [top+2], r13d
            e.top({0xC7}, 0, 12);             // return index
            e.i32(i);
            e.bytes({0x4C, 0x8D, 0x6B, 0x01});  // lea r13, [rbx+1]
            e.bytes({0x48, 0x83, 0xC3, 0x03});  // add rbx, 3
            // A native call with the return index beside its return address,
            // so the processor predicts the return; the return lands on the
            // next slot's template, which follows.
            e.bytes({0x49, 0x3B, 0x67, 0x38, 0x73, 0x04});  // cmp rsp, [r15+56]; jae +4
            e.bytes({0x49, 0x8B, 0x67, 0x30});              // mov rsp, [r15+48]
            e.bytes({0x68});
            e.i32(i);  // push i
            callentry(ins.arg);
            break;
        case RET: ret(i); break;
        case PRN:
            needoperand(i);
            e.top({0x8B}, esi, 0);  // mov esi, top
            callout(helpers.prn, i);
            e.bytes({0x48, 0xFF, 0xCB});  // dec rbx
            break;
        case PRL:
            callout(helpers.prl, i);
            break;
        case PRS: {
            // Only a string that ends inside the code, with a slot after it.
            if (ins.arg < 0 || static_cast<std::int64_t>(i) + ins.arg + 1 >= codesize) return jumpexit(i);
            spend(i);
            e.bytes({0xBE});
            e.i32(static_cast<std::int32_t>(text.size()));  // mov esi, first
            e.bytes({0xB9});
            e.i32(ins.arg);  // mov ecx, n
            for (std::int32_t k = 1; k <= ins.arg; ++k)
                text.push_back(static_cast<char>(code[static_cast<std::size_t>(i + k)].arg));
            callout(helpers.prs, i);
            jumpentry(i + ins.arg + 1);
            break;
        }
        default: jumpexit(i); break;  // INP, empty slots, unknown codes: the reference engine
        }
    }

    struct {
        const void* prn;
        const void* prl;
        const void* prs;
    } helpers{};  // the output layer's entries
    // The code, every slot present; the PRS template reads its characters.
    std::vector<pcode::Instruction> code;

private:
    static constexpr std::int32_t maxlev = 16;  // deeper static chains go to the reference engine
    static constexpr std::int32_t maxrun = 16;  // instructions of one run
    static constexpr std::int32_t maxdelta = 8; // how far the stack top of a run may move

    // What a run knows of the cell at stack top + position.
    struct Known {
        enum Kind { mem, reg, imm } kind = mem;  // only in the cell, also in reg(position), a literal
        std::int32_t value = 0;
    };
    std::array<Known, 2 * maxdelta + 3> known{};
    std::int32_t delta = 0;  // the run's stack top, relative to rbx
    bool hoisted = false;    // the stack top checks of this run are done at its start

    // Every stack top check of a run in two comparisons at its start: where
    // one fails, the first instruction goes to the reference engine and the
    // run after it is tried next, so the outcome is the same, only slower.
    void hoist(std::int32_t i, std::int32_t n) {
        using namespace pcode;
        std::int32_t lo = -1, hi = cells - 1, d = 0;  // the bounds of rbx
        for (std::int32_t j = i; j < i + n; ++j) {
            const Instruction ins = code[static_cast<std::size_t>(j)];
            switch (ins.op) {
            case LIT:
            case LOD: hi = std::min(hi, cells - 2 - d); ++d; break;
            case STO:
            case JPC: lo = std::max(lo, -d); --d; break;
            case INT:
                lo = std::max(lo, -1 - d - ins.arg);
                hi = std::min(hi, cells - 1 - d - ins.arg);
                d += ins.arg;
                break;
            default: lo = std::max(lo, 1 - d); --d; break;  // two operands
            }
        }
        cmpsp(lo);
        bail(cc_l, i);
        cmpsp(hi);
        bail(cc_g, i);
        hoisted = true;
    }

    Known& at(std::int32_t position) { return known[static_cast<std::size_t>(position + maxdelta + 1)]; }
    static int reg(std::int32_t position) { return 8 + (position & 3); }  // r8d-r11d by turns
    static std::int8_t slotdisp(std::int32_t position) { return static_cast<std::int8_t>(4 * position); }

    static bool runop(const pcode::Instruction& ins) {
        using namespace pcode;
        switch (ins.op) {
        case LIT: return true;
        case LOD:
        case STO: return ins.lev == 0 || ins.lev == 1;
        case INT: return ins.arg >= -maxdelta && ins.arg <= maxdelta;
        case ADD: case SUB: case MPY: case DVD: case EQL: case NEQ: case LSS: case GTR: case LEQ: case GEQ:
            return true;
        default: return false;
        }
    }
    std::int32_t runlength(std::int32_t i) const {
        std::int32_t n = 0, depth = 0;
        while (i + n < codesize && n < maxrun) {
            const pcode::Instruction ins = code[static_cast<std::size_t>(i + n)];
            if (ins.op == pcode::JPC) {
                if (n > 0 && depth - 1 >= -maxdelta) ++n;
                break;
            }
            if (!runop(ins)) break;
            const std::int32_t d = depth + (ins.op == pcode::INT                             ? ins.arg
                                            : ins.op == pcode::LIT || ins.op == pcode::LOD ? 1
                                                                                           : -1);
            if (d > maxdelta || d < -maxdelta) break;
            depth = d;
            ++n;
        }
        return n;
    }
    // reg(position) is about to hold that position's value: the position four
    // away that shares the register goes back to its cell.
    void claim(std::int32_t position) {
        for (std::int32_t q = -maxdelta - 1; q <= maxdelta + 1; ++q)
            if (q != position && reg(q) == reg(position) && at(q).kind == Known::reg) at(q) = Known{};
    }
    // The value at `position` in its register.
    int inreg(std::int32_t position) {
        Known& k = at(position);
        const int r = reg(position);
        claim(position);
        if (k.kind == Known::imm) {
            e.bytes({0x41, static_cast<std::uint8_t>(0xB8 | (r & 7))});  // mov r, imm
            e.i32(k.value);
        } else if (k.kind == Known::mem) {
            e.top({0x8B}, r, slotdisp(position));
        }
        k = {Known::reg, 0};
        return r;
    }
    void settop(std::int32_t d) {
        if (d == 0) return;
        e.bytes({0x48, 0x8D, 0x9B});  // lea rbx, [rbx + d]
        e.i32(d);
    }
    // A two-operand operation of a run: the left operand's register takes the result.
    void binary(std::int32_t j, std::int32_t op) {
        using namespace pcode;
        const int l = inreg(delta - 1);
        const Known right = at(delta);
        const int r = reg(delta);
        // opcode for "reg, r/m", the /digit of the immediate form
        auto arith = [&](std::initializer_list<std::uint8_t> rm, std::uint8_t digit) {
            if (right.kind == Known::imm) {
                e.bytes({0x41, 0x81, static_cast<std::uint8_t>(0xC0 | (digit << 3) | (l & 7))});
                e.i32(right.value);
            } else if (right.kind == Known::reg) {
                e.rr(rm, l, r);
            } else {
                e.top(rm, l, slotdisp(delta));
            }
        };
        Cc cc = cc_e;
        switch (op) {
        case ADD: arith({0x03}, 0); break;
        case SUB: arith({0x2B}, 5); break;
        case DVD: {
            const int d = inreg(delta);
            e.rr({0x85}, d, d);  // test d, d
            bail(cc_e, j);
            e.bytes({0x41, 0x83, static_cast<std::uint8_t>(0xF8 | (d & 7)), 0xFF, 0x75, 0x05});  // cmp d, -1; jne +5
            e.bytes({0x41, 0xF7, static_cast<std::uint8_t>(0xD8 | (l & 7)), 0xEB, 0x0A});  // neg l (wraps); jmp +10
            e.rr({0x8B}, eax, l);                                                           // mov eax, l
            e.bytes({0x99, 0x41, 0xF7, static_cast<std::uint8_t>(0xF8 | (d & 7))});         // cdq; idiv d
            e.rr({0x8B}, l, eax);                                                           // mov l, eax
            break;
        }
        case MPY:
            if (right.kind == Known::imm) {
                e.rr({0x69}, l, l);  // imul l, l, imm
                e.i32(right.value);
            } else if (right.kind == Known::reg) {
                e.rr({0x0F, 0xAF}, l, r);
            } else {
                e.top({0x0F, 0xAF}, l, slotdisp(delta));
            }
            break;
        default:
            cc = op == EQL ? cc_e : op == NEQ ? cc_ne : op == LSS ? cc_l : op == GTR ? cc_g : op == LEQ ? cc_le : cc_ge;
            arith({0x3B}, 7);
            e.bytes({0x0F, static_cast<std::uint8_t>(0x90 | cc), 0xC0});  // setcc al
            e.rr({0x0F, 0xB6}, l, eax);                                    // movzx l, al
            break;
        }
        e.top({0x89}, l, slotdisp(delta - 1));
        --delta;
        at(delta) = {Known::reg, 0};
    }

    void binary(std::int32_t i, std::initializer_list<std::uint8_t> opcode) {
        cmpsp(1);
        bail(cc_l, i);
        e.top({0x8B}, eax, -4);
        e.top(opcode, eax, 0);
        e.top({0x89}, eax, -4);
        e.bytes({0x48, 0xFF, 0xCB});  // dec rbx
    }
    void compare(std::int32_t i, Cc cc) {
        cmpsp(1);
        bail(cc_l, i);
        e.top({0x8B}, eax, -4);
        e.top({0x3B}, eax, 0);  // cmp eax, top
        e.bytes({0x0F, static_cast<std::uint8_t>(0x90 | cc), 0xC0, 0x0F, 0xB6, 0xC0});  // setcc al; movzx eax, al
        e.top({0x89}, eax, -4);
        e.bytes({0x48, 0xFF, 0xCB});  // dec rbx
    }

    Emitter& e;
    std::vector<Fixup>& fixups;
    Frame frame;
};

}  // namespace

bool Machine::Jit::build(const std::vector<pcode::Instruction>& program) {
    Emitter e;
    std::vector<Fixup> fixups;
    const Frame frame = prologue(e);
    Translator t(e, fixups, frame);
    t.helpers = {reinterpret_cast<const void*>(&prn), reinterpret_cast<const void*>(&prl),
                 reinterpret_cast<const void*>(&prs)};
    t.code = program;
    t.code.resize(codesize);
    std::vector<std::size_t> entry(codesize + 1, 0);
    for (std::int32_t i = 1; i < codesize; ++i) {
        entry[static_cast<std::size_t>(i)] = e.pos();
        if (!t.run(i, text)) t.slot(i, t.code[static_cast<std::size_t>(i)], text);
    }
    t.jumpexit(codesize);  // falling off the last slot
    std::vector<std::size_t> exits(codesize + 1, 0);
    for (std::int32_t i = 0; i <= codesize; ++i) {
        exits[static_cast<std::size_t>(i)] = e.pos();
        e.bytes({0xB8});
        e.i32(i);  // mov eax, i
        e.bytes({0xE9});
        e.rel(frame.exit);
    }
    entry[0] = exits[0];
    entry[codesize] = exits[codesize];
    for (const Fixup& f : fixups) {
        if (f.exit && f.delta != 0) {
            // An exit from inside a run: the stack top register catches up first.
            e.patch(f.at, e.pos());
            e.bytes({0x48, 0x8D, 0x9B});
            e.i32(f.delta);  // lea rbx, [rbx + delta]
            e.bytes({0xE9});
            e.rel(exits[static_cast<std::size_t>(f.slot)]);
        } else {
            e.patch(f.at, (f.exit ? exits : entry)[static_cast<std::size_t>(f.slot)]);
        }
    }
    text.append(outslack, '\0');  // what emitpadded may read past the last string

    const std::size_t page = 4096;
    length = (e.b.size() + page - 1) / page * page;
    void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    std::memcpy(m, e.b.data(), e.b.size());
    if (mprotect(m, length, PROT_READ | PROT_EXEC) != 0) {
        munmap(m, length);
        return false;
    }
    memory = m;
    auto* const base = static_cast<const std::uint8_t*>(m);
    entries.resize(codesize + 1);
    for (std::size_t i = 0; i <= static_cast<std::size_t>(codesize); ++i) entries[i] = base + entry[i];
    enter = reinterpret_cast<Enter>(reinterpret_cast<std::uintptr_t>(base + lead));
    return true;
}

Status Machine::runjit() {
    if (!jit) {
        jit.reset(new Jit());
        if (!jit->build(code)) jit->enter = nullptr;
        jit->regs.table = jit->entries.data();
        jit->regs.machine = this;
    }
    if (!jit->enter) return runfast();
    Regs& r = jit->regs;
    for (;;) {
        // Reference steps until the next instruction is one the translated
        // code may enter.
        std::int32_t next = 0;
        for (;;) {
            next = jumpswitch ? pc : wrapadd(pc, 1);
            if (enterable(next)) break;
            const Status s = cycle();
            if (s != Status::running) return s;
        }
        r.sp = sptr;
        r.bp = base;
        r.budget = budget;
        r.stack = stack.data();  // the vector may have been given new cells since
        const std::int32_t at = jit->enter(&r, jit->entries[static_cast<std::size_t>(next)]);
        sptr = static_cast<std::int32_t>(r.sp);
        base = static_cast<std::int32_t>(r.bp);
        budget = r.budget;
        if (at < 0) {
            // Where the reference engine stands when its output throws.
            pc = jit->failed;
            jumpswitch = 0;
            std::rethrow_exception(std::exchange(jit->error, nullptr));
        }
        pc = at;
        jumpswitch = 1;
        const Status s = cycle();
        if (s != Status::running) return s;
    }
}

#else

struct Machine::Jit {};

Status Machine::runjit() { return runfast(); }

#endif

void Machine::JitDeleter::operator()(Jit* j) const { delete j; }

}  // namespace interpreter
