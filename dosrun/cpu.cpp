// Our 8086 interpreter: the 8086 integer instruction set with the 80186
// additions, decoded through a 256-entry table of handlers (threaded: each
// handler jumps straight to the next one's) made from the rows of x86.def,
// and a ModR/M decoder shared by every operand form. Arithmetic flags are kept
// lazily: the last result and its operands are stored and a flag is worked
// out only when something reads it, because most results are never tested.
// Where the 8086 differs from later processors it behaves as the 8086:
// PUSH SP pushes the decremented value, shift counts are not masked, PUSHF
// sets bits 12 to 15, a word at offset FFFFh wraps within its segment.
//
// GCC builds this file with -fno-crossjumping (dosrun/CMakeLists.txt):
// otherwise it merges the identical ends of the handlers and leaves about
// forty shared indirect jumps for 132 handlers, and the host predicts the
// next handler from the wrong place. objdump -d on the object should show
// one "jmp *" per handler in Cpu::execute.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "dosrun/dosrun.h"
#include "dosrun/x86.h"

namespace dosrun {
namespace {

// reg8() reaches AL and AH as bytes 0 and 1 of the AX word, which works only where the low byte is
// stored first.
static_assert(std::endian::native == std::endian::little, "byte registers alias word registers");

using namespace x86;

// Entry i is 1 when i has an even number of set bits: 03h gives 1, 07h gives 0. The parity flag
// looks at the low byte only, even for a word result, so 256 entries are enough.
constexpr std::array<std::uint8_t, 256> parity = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = (std::popcount(unsigned(i)) % 2 == 0) ? 1 : 0;
    return t;
}();

// Guest memory bytes as a type of their own: stores through a char type
// could alias every register, and the compiler would reload them all after
// each guest store.
enum class Byte : std::uint8_t {};

struct ReleaseBytes {
    void operator()(Byte* p) const { std::free(p); }
};
inline Byte* zeroedbytes(std::size_t n) {
    void* p = std::calloc(n, 1);
    if (!p) throw std::bad_alloc();
    return static_cast<Byte*>(p);
}

// The hot helpers must be inlined into the dispatch loop; the compiler's
// own judgement leaves some as calls.
#define HOT [[gnu::always_inline]] inline

// What the stored result came from, so each flag can be derived from it.
enum class Lazy : std::uint8_t { none, add, sub, logic, inc, dec };

// Everything of the core that a run changes but its memory, in one place,
// so that a reset cannot leave out a field added later.
struct CpuState {
    std::array<std::uint16_t, 8> r{};
    std::array<std::uint16_t, 4> s{};
    std::array<std::uint32_t, 4> base{};  // segment * 16, kept beside s
    std::uint16_t ip = 0;
    std::uint16_t fl = 0;        // TF IF DF, and the arithmetic flags while lazy is none
    Lazy lazy = Lazy::none;
    bool wide = false;           // the lazy result is a word
    std::uint32_t res = 0, a = 0, b = 0, cin = 0;  // cin: carry in, or CF kept by INC/DEC
    std::uint8_t intno = 0;
    int override_ = -1;          // segment prefix of the current instruction, or -1
    std::uint32_t hitlo = ~0u, hithi = 0;  // watched bytes stored into
    std::uint64_t extra = 0;     // budget beyond the instruction's own, while stepping
};

// The state is a base rather than a member, so the handlers name the
// registers as they are.
struct Cpu final : Core, CpuState {
    // Zeroed by the system as its pages are first touched, not all at start.
    std::unique_ptr<Byte[], ReleaseBytes> mem{zeroedbytes(memorysize + 16)};
    const std::uint8_t* watched = nullptr;  // see watch()

    // ---------------------------------------------------------------- state

    Registers registers() const override {
        Registers x;
        x.ax = r[AX]; x.cx = r[CX]; x.dx = r[DX]; x.bx = r[BX];
        x.sp = r[SP]; x.bp = r[BP]; x.si = r[SI]; x.di = r[DI];
        x.es = s[ES]; x.cs = s[CS]; x.ss = s[SS]; x.ds = s[DS];
        x.ip = ip;
        x.flags = flags();
        return x;
    }
    void setregisters(const Registers& x) override {
        r = {x.ax, x.cx, x.dx, x.bx, x.sp, x.bp, x.si, x.di};
        setseg(ES, x.es); setseg(CS, x.cs); setseg(SS, x.ss); setseg(DS, x.ds);
        ip = x.ip;
        setflags(x.flags);
    }
    void read(std::uint32_t addr, void* dst, std::size_t n) const override {
        if (addr >= memorysize || n > memorysize - addr) throw std::out_of_range("guest address");
        std::memcpy(dst, mem.get() + addr, n);
    }
    void write(std::uint32_t addr, const void* src, std::size_t n) override {
        if (addr >= memorysize || n > memorysize - addr) throw std::out_of_range("guest address");
        std::memcpy(mem.get() + addr, src, n);
    }
    std::uint8_t lastinterrupt() const override { return intno; }
    // Everything as a new core has it but the map it watches, which its
    // owner set.
    void reset() override {
        std::memset(mem.get(), 0, memorysize + 16);
        static_cast<CpuState&>(*this) = CpuState{};
    }
    std::uint8_t* memory() override { return reinterpret_cast<std::uint8_t*>(mem.get()); }
    void watch(const std::uint8_t* map) override { watched = map; }
    bool touched(std::uint32_t& lo, std::uint32_t& hi) override {
        if (hitlo > hithi) return false;
        lo = hitlo;
        hi = hithi;
        hitlo = ~0u;
        hithi = 0;
        return true;
    }

    // Keeps the selector and its linear base in step: 1234h gives 12340h.
    HOT void setseg(int i, std::uint16_t v) { s[i] = v; base[i] = std::uint32_t(v) << 4; }

    // ---------------------------------------------------------------- flags

    HOT std::uint32_t mask() const { return wide ? 0xFFFFu : 0xFFu; }
    HOT std::uint32_t sign() const { return wide ? 0x8000u : 0x80u; }

    // An addition carried if the uncut sum exceeds the width. A subtraction borrowed if the left
    // operand is below the right one plus the borrow in; that sum is taken in 32 bits, so FFh -
    // FFh - 1 compares FFh with 100h and reports the borrow. INC and DEC leave CF alone, so for
    // them the value saved beforehand is returned.
    HOT bool cf() const {
        switch (lazy) {
        case Lazy::none: return fl & CF;
        case Lazy::add: return res > mask();
        case Lazy::sub: return a < b + cin;
        case Lazy::logic: return false;
        case Lazy::inc: case Lazy::dec: return cin;
        }
        return false;
    }
    HOT bool zf() const { return lazy == Lazy::none ? (fl & ZF) : (res & mask()) == 0; }
    HOT bool sf() const { return lazy == Lazy::none ? (fl & SF) : (res & sign()) != 0; }
    HOT bool pf() const { return lazy == Lazy::none ? (fl & PF) : parity[res & 0xFF]; }
    HOT bool af() const {
        switch (lazy) {
        case Lazy::none: return fl & AF;
        case Lazy::logic: return false;
        // A sum's bit differs from the exclusive or of its operand bits exactly when a carry came
        // in, so bit 4 of this expression is the carry or borrow out of the low four bits. 0Fh +
        // 01h = 10h gives 1Eh, with bit 4 set.
        default: return ((a ^ b ^ res) & 0x10) != 0;
        }
    }
    HOT bool of() const {
        switch (lazy) {
        case Lazy::none: return fl & OF;
        // Overflow when both operands have a sign that the result lacks: 7Fh + 01h = 80h turns two
        // positive bytes into a negative one.
        case Lazy::add: case Lazy::inc: return ((a ^ res) & (b ^ res) & sign()) != 0;
        // Overflow when the operands differ in sign and the result's sign is not the left
        // operand's: 80h - 01h = 7Fh.
        case Lazy::sub: case Lazy::dec: return ((a ^ b) & (a ^ res) & sign()) != 0;
        case Lazy::logic: return false;
        }
        return false;
    }
    // Builds the whole word as a program sees it. The three control flags are taken from `fl` even
    // while a result is pending; the arithmetic bits there are stale then and are left out.
    std::uint16_t flags() const {
        if (lazy == Lazy::none) return std::uint16_t(fl | fixedflags);
        std::uint16_t f = fl & (TF | IF | DF);
        if (cf()) f |= CF;
        if (pf()) f |= PF;
        if (af()) f |= AF;
        if (zf()) f |= ZF;
        if (sf()) f |= SF;
        if (of()) f |= OF;
        return std::uint16_t(f | fixedflags);
    }
    // The bits that always read as 1 are dropped here and added again by flags(), so `fl` itself
    // never holds them.
    void setflags(std::uint16_t f) { fl = f & storedflags; lazy = Lazy::none; }
    // Turns the lazy flags into `fl`, for instructions that change only some.
    void settle() { if (lazy != Lazy::none) setflags(flags()); }
    // For an arithmetic flag, call settle() first: while a result is pending the flag functions
    // ignore `fl`, and the next settle() would overwrite the bit.
    void put(std::uint16_t flag, bool on) { fl = on ? (fl | flag) : (fl & ~flag); }
    // Sets SF, ZF and PF from a result, keeping the rest (already settled).
    void szp(std::uint32_t v, bool w) {
        // Only the low 8 or 16 bits count, so the caller need not cut the value.
        put(ZF, (v & (w ? 0xFFFF : 0xFF)) == 0);
        put(SF, (v & (w ? 0x8000 : 0x80)) != 0);
        put(PF, parity[v & 0xFF]);
    }

    // The upper three bits of the condition code choose a test and the lowest one negates it. 75h,
    // JNZ, has code 5: 5 >> 1 = 2 tests ZF, and the odd code inverts the answer.
    HOT bool cond(int c) const {
        bool x;
        switch (c >> 1) {
        case 0: x = of(); break;
        case 1: x = cf(); break;
        case 2: x = zf(); break;
        case 3: x = cf() || zf(); break;
        case 4: x = sf(); break;
        case 5: x = pf(); break;
        // Signed "less": the sign of the difference is wrong exactly when the subtraction
        // overflowed, so the two flags are compared rather than SF read alone.
        case 6: x = sf() != of(); break;
        default: x = zf() || (sf() != of()); break;
        }
        return (c & 1) ? !x : x;
    }

    // ---------------------------------------------------------------- memory

    HOT std::uint8_t rd8(int sg, std::uint16_t off) const { return std::uint8_t(mem[base[sg] + off]); }
    HOT void notestore(std::uint32_t at) {
        if (watched && watched[at]) [[unlikely]] {
            hitlo = std::min(hitlo, at);
            hithi = std::max(hithi, at);
        }
    }
    HOT void wr8(int sg, std::uint16_t off, std::uint8_t v) {
        notestore(base[sg] + off);
        mem[base[sg] + off] = Byte(v);
    }
    // Two byte accesses, which the compiler merges into one word access.
    HOT std::uint16_t rd16(int sg, std::uint16_t off) const {
        std::uint32_t at = base[sg] + off;
        std::uint32_t hi = off == 0xFFFF ? base[sg] : at + 1;
        return std::uint16_t(std::uint8_t(mem[at]) | std::uint8_t(mem[hi]) << 8);
    }
    HOT void wr16(int sg, std::uint16_t off, std::uint16_t v) {
        std::uint32_t at = base[sg] + off;
        std::uint32_t hi = off == 0xFFFF ? base[sg] : at + 1;
        notestore(at);
        notestore(hi);
        mem[at] = Byte(v);
        mem[hi] = Byte(v >> 8);
    }
    HOT std::uint8_t fetch8() { return std::uint8_t(mem[base[CS] + ip++]); }
    HOT std::uint16_t fetch16() {
        std::uint16_t v = rd16(CS, ip);
        ip = std::uint16_t(ip + 2);
        return v;
    }
    HOT void push(std::uint16_t v) { r[SP] = std::uint16_t(r[SP] - 2); wr16(SS, r[SP], v); }
    HOT std::uint16_t pop() {
        std::uint16_t v = rd16(SS, r[SP]);
        r[SP] = std::uint16_t(r[SP] + 2);
        return v;
    }

    // Numbers 0 to 3 are AL, CL, DL, BL and 4 to 7 are AH, CH, DH, BH: the low two bits choose the
    // word and the third its byte. So 6 is byte 1 of DX, which is DH.
    HOT std::uint8_t& reg8(int i) { return reinterpret_cast<std::uint8_t*>(&r[i & 3])[i >> 2]; }

    // ---------------------------------------------------------------- ModR/M

    struct Operand {
        // With mod 3 the operand is the register `rm`, and `sg` and `off` mean nothing. `reg` is
        // the other operand's register, or the operation's number in the group opcodes.
        int mod, reg, rm;
        int sg;             // segment of a memory operand
        std::uint16_t off;  // its offset
    };

    // Takes the ModR/M byte and any displacement from the code stream, so it must run once per
    // instruction and before an immediate is fetched, which lies behind them. The address is fixed
    // here, and later changes to the registers it came from do not move the operand. 46h FEh, for
    // example, is mod 1, rm 6: the offset BP - 2 in SS.
    HOT Operand modrm() {
        std::uint8_t m = fetch8();
        Operand o{m >> 6, (m >> 3) & 7, m & 7, DS, 0};
        if (o.mod == 3) return o;
        std::uint16_t off;
        switch (o.rm) {
        case 0: off = std::uint16_t(r[BX] + r[SI]); break;
        case 1: off = std::uint16_t(r[BX] + r[DI]); break;
        // Addresses built on BP default to the stack segment, the others to DS.
        case 2: off = std::uint16_t(r[BP] + r[SI]); o.sg = SS; break;
        case 3: off = std::uint16_t(r[BP] + r[DI]); o.sg = SS; break;
        case 4: off = r[SI]; break;
        case 5: off = r[DI]; break;
        case 6:
            // The encoding that would mean plain [BP] is a bare 16-bit address in DS instead; [BP]
            // itself is written with a zero displacement.
            if (o.mod == 0) { off = fetch16(); break; }
            off = r[BP]; o.sg = SS;
            break;
        default: off = r[BX]; break;
        }
        // A byte displacement is signed: FEh moves the offset back by 2. Sums wrap at 16 bits and
        // so stay within the segment.
        if (o.mod == 1) off = std::uint16_t(off + std::int8_t(fetch8()));
        else if (o.mod == 2) off = std::uint16_t(off + fetch16());
        // Comes last so that an explicit prefix beats the default, including the SS of the BP
        // forms.
        if (override_ >= 0) o.sg = override_;
        o.off = off;
        return o;
    }
    HOT std::uint8_t get8(const Operand& o) { return o.mod == 3 ? reg8(o.rm) : rd8(o.sg, o.off); }
    HOT std::uint16_t get16(const Operand& o) { return o.mod == 3 ? r[o.rm] : rd16(o.sg, o.off); }
    HOT void set8(const Operand& o, std::uint8_t v) { if (o.mod == 3) reg8(o.rm) = v; else wr8(o.sg, o.off, v); }
    HOT void set16(const Operand& o, std::uint16_t v) { if (o.mod == 3) r[o.rm] = v; else wr16(o.sg, o.off, v); }

    // ---------------------------------------------------------------- ALU

    // The eight operations of opcodes 00h-3Fh and group 1, in their order.
    HOT std::uint32_t alu(int op, std::uint32_t x, std::uint32_t y, bool w) {
        // cf() may depend on the previous result's width, so it has to be read before that is
        // overwritten.
        const std::uint32_t c = (op == 2 || op == 3) ? cf() : 0;  // before `wide` changes
        wide = w;
        std::uint32_t m = w ? 0xFFFF : 0xFF;
        switch (op) {
        case 0: lazy = Lazy::add; a = x; b = y; cin = 0; res = x + y; break;
        case 1: lazy = Lazy::logic; res = x | y; break;
        case 2: lazy = Lazy::add; a = x; b = y; cin = c; res = x + y + c; break;
        case 3: lazy = Lazy::sub; a = x; b = y; cin = c; res = x - y - c; break;
        case 4: lazy = Lazy::logic; res = x & y; break;
        // CMP subtracts like SUB; its callers simply do not store the returned value.
        case 5: case 7: lazy = Lazy::sub; a = x; b = y; cin = 0; res = x - y; break;
        default: lazy = Lazy::logic; res = x ^ y; break;
        }
        // The caller gets the result cut to its width, while `res` keeps the bits above it for
        // cf().
        return res & m;
    }
    HOT std::uint32_t incdec(std::uint32_t x, bool w, bool dec) {
        // The carry must be saved before the fields it is derived from are replaced. It then
        // travels in `cin`, where cf() finds it for as long as this result is the last one.
        std::uint32_t c = cf();
        wide = w; cin = c; a = x; b = 1;
        lazy = dec ? Lazy::dec : Lazy::inc;
        res = dec ? x - 1 : x + 1;
        return res & (w ? 0xFFFF : 0xFF);
    }

    // Group 2 with an unmasked count, as the 8086 repeats the one-bit step.
    std::uint32_t shift(int op, std::uint32_t v, unsigned count, bool w) {
        // A count of zero leaves every flag as it was, so this return comes before settle().
        if (count == 0) return v;
        settle();
        const unsigned bits = w ? 16 : 8;
        const std::uint32_t m = w ? 0xFFFF : 0xFF, top = w ? 0x8000 : 0x80;
        std::uint32_t x = v;
        bool c = fl & CF;
        switch (op) {
        case 0: {  // ROL
            unsigned n = count % bits;
            // With n = 0 the right shift is by the full width, which yields 0 for an operand
            // already cut to that width, so the value comes back unchanged. 81h rotated by one
            // gives 03h and CF 1.
            x = ((v << n) | (v >> (bits - n))) & m;
            c = x & 1;
            put(CF, c); put(OF, ((x & top) != 0) != c);
            return x;
        }
        case 1: {  // ROR
            unsigned n = count % bits;
            x = ((v >> n) | (v << (bits - n))) & m;
            c = (x & top) != 0;
            put(CF, c); put(OF, ((x ^ (x << 1)) & top) != 0);
            return x;
        }
        case 2: {  // RCL
            // The carry takes part as an extra bit, so the pattern repeats after 9 steps for a
            // byte and 17 for a word; a count of 10 on a byte equals one step.
            for (unsigned n = count % (bits + 1); n > 0; --n) {
                bool out = (x & top) != 0;
                x = ((x << 1) | (c ? 1 : 0)) & m;
                c = out;
            }
            put(CF, c); put(OF, ((x & top) != 0) != c);
            return x;
        }
        case 3: {  // RCR
            for (unsigned n = count % (bits + 1); n > 0; --n) {
                bool out = x & 1;
                // The carry enters at the top before the bit shifted out replaces it.
                x = (x >> 1) | (c ? top : 0);
                c = out;
            }
            put(CF, c); put(OF, ((x ^ (x << 1)) & top) != 0);
            return x;
        }
        case 4: case 6:  // SHL, SAL
            // The last bit pushed out is the carry: C0h shifted by 2 has bit 6 leave last, so CF
            // is 1. At a count equal to the width that is bit 0, and beyond it only zeros leave.
            // The width tests also keep the host's shift counts within range.
            c = count <= bits && ((v >> (bits - count)) & 1);
            x = count >= bits ? 0 : (v << count) & m;
            put(OF, ((x & top) != 0) != c);
            break;
        case 5:  // SHR
            c = count <= bits && ((v >> (count - 1)) & 1);
            x = count >= bits ? 0 : v >> count;
            // Beyond the first step the value being shifted has a zero on top, so only a count of
            // one can report overflow.
            put(OF, count == 1 && (v & top));
            break;
        default: {  // SAR
            std::int32_t sv = w ? std::int16_t(v) : std::int8_t(v);
            // From the full width on, the bits shifted out are copies of the sign, so the top bit
            // stands for the last one out. F0h by 20 gives FFh and CF 1.
            unsigned n = count >= bits ? bits - 1 : count - 1;
            c = (sv >> n) & 1;
            x = std::uint32_t(count >= bits ? sv >> (bits - 1) : sv >> count) & m;
            put(OF, false);
            break;
        }
        }
        put(CF, c);
        put(AF, false);
        szp(x, w);
        return x;
    }

    // ---------------------------------------------------------------- execution

    // With TF set the processor traps after each instruction that began
    // with it set: a POPF or IRET that sets it runs one more instruction
    // before the trap (INT n stops on its own instead, and the one after
    // it traps; a load of SS puts the trap off by one instruction). A POPF
    // or IRET that sets TF ends execute() at once, so such instructions
    // are stepped.
    Stop run(std::uint64_t& budget) override {
        std::uint64_t left = budget;  // a local the compiler keeps in a register
        Stop why;
        do why = (fl & TF) ? step(left) : execute(left);
        while (why == Stop::budget && left > 0);
        budget = left;
        return why;
    }
    // Whether the instruction at CS:IP loads SS (MOV SS or POP SS).
    bool ssload() const {
        std::uint16_t at = ip;
        for (int n = 0; n < 16; ++n, ++at) {
            const std::uint8_t b = rd8(CS, at);
            if ((b & 0xE7) == 0x26 || b == 0xF0 || b == 0xF2 || b == 0xF3) continue;
            return b == 0x17 || (b == 0x8E && ((rd8(CS, std::uint16_t(at + 1)) >> 3) & 3) == SS);
        }
        return false;
    }
    // One instruction: a budget of one for it, and the rest for what it
    // costs beyond that (prefixes past fifteen, iterations of a REP).
    Stop step(std::uint64_t& budget) override {
        if (budget == 0) return Stop::budget;
        const bool traced = (fl & TF) && !ssload();
        std::uint64_t one = 1;
        extra = budget - 1;
        Stop why = execute(one);
        budget = extra + one;
        extra = 0;
        if (traced && why == Stop::budget && budget > 0) {
            intno = 1;
            return Stop::interrupt;
        }
        return why;
    }
    // Takes one from the budget, or from `extra` once that is spent.
    bool charge(std::uint64_t& budget) {
        if (budget) {
            --budget;
            return true;
        }
        if (!extra) return false;
        --extra;
        return true;
    }
    Stop execute(std::uint64_t& budget);
    bool muldiv(int op, const Operand& o, bool w);
    bool strop(std::uint8_t op, int rep, std::uint64_t& budget);
};

// Group 3's multiply and divide; false for a divide error.
bool Cpu::muldiv(int op, const Operand& o, bool w) {
    settle();
    if (!w) {
        std::uint32_t v = get8(o);
        switch (op) {
        case 4: {
            std::uint32_t p = (r[AX] & 0xFF) * v;
            r[AX] = std::uint16_t(p);
            put(CF, p > 0xFF); put(OF, p > 0xFF);
            return true;
        }
        case 5: {
            std::int32_t p = std::int32_t(std::int8_t(r[AX])) * std::int8_t(v);
            r[AX] = std::uint16_t(p);
            bool big = p != std::int8_t(p);
            put(CF, big); put(OF, big);
            return true;
        }
        case 6: {
            if (v == 0) return false;
            std::uint32_t q = r[AX] / v;
            if (q > 0xFF) return false;
            r[AX] = std::uint16_t((r[AX] % v) << 8 | q);
            return true;
        }
        default: {
            std::int32_t d = std::int8_t(v), n = std::int16_t(r[AX]);
            if (d == 0) return false;
            std::int32_t q = n / d;
            if (q > 127 || q < -128) return false;
            r[AX] = std::uint16_t((std::uint8_t(n % d) << 8) | std::uint8_t(q));
            return true;
        }
        }
    }
    std::uint32_t v = get16(o);
    switch (op) {
    case 4: {
        std::uint32_t p = r[AX] * v;
        r[AX] = std::uint16_t(p); r[DX] = std::uint16_t(p >> 16);
        put(CF, p > 0xFFFF); put(OF, p > 0xFFFF);
        return true;
    }
    case 5: {
        std::int32_t p = std::int32_t(std::int16_t(r[AX])) * std::int16_t(v);
        r[AX] = std::uint16_t(p); r[DX] = std::uint16_t(std::uint32_t(p) >> 16);
        bool big = p != std::int16_t(p);
        put(CF, big); put(OF, big);
        return true;
    }
    case 6: {
        if (v == 0) return false;
        std::uint32_t n = std::uint32_t(r[DX]) << 16 | r[AX];
        std::uint32_t q = n / v;
        if (q > 0xFFFF) return false;
        r[AX] = std::uint16_t(q); r[DX] = std::uint16_t(n % v);
        return true;
    }
    default: {
        const std::int32_t d = std::int16_t(v), n = std::int32_t(std::uint32_t(r[DX]) << 16 | r[AX]);
        if (d == 0) return false;
        if (d == -1) {  // n / -1 may not fit even the host's 32 bits
            if (n < -32767 || n > 32768) return false;
            r[AX] = std::uint16_t(-n); r[DX] = 0;
            return true;
        }
        const std::int32_t q = n / d;
        if (q > 32767 || q < -32768) return false;
        r[AX] = std::uint16_t(q); r[DX] = std::uint16_t(n % d);
        return true;
    }
    }
}

// MOVS, CMPS, STOS, LODS, SCAS (A4h-AFh), with a REP prefix run to its end.
// Each iteration after the first costs budget, so a loop of long REPs still
// ends; false when the budget runs out with iterations left (CX says how
// many, and the instruction starts again on the next run, as after an
// interrupt on the real processor).
bool Cpu::strop(std::uint8_t op, int rep, std::uint64_t& budget) {
    const bool w = op & 1;
    // A prefix can redirect only the source; the destination at DI is always in ES.
    const int src = override_ >= 0 ? override_ : DS;
    // Minus one and minus two become FFFFh and FFFEh, and adding these to SI or DI steps back
    // modulo 65536.
    const std::uint16_t step = std::uint16_t((fl & DF) ? (w ? -2 : -1) : (w ? 2 : 1));
    // Both widths of an instruction share a number: A6h and A7h give 1, AEh and AFh give 5.
    const int kind = (op - 0xA4) >> 1;  // 0 MOVS 1 CMPS 2 (TEST) 3 STOS 4 LODS 5 SCAS
    const bool compares = kind == 1 || kind == 5;
    for (bool first = true;; first = false) {
        // Tested before any work, so a REP with CX = 0 changes neither memory nor flags. It also
        // precedes the charge, so a finished REP does not pay for an iteration it will not make.
        if (rep && r[CX] == 0) break;
        // Nothing of this iteration has been done yet, so SI, DI and CX describe exactly what is
        // left.
        if (!first && !charge(budget)) return false;
        switch (kind) {
        case 0:
            if (w) wr16(ES, r[DI], rd16(src, r[SI])); else wr8(ES, r[DI], rd8(src, r[SI]));
            r[SI] = std::uint16_t(r[SI] + step); r[DI] = std::uint16_t(r[DI] + step);
            break;
        case 1:
            // The element at SI is the left operand, so the flags read as source minus
            // destination.
            if (w) alu(7, rd16(src, r[SI]), rd16(ES, r[DI]), true);
            else alu(7, rd8(src, r[SI]), rd8(ES, r[DI]), false);
            r[SI] = std::uint16_t(r[SI] + step); r[DI] = std::uint16_t(r[DI] + step);
            break;
        case 3:
            if (w) wr16(ES, r[DI], r[AX]); else wr8(ES, r[DI], std::uint8_t(r[AX]));
            r[DI] = std::uint16_t(r[DI] + step);
            break;
        case 4:
            if (w) r[AX] = rd16(src, r[SI]); else reg8(0) = rd8(src, r[SI]);
            r[SI] = std::uint16_t(r[SI] + step);
            break;
        default:
            // SCAS compares the accumulator, on the left, with the element at DI.
            if (w) alu(7, r[AX], rd16(ES, r[DI]), true);
            else alu(7, r[AX] & 0xFF, rd8(ES, r[DI]), false);
            r[DI] = std::uint16_t(r[DI] + step);
            break;
        }
        if (!rep) break;
        // Counts down without touching the flags, because the test below needs ZF from the
        // comparison.
        r[CX] = std::uint16_t(r[CX] - 1);
        // F3h goes on while elements are equal and F2h while they differ. The other string
        // instructions ignore which of the two it was and run until CX is 0.
        if (compares && zf() != (rep == 0xF3)) break;
    }
    return true;
}

Stop Cpu::execute(std::uint64_t& budget) {
    // Threaded dispatch: every instruction ends by jumping straight to the
    // next one's handler (NEXT), which the host predicts far better than
    // one shared indirect jump. The table is x86.def's handler column, so
    // each opcode's row names the label below that runs it.
    static const void* const dispatch[256] = {
#define OP(byte, mnemonic, handler, ...) &&op_##handler,
#define GROUP(...)
#include "dosrun/x86.def"
#undef OP
#undef GROUP
    };
    std::uint16_t start = ip;
    std::uint8_t op = 0;
    int rep = 0, prefixes = 0;
#define NEXT                                  \
    do {                                      \
        if (budget == 0) return Stop::budget; \
        --budget;                             \
        override_ = -1;                       \
        rep = 0;                              \
        prefixes = 0;                         \
        start = ip;                           \
        op = fetch8();                        \
        goto* dispatch[op];                   \
    } while (0)
    for (;;) {
        NEXT;
        // Prefixes: segment overrides, LOCK, REP/REPNE, in any number; past
        // a sane few each one costs budget, so a segment of them ends.
    op_prefix_seg:
        override_ = (op >> 3) & 3;
        goto op_prefix;
    op_prefix_rep:
        rep = op;
    op_prefix:
        if (++prefixes > 15 && !charge(budget)) {
            ip = start;
            return Stop::budget;
        }
        op = fetch8();
        goto* dispatch[op];
        // ALU r/m and immediate forms
        op_alu_rm_r8: {
            Operand o = modrm();
            std::uint32_t v = alu(op >> 3, get8(o), reg8(o.reg), false);
            if (op != 0x38) set8(o, std::uint8_t(v));
            NEXT;
        }
        op_alu_rm_r16: {
            Operand o = modrm();
            std::uint32_t v = alu(op >> 3, get16(o), r[o.reg], true);
            if (op != 0x39) set16(o, std::uint16_t(v));
            NEXT;
        }
        op_alu_r_rm8: {
            Operand o = modrm();
            std::uint32_t v = alu(op >> 3, reg8(o.reg), get8(o), false);
            if (op != 0x3A) reg8(o.reg) = std::uint8_t(v);
            NEXT;
        }
        op_alu_r_rm16: {
            Operand o = modrm();
            std::uint32_t v = alu(op >> 3, r[o.reg], get16(o), true);
            if (op != 0x3B) r[o.reg] = std::uint16_t(v);
            NEXT;
        }
        op_alu_al_imm: {
            std::uint32_t v = alu(op >> 3, r[AX] & 0xFF, fetch8(), false);
            if (op != 0x3C) reg8(0) = std::uint8_t(v);
            NEXT;
        }
        op_alu_ax_imm: {
            std::uint32_t v = alu(op >> 3, r[AX], fetch16(), true);
            if (op != 0x3D) r[AX] = std::uint16_t(v);
            NEXT;
        }
        op_push_sreg: push(s[op >> 3]); NEXT;
        op_pop_sreg: setseg(op >> 3, pop()); NEXT;
        op_daa_das: {  // DAA, DAS
            settle();
            std::uint8_t al = std::uint8_t(r[AX]);
            const std::uint8_t old = al;
            const bool oldcf = fl & CF;
            bool c = false;
            if ((al & 0x0F) > 9 || (fl & AF)) {
                c = op == 0x2F && (oldcf || al < 6);  // DAS keeps the borrow
                al = std::uint8_t(op == 0x27 ? al + 6 : al - 6);
                put(AF, true);
            } else {
                put(AF, false);
            }
            if (old > 0x99 || oldcf) {
                al = std::uint8_t(op == 0x27 ? al + 0x60 : al - 0x60);
                c = true;
            }
            put(CF, c);
            reg8(0) = al;
            szp(al, false);
            NEXT;
        }
        op_aaa_aas: {  // AAA, AAS: the 8086 adjusts AH by one only
            settle();
            std::uint8_t al = std::uint8_t(r[AX]), ah = std::uint8_t(r[AX] >> 8);
            bool adj = (al & 0x0F) > 9 || (fl & AF);
            if (adj) {
                al = std::uint8_t(op == 0x37 ? al + 6 : al - 6);
                ah = std::uint8_t(op == 0x37 ? ah + 1 : ah - 1);
            }
            put(AF, adj); put(CF, adj);
            r[AX] = std::uint16_t(ah << 8 | (al & 0x0F));
            NEXT;
        }
        op_inc_r16:
            r[op & 7] = std::uint16_t(incdec(r[op & 7], true, false));
            NEXT;
        op_dec_r16:
            r[op & 7] = std::uint16_t(incdec(r[op & 7], true, true));
            NEXT;
        op_push_r16:
            push(r[op & 7]);
            NEXT;
        op_push_sp:  // the 8086 pushes SP as it is after the decrement
            r[SP] = std::uint16_t(r[SP] - 2);
            wr16(SS, r[SP], r[SP]);
            NEXT;
        op_pop_r16: {
            std::uint16_t v = pop();
            r[op & 7] = v;
            NEXT;
        }
        op_pusha: {  // PUSHA
            std::uint16_t sp = r[SP];
            for (int i = 0; i < 8; ++i) push(i == SP ? sp : r[i]);
            NEXT;
        }
        op_popa:  // POPA
            for (int i = 7; i >= 0; --i) {
                std::uint16_t v = pop();
                if (i != SP) r[i] = v;
            }
            NEXT;
        op_bound: {  // BOUND
            Operand o = modrm();
            if (o.mod == 3) goto op_invalid;
            std::int16_t v = std::int16_t(r[o.reg]);
            std::int16_t lo = std::int16_t(rd16(o.sg, o.off));
            std::int16_t hi = std::int16_t(rd16(o.sg, std::uint16_t(o.off + 2)));
            if (v < lo || v > hi) { intno = 5; return Stop::interrupt; }
            NEXT;
        }
        op_push_imm16: push(fetch16()); NEXT;
        op_push_imm8: push(std::uint16_t(std::int8_t(fetch8()))); NEXT;
        op_imul_imm: {  // IMUL r16, r/m16, imm
            Operand o = modrm();
            std::int32_t x = std::int16_t(get16(o));
            std::int32_t y = op == 0x69 ? std::int16_t(fetch16()) : std::int8_t(fetch8());
            std::int32_t p = x * y;
            settle();
            r[o.reg] = std::uint16_t(p);
            bool big = p != std::int16_t(p);
            put(CF, big); put(OF, big);
            NEXT;
        }
        op_port:
            ip = start;
            return Stop::port;
        op_jcc: {
            std::int8_t d = std::int8_t(fetch8());
            if (cond(op & 15)) ip = std::uint16_t(ip + d);
            NEXT;
        }
        op_grp1_rm8: {
            Operand o = modrm();
            std::uint32_t v = alu(o.reg, get8(o), fetch8(), false);
            if (o.reg != 7) set8(o, std::uint8_t(v));
            NEXT;
        }
        op_grp1_rm16: {
            Operand o = modrm();
            std::uint32_t y = op == 0x81 ? fetch16() : std::uint16_t(std::int8_t(fetch8()));
            std::uint32_t v = alu(o.reg, get16(o), y, true);
            if (o.reg != 7) set16(o, std::uint16_t(v));
            NEXT;
        }
        op_test_rm8: { Operand o = modrm(); alu(4, get8(o), reg8(o.reg), false); NEXT; }
        op_test_rm16: { Operand o = modrm(); alu(4, get16(o), r[o.reg], true); NEXT; }
        op_xchg_rm8: {
            Operand o = modrm();
            std::uint8_t v = get8(o);
            set8(o, reg8(o.reg));
            reg8(o.reg) = v;
            NEXT;
        }
        op_xchg_rm16: {
            Operand o = modrm();
            std::uint16_t v = get16(o);
            set16(o, r[o.reg]);
            r[o.reg] = v;
            NEXT;
        }
        op_mov_rm_r8: { Operand o = modrm(); set8(o, reg8(o.reg)); NEXT; }
        op_mov_rm_r16: { Operand o = modrm(); set16(o, r[o.reg]); NEXT; }
        op_mov_r_rm8: { Operand o = modrm(); reg8(o.reg) = get8(o); NEXT; }
        op_mov_r_rm16: { Operand o = modrm(); r[o.reg] = get16(o); NEXT; }
        op_mov_rm_sreg: { Operand o = modrm(); set16(o, s[o.reg & 3]); NEXT; }
        op_lea: {
            Operand o = modrm();
            if (o.mod == 3) goto op_invalid;
            r[o.reg] = o.off;
            NEXT;
        }
        op_mov_sreg_rm: { Operand o = modrm(); setseg(o.reg & 3, get16(o)); NEXT; }
        op_pop_rm: {
            Operand o = modrm();
            std::uint16_t v = pop();
            set16(o, v);
            NEXT;
        }
        op_nop: NEXT;
        op_xchg_ax: {
            std::uint16_t v = r[op & 7];
            r[op & 7] = r[AX];
            r[AX] = v;
            NEXT;
        }
        op_cbw: r[AX] = std::uint16_t(std::int8_t(r[AX])); NEXT;
        op_cwd: r[DX] = (r[AX] & 0x8000) ? 0xFFFF : 0; NEXT;
        op_call_far: {
            std::uint16_t off = fetch16(), sg = fetch16();
            push(s[CS]);
            push(ip);
            setseg(CS, sg);
            ip = off;
            NEXT;
        }
        op_wait: NEXT;  // WAIT: no coprocessor to wait for
        op_pushf: push(flags()); NEXT;
        op_popf:
            setflags(pop());
            if (fl & TF) return Stop::budget;  // see run()
            NEXT;
        op_sahf: settle(); fl = std::uint16_t((fl & ~0xD5) | (r[AX] >> 8 & 0xD5)); NEXT;
        op_lahf: reg8(4) = std::uint8_t(flags()); NEXT;
        op_mov_moffs: {
            std::uint16_t off = fetch16();
            int sg = override_ >= 0 ? override_ : DS;
            switch (op) {
            case 0xA0: reg8(0) = rd8(sg, off); break;
            case 0xA1: r[AX] = rd16(sg, off); break;
            case 0xA2: wr8(sg, off, std::uint8_t(r[AX])); break;
            default: wr16(sg, off, r[AX]); break;
            }
            NEXT;
        }
        op_string:
            if (!strop(op, rep, budget)) {
                ip = start;
                return Stop::budget;
            }
            NEXT;
        op_test_al_imm: alu(4, r[AX] & 0xFF, fetch8(), false); NEXT;
        op_test_ax_imm: alu(4, r[AX], fetch16(), true); NEXT;
        op_mov_r8_imm:
            reg8(op & 7) = fetch8();
            NEXT;
        op_mov_r16_imm:
            r[op & 7] = fetch16();
            NEXT;
        op_grp2_shift: {
            Operand o = modrm();
            const bool w = op & 1;
            // The operand is read before an immediate count is fetched, as it
            // lies before it; for memory that changes nothing observable.
            std::uint32_t v = w ? get16(o) : get8(o);
            unsigned count = op < 0xD0 ? fetch8() : (op < 0xD2 ? 1 : r[CX] & 0xFF);
            std::uint32_t x = shift(o.reg, v, count, w);
            if (w) set16(o, std::uint16_t(x)); else set8(o, std::uint8_t(x));
            NEXT;
        }
        op_ret_imm: { std::uint16_t n = fetch16(); ip = pop(); r[SP] = std::uint16_t(r[SP] + n); NEXT; }
        op_ret: ip = pop(); NEXT;
        op_les_lds: {
            Operand o = modrm();
            if (o.mod == 3) goto op_invalid;
            r[o.reg] = rd16(o.sg, o.off);
            setseg(op == 0xC4 ? ES : DS, rd16(o.sg, std::uint16_t(o.off + 2)));
            NEXT;
        }
        op_mov_rm_imm8: { Operand o = modrm(); set8(o, fetch8()); NEXT; }
        op_mov_rm_imm16: { Operand o = modrm(); set16(o, fetch16()); NEXT; }
        op_enter: {  // ENTER
            std::uint16_t size = fetch16();
            unsigned level = fetch8() & 31;
            push(r[BP]);
            std::uint16_t frame = r[SP];
            if (level > 0) {
                for (unsigned i = 1; i < level; ++i) {
                    r[BP] = std::uint16_t(r[BP] - 2);
                    push(rd16(SS, r[BP]));
                }
                push(frame);
            }
            r[BP] = frame;
            r[SP] = std::uint16_t(r[SP] - size);
            NEXT;
        }
        op_leave: r[SP] = r[BP]; r[BP] = pop(); NEXT;
        op_retf_imm: {
            std::uint16_t n = fetch16();
            ip = pop();
            setseg(CS, pop());
            r[SP] = std::uint16_t(r[SP] + n);
            NEXT;
        }
        op_retf: ip = pop(); setseg(CS, pop()); NEXT;
        op_int3: intno = 3; return Stop::interrupt;
        op_int_imm: intno = fetch8(); return Stop::interrupt;
        op_into:
            if (of()) { intno = 4; return Stop::interrupt; }
            NEXT;
        op_iret:
            ip = pop();
            setseg(CS, pop());
            setflags(pop());
            if (fl & TF) return Stop::budget;  // see run()
            NEXT;
        op_aam: {  // AAM
            std::uint8_t d = fetch8();
            if (d == 0) { intno = 0; return Stop::interrupt; }
            std::uint8_t al = std::uint8_t(r[AX]);
            r[AX] = std::uint16_t((al / d) << 8 | (al % d));
            alu(1, al % d, 0, false);
            NEXT;
        }
        op_aad: {  // AAD
            std::uint8_t d = fetch8();
            std::uint8_t al = std::uint8_t(r[AX] + (r[AX] >> 8) * d);
            r[AX] = al;
            alu(1, al, 0, false);
            NEXT;
        }
        op_salc: reg8(0) = cf() ? 0xFF : 0; NEXT;  // SALC
        op_xlat: {
            int sg = override_ >= 0 ? override_ : DS;
            reg8(0) = rd8(sg, std::uint16_t(r[BX] + (r[AX] & 0xFF)));
            NEXT;
        }
        op_esc:
            modrm();  // ESC: without a coprocessor only the operand is decoded
            NEXT;
        op_loop: {
            std::int8_t d = std::int8_t(fetch8());
            r[CX] = std::uint16_t(r[CX] - 1);
            bool go = r[CX] != 0;
            if (op == 0xE0) go = go && !zf();
            else if (op == 0xE1) go = go && zf();
            if (go) ip = std::uint16_t(ip + d);
            NEXT;
        }
        op_jcxz: {
            std::int8_t d = std::int8_t(fetch8());
            if (r[CX] == 0) ip = std::uint16_t(ip + d);
            NEXT;
        }
        op_call_near: {
            std::uint16_t d = fetch16();
            push(ip);
            ip = std::uint16_t(ip + d);
            NEXT;
        }
        op_jmp_near: { std::uint16_t d = fetch16(); ip = std::uint16_t(ip + d); NEXT; }
        op_jmp_far: {
            std::uint16_t off = fetch16(), sg = fetch16();
            setseg(CS, sg);
            ip = off;
            NEXT;
        }
        op_jmp_short: { std::int8_t d = std::int8_t(fetch8()); ip = std::uint16_t(ip + d); NEXT; }
        op_hlt: ip = start; return Stop::halt;
        op_cmc: settle(); fl ^= CF; NEXT;
        op_grp3: {
            Operand o = modrm();
            const bool w = op & 1;
            switch (o.reg) {
            case 0: case 1:
                if (w) { std::uint16_t v = get16(o); alu(4, v, fetch16(), true); }
                else { std::uint8_t v = get8(o); alu(4, v, fetch8(), false); }
                break;
            case 2:
                if (w) set16(o, std::uint16_t(~get16(o))); else set8(o, std::uint8_t(~get8(o)));
                break;
            case 3:
                if (w) set16(o, std::uint16_t(alu(5, 0, get16(o), true)));
                else set8(o, std::uint8_t(alu(5, 0, get8(o), false)));
                break;
            default:
                if (!muldiv(o.reg, o, w)) { intno = 0; return Stop::interrupt; }
                break;
            }
            NEXT;
        }
        op_clc: settle(); fl &= ~CF; NEXT;
        op_stc: settle(); fl |= CF; NEXT;
        op_cli: fl &= ~IF; NEXT;
        op_sti: fl |= IF; NEXT;
        op_cld: fl &= ~DF; NEXT;
        op_std: fl |= DF; NEXT;
        op_grp4: {
            Operand o = modrm();
            if (o.reg > 1) goto op_invalid;
            set8(o, std::uint8_t(incdec(get8(o), false, o.reg == 1)));
            NEXT;
        }
        op_grp5: {
            Operand o = modrm();
            switch (o.reg) {
            case 0: case 1: set16(o, std::uint16_t(incdec(get16(o), true, o.reg == 1))); NEXT;
            case 2: { std::uint16_t t = get16(o); push(ip); ip = t; NEXT; }
            case 3: {
                if (o.mod == 3) goto op_invalid;
                std::uint16_t off = rd16(o.sg, o.off), sg = rd16(o.sg, std::uint16_t(o.off + 2));
                push(s[CS]);
                push(ip);
                setseg(CS, sg);
                ip = off;
                NEXT;
            }
            case 4: ip = get16(o); NEXT;
            case 5: {
                if (o.mod == 3) goto op_invalid;
                std::uint16_t off = rd16(o.sg, o.off), sg = rd16(o.sg, std::uint16_t(o.off + 2));
                setseg(CS, sg);
                ip = off;
                NEXT;
            }
            case 6:
                if (o.mod == 3 && o.rm == SP) {  // as PUSH SP
                    r[SP] = std::uint16_t(r[SP] - 2);
                    wr16(SS, r[SP], r[SP]);
                } else {
                    push(get16(o));
                }
                NEXT;
            default: goto op_invalid;  // 7
            }
        }
        // Not an instruction of the 186 (0Fh, 63h-67h, F1h, and the rows of
        // their groups' that are not): the 186 would raise interrupt 6.
    op_invalid:
        ip = start;
        intno = 6;
        return Stop::invalid;
    }
#undef NEXT
}

}  // namespace

#undef HOT

// The new core starts with all registers, flags and memory at zero; the caller owns it and sets
// the entry state through setregisters() and write().
std::unique_ptr<Core> makecpu() { return std::make_unique<Cpu>(); }

}  // namespace dosrun
