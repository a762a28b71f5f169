// Our 8086 interpreter: the 8086 integer instruction set with the 80186
// additions, decoded by one switch over the opcode byte (a jump table) and a
// ModR/M decoder shared by every operand form. Arithmetic flags are kept
// lazily: the last result and its operands are stored and a flag is worked
// out only when something reads it, because most results are never tested.
// Where the 8086 differs from later processors it behaves as the 8086:
// PUSH SP pushes the decremented value, shift counts are not masked, PUSHF
// sets bits 12 to 15, a word at offset FFFFh wraps within its segment.
#include <array>
#include <bit>
#include <cstring>

#include "dosrun/dosrun.h"

namespace dosrun {
namespace {

static_assert(std::endian::native == std::endian::little, "byte registers alias word registers");

enum Reg : int { AX, CX, DX, BX, SP, BP, SI, DI };
enum Seg : int { ES, CS, SS, DS };

enum Flag : std::uint16_t {
    CF = 0x0001, PF = 0x0004, AF = 0x0010, ZF = 0x0040, SF = 0x0080,
    TF = 0x0100, IF = 0x0200, DF = 0x0400, OF = 0x0800,
};
constexpr std::uint16_t arithflags = CF | PF | AF | ZF | SF | OF;
constexpr std::uint16_t storedflags = arithflags | TF | IF | DF;
constexpr std::uint16_t fixedflags = 0xF002;  // always read as 1 on the 8086

constexpr std::array<std::uint8_t, 256> parity = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = (std::popcount(unsigned(i)) % 2 == 0) ? 1 : 0;
    return t;
}();

// What the stored result came from, so each flag can be derived from it.
enum class Lazy : std::uint8_t { none, add, sub, logic, inc, dec };

struct Cpu final : Machine {
    std::array<std::uint16_t, 8> r{};
    std::array<std::uint16_t, 4> s{};
    std::array<std::uint32_t, 4> base{};  // segment * 16, kept beside s
    std::uint16_t ip = 0;
    std::uint16_t fl = 0;        // TF IF DF, and the arithmetic flags while lazy is none
    Lazy lazy = Lazy::none;
    bool wide = false;           // the lazy result is a word
    std::uint32_t res = 0, a = 0, b = 0, cin = 0;  // cin: carry in, or CF kept by INC/DEC
    std::uint8_t intno = 0;
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(memorysize + 16);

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
        std::memcpy(dst, mem.data() + addr, n);
    }
    void write(std::uint32_t addr, const void* src, std::size_t n) override {
        if (addr >= memorysize || n > memorysize - addr) throw std::out_of_range("guest address");
        std::memcpy(mem.data() + addr, src, n);
    }
    std::uint8_t lastinterrupt() const override { return intno; }

    void setseg(int i, std::uint16_t v) { s[i] = v; base[i] = std::uint32_t(v) << 4; }

    // ---------------------------------------------------------------- flags

    std::uint32_t mask() const { return wide ? 0xFFFFu : 0xFFu; }
    std::uint32_t sign() const { return wide ? 0x8000u : 0x80u; }

    bool cf() const {
        switch (lazy) {
        case Lazy::none: return fl & CF;
        case Lazy::add: return res > mask();
        case Lazy::sub: return a < b + cin;
        case Lazy::logic: return false;
        case Lazy::inc: case Lazy::dec: return cin;
        }
        return false;
    }
    bool zf() const { return lazy == Lazy::none ? (fl & ZF) : (res & mask()) == 0; }
    bool sf() const { return lazy == Lazy::none ? (fl & SF) : (res & sign()) != 0; }
    bool pf() const { return lazy == Lazy::none ? (fl & PF) : parity[res & 0xFF]; }
    bool af() const {
        switch (lazy) {
        case Lazy::none: return fl & AF;
        case Lazy::logic: return false;
        default: return ((a ^ b ^ res) & 0x10) != 0;
        }
    }
    bool of() const {
        switch (lazy) {
        case Lazy::none: return fl & OF;
        case Lazy::add: case Lazy::inc: return ((a ^ res) & (b ^ res) & sign()) != 0;
        case Lazy::sub: case Lazy::dec: return ((a ^ b) & (a ^ res) & sign()) != 0;
        case Lazy::logic: return false;
        }
        return false;
    }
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
    void setflags(std::uint16_t f) { fl = f & storedflags; lazy = Lazy::none; }
    // Turns the lazy flags into `fl`, for instructions that change only some.
    void settle() { if (lazy != Lazy::none) setflags(flags()); }
    void put(std::uint16_t flag, bool on) { fl = on ? (fl | flag) : (fl & ~flag); }
    // Sets SF, ZF and PF from a result, keeping the rest (already settled).
    void szp(std::uint32_t v, bool w) {
        put(ZF, (v & (w ? 0xFFFF : 0xFF)) == 0);
        put(SF, (v & (w ? 0x8000 : 0x80)) != 0);
        put(PF, parity[v & 0xFF]);
    }

    bool cond(int c) const {
        bool x;
        switch (c >> 1) {
        case 0: x = of(); break;
        case 1: x = cf(); break;
        case 2: x = zf(); break;
        case 3: x = cf() || zf(); break;
        case 4: x = sf(); break;
        case 5: x = pf(); break;
        case 6: x = sf() != of(); break;
        default: x = zf() || (sf() != of()); break;
        }
        return (c & 1) ? !x : x;
    }

    // ---------------------------------------------------------------- memory

    std::uint8_t rd8(int sg, std::uint16_t off) const { return mem[base[sg] + off]; }
    void wr8(int sg, std::uint16_t off, std::uint8_t v) { mem[base[sg] + off] = v; }
    std::uint16_t rd16(int sg, std::uint16_t off) const {
        std::uint32_t at = base[sg] + off;
        if (off == 0xFFFF) return std::uint16_t(mem[at] | mem[base[sg]] << 8);
        std::uint16_t v;
        std::memcpy(&v, &mem[at], 2);
        return v;
    }
    void wr16(int sg, std::uint16_t off, std::uint16_t v) {
        std::uint32_t at = base[sg] + off;
        if (off == 0xFFFF) {
            mem[at] = std::uint8_t(v);
            mem[base[sg]] = std::uint8_t(v >> 8);
            return;
        }
        std::memcpy(&mem[at], &v, 2);
    }
    std::uint8_t fetch8() { return mem[base[CS] + ip++]; }
    std::uint16_t fetch16() {
        std::uint16_t v = rd16(CS, ip);
        ip = std::uint16_t(ip + 2);
        return v;
    }
    void push(std::uint16_t v) { r[SP] = std::uint16_t(r[SP] - 2); wr16(SS, r[SP], v); }
    std::uint16_t pop() {
        std::uint16_t v = rd16(SS, r[SP]);
        r[SP] = std::uint16_t(r[SP] + 2);
        return v;
    }

    std::uint8_t& reg8(int i) { return reinterpret_cast<std::uint8_t*>(&r[i & 3])[i >> 2]; }

    // ---------------------------------------------------------------- ModR/M

    struct Operand {
        int mod, reg, rm;
        int sg;             // segment of a memory operand
        std::uint16_t off;  // its offset
    };
    int override_ = -1;  // segment prefix of the current instruction, or -1

    Operand modrm() {
        std::uint8_t m = fetch8();
        Operand o{m >> 6, (m >> 3) & 7, m & 7, DS, 0};
        if (o.mod == 3) return o;
        std::uint16_t off;
        switch (o.rm) {
        case 0: off = std::uint16_t(r[BX] + r[SI]); break;
        case 1: off = std::uint16_t(r[BX] + r[DI]); break;
        case 2: off = std::uint16_t(r[BP] + r[SI]); o.sg = SS; break;
        case 3: off = std::uint16_t(r[BP] + r[DI]); o.sg = SS; break;
        case 4: off = r[SI]; break;
        case 5: off = r[DI]; break;
        case 6:
            if (o.mod == 0) { off = fetch16(); break; }
            off = r[BP]; o.sg = SS;
            break;
        default: off = r[BX]; break;
        }
        if (o.mod == 1) off = std::uint16_t(off + std::int8_t(fetch8()));
        else if (o.mod == 2) off = std::uint16_t(off + fetch16());
        if (override_ >= 0) o.sg = override_;
        o.off = off;
        return o;
    }
    std::uint8_t get8(const Operand& o) { return o.mod == 3 ? reg8(o.rm) : rd8(o.sg, o.off); }
    std::uint16_t get16(const Operand& o) { return o.mod == 3 ? r[o.rm] : rd16(o.sg, o.off); }
    void set8(const Operand& o, std::uint8_t v) { if (o.mod == 3) reg8(o.rm) = v; else wr8(o.sg, o.off, v); }
    void set16(const Operand& o, std::uint16_t v) { if (o.mod == 3) r[o.rm] = v; else wr16(o.sg, o.off, v); }

    // ---------------------------------------------------------------- ALU

    // The eight operations of opcodes 00h-3Fh and group 1, in their order.
    std::uint32_t alu(int op, std::uint32_t x, std::uint32_t y, bool w) {
        const std::uint32_t c = (op == 2 || op == 3) ? cf() : 0;  // before `wide` changes
        wide = w;
        std::uint32_t m = w ? 0xFFFF : 0xFF;
        switch (op) {
        case 0: lazy = Lazy::add; a = x; b = y; cin = 0; res = x + y; break;
        case 1: lazy = Lazy::logic; res = x | y; break;
        case 2: lazy = Lazy::add; a = x; b = y; cin = c; res = x + y + c; break;
        case 3: lazy = Lazy::sub; a = x; b = y; cin = c; res = x - y - c; break;
        case 4: lazy = Lazy::logic; res = x & y; break;
        case 5: case 7: lazy = Lazy::sub; a = x; b = y; cin = 0; res = x - y; break;
        default: lazy = Lazy::logic; res = x ^ y; break;
        }
        return res & m;
    }
    std::uint32_t incdec(std::uint32_t x, bool w, bool dec) {
        std::uint32_t c = cf();
        wide = w; cin = c; a = x; b = 1;
        lazy = dec ? Lazy::dec : Lazy::inc;
        res = dec ? x - 1 : x + 1;
        return res & (w ? 0xFFFF : 0xFF);
    }

    // Group 2 with an unmasked count, as the 8086 repeats the one-bit step.
    std::uint32_t shift(int op, std::uint32_t v, unsigned count, bool w) {
        if (count == 0) return v;
        settle();
        const unsigned bits = w ? 16 : 8;
        const std::uint32_t m = w ? 0xFFFF : 0xFF, top = w ? 0x8000 : 0x80;
        std::uint32_t x = v;
        bool c = fl & CF;
        switch (op) {
        case 0: {  // ROL
            unsigned n = count % bits;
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
                x = (x >> 1) | (c ? top : 0);
                c = out;
            }
            put(CF, c); put(OF, ((x ^ (x << 1)) & top) != 0);
            return x;
        }
        case 4: case 6:  // SHL, SAL
            c = count <= bits && ((v >> (bits - count)) & 1);
            x = count >= bits ? 0 : (v << count) & m;
            put(OF, ((x & top) != 0) != c);
            break;
        case 5:  // SHR
            c = count <= bits && ((v >> (count - 1)) & 1);
            x = count >= bits ? 0 : v >> count;
            put(OF, count == 1 && (v & top));
            break;
        default: {  // SAR
            std::int32_t sv = w ? std::int16_t(v) : std::int8_t(v);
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

    Stop run(std::uint64_t& budget) override;
    bool divide(int op, const Operand& o, bool w);
    void strop(std::uint8_t op, int rep);
};

// Group 3's multiply and divide; false for a divide error.
bool Cpu::divide(int op, const Operand& o, bool w) {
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
        std::int64_t d = std::int16_t(v), n = std::int32_t(std::uint32_t(r[DX]) << 16 | r[AX]);
        if (d == 0) return false;
        std::int64_t q = n / d;
        if (q > 32767 || q < -32768) return false;
        r[AX] = std::uint16_t(q); r[DX] = std::uint16_t(n % d);
        return true;
    }
    }
}

// MOVS, CMPS, STOS, LODS, SCAS (A4h-AFh), with a REP prefix run to its end.
void Cpu::strop(std::uint8_t op, int rep) {
    const bool w = op & 1;
    const int src = override_ >= 0 ? override_ : DS;
    const std::uint16_t step = std::uint16_t((fl & DF) ? (w ? -2 : -1) : (w ? 2 : 1));
    const int kind = (op - 0xA4) >> 1;  // 0 MOVS 1 CMPS 2 (TEST) 3 STOS 4 LODS 5 SCAS
    const bool compares = kind == 1 || kind == 5;
    for (;;) {
        if (rep && r[CX] == 0) break;
        switch (kind) {
        case 0:
            if (w) wr16(ES, r[DI], rd16(src, r[SI])); else wr8(ES, r[DI], rd8(src, r[SI]));
            r[SI] = std::uint16_t(r[SI] + step); r[DI] = std::uint16_t(r[DI] + step);
            break;
        case 1:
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
            if (w) alu(7, r[AX], rd16(ES, r[DI]), true);
            else alu(7, r[AX] & 0xFF, rd8(ES, r[DI]), false);
            r[DI] = std::uint16_t(r[DI] + step);
            break;
        }
        if (!rep) break;
        r[CX] = std::uint16_t(r[CX] - 1);
        if (compares && zf() != (rep == 0xF3)) break;
    }
}

Stop Cpu::run(std::uint64_t& budget) {
    // Each case ends with `continue` (go on) or returns a stop; `ex` is the
    // interrupt a case raised, delivered after its instruction completes.
    while (budget > 0) {
        --budget;
        override_ = -1;
        int rep = 0;
        const std::uint16_t start = ip;
        std::uint8_t op = fetch8();
        // Prefixes: segment overrides, LOCK, REP/REPNE, in any number; past
        // a sane few each one costs budget, so a segment of them ends.
        for (int prefixes = 0;; ++prefixes) {
            if ((op & 0xE7) == 0x26) override_ = (op >> 3) & 3;
            else if (op == 0xF2 || op == 0xF3) rep = op;
            else if (op != 0xF0) break;
            if (prefixes >= 15) {
                if (budget == 0) { ip = start; return Stop::budget; }
                --budget;
            }
            op = fetch8();
        }
        switch (op) {
        // ALU r/m and immediate forms
        case 0x00: case 0x08: case 0x10: case 0x18: case 0x20: case 0x28: case 0x30: case 0x38: {
            Operand o = modrm();
            std::uint32_t v = alu(op >> 3, get8(o), reg8(o.reg), false);
            if (op != 0x38) set8(o, std::uint8_t(v));
            continue;
        }
        case 0x01: case 0x09: case 0x11: case 0x19: case 0x21: case 0x29: case 0x31: case 0x39: {
            Operand o = modrm();
            std::uint32_t v = alu(op >> 3, get16(o), r[o.reg], true);
            if (op != 0x39) set16(o, std::uint16_t(v));
            continue;
        }
        case 0x02: case 0x0A: case 0x12: case 0x1A: case 0x22: case 0x2A: case 0x32: case 0x3A: {
            Operand o = modrm();
            std::uint32_t v = alu(op >> 3, reg8(o.reg), get8(o), false);
            if (op != 0x3A) reg8(o.reg) = std::uint8_t(v);
            continue;
        }
        case 0x03: case 0x0B: case 0x13: case 0x1B: case 0x23: case 0x2B: case 0x33: case 0x3B: {
            Operand o = modrm();
            std::uint32_t v = alu(op >> 3, r[o.reg], get16(o), true);
            if (op != 0x3B) r[o.reg] = std::uint16_t(v);
            continue;
        }
        case 0x04: case 0x0C: case 0x14: case 0x1C: case 0x24: case 0x2C: case 0x34: case 0x3C: {
            std::uint32_t v = alu(op >> 3, r[AX] & 0xFF, fetch8(), false);
            if (op != 0x3C) reg8(0) = std::uint8_t(v);
            continue;
        }
        case 0x05: case 0x0D: case 0x15: case 0x1D: case 0x25: case 0x2D: case 0x35: case 0x3D: {
            std::uint32_t v = alu(op >> 3, r[AX], fetch16(), true);
            if (op != 0x3D) r[AX] = std::uint16_t(v);
            continue;
        }
        case 0x06: case 0x0E: case 0x16: case 0x1E: push(s[op >> 3]); continue;
        case 0x07: case 0x17: case 0x1F: setseg(op >> 3, pop()); continue;
        case 0x27: case 0x2F: {  // DAA, DAS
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
            continue;
        }
        case 0x37: case 0x3F: {  // AAA, AAS: the 8086 adjusts AH by one only
            settle();
            std::uint8_t al = std::uint8_t(r[AX]), ah = std::uint8_t(r[AX] >> 8);
            bool adj = (al & 0x0F) > 9 || (fl & AF);
            if (adj) {
                al = std::uint8_t(op == 0x37 ? al + 6 : al - 6);
                ah = std::uint8_t(op == 0x37 ? ah + 1 : ah - 1);
            }
            put(AF, adj); put(CF, adj);
            r[AX] = std::uint16_t(ah << 8 | (al & 0x0F));
            continue;
        }
        case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
            r[op & 7] = std::uint16_t(incdec(r[op & 7], true, false));
            continue;
        case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:
            r[op & 7] = std::uint16_t(incdec(r[op & 7], true, true));
            continue;
        case 0x50: case 0x51: case 0x52: case 0x53: case 0x55: case 0x56: case 0x57:
            push(r[op & 7]);
            continue;
        case 0x54:  // the 8086 pushes SP as it is after the decrement
            r[SP] = std::uint16_t(r[SP] - 2);
            wr16(SS, r[SP], r[SP]);
            continue;
        case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F: {
            std::uint16_t v = pop();
            r[op & 7] = v;
            continue;
        }
        case 0x60: {  // PUSHA
            std::uint16_t sp = r[SP];
            for (int i = 0; i < 8; ++i) push(i == SP ? sp : r[i]);
            continue;
        }
        case 0x61:  // POPA
            for (int i = 7; i >= 0; --i) {
                std::uint16_t v = pop();
                if (i != SP) r[i] = v;
            }
            continue;
        case 0x62: {  // BOUND
            Operand o = modrm();
            if (o.mod == 3) break;
            std::int16_t v = std::int16_t(r[o.reg]);
            std::int16_t lo = std::int16_t(rd16(o.sg, o.off));
            std::int16_t hi = std::int16_t(rd16(o.sg, std::uint16_t(o.off + 2)));
            if (v < lo || v > hi) { intno = 5; return Stop::interrupt; }
            continue;
        }
        case 0x68: push(fetch16()); continue;
        case 0x6A: push(std::uint16_t(std::int8_t(fetch8()))); continue;
        case 0x69: case 0x6B: {  // IMUL r16, r/m16, imm
            Operand o = modrm();
            std::int32_t x = std::int16_t(get16(o));
            std::int32_t y = op == 0x69 ? std::int16_t(fetch16()) : std::int8_t(fetch8());
            std::int32_t p = x * y;
            settle();
            r[o.reg] = std::uint16_t(p);
            bool big = p != std::int16_t(p);
            put(CF, big); put(OF, big);
            continue;
        }
        case 0x6C: case 0x6D: case 0x6E: case 0x6F:
        case 0xE4: case 0xE5: case 0xE6: case 0xE7: case 0xEC: case 0xED: case 0xEE: case 0xEF:
            ip = start;
            return Stop::port;
        case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
        case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F: {
            std::int8_t d = std::int8_t(fetch8());
            if (cond(op & 15)) ip = std::uint16_t(ip + d);
            continue;
        }
        case 0x80: case 0x82: {
            Operand o = modrm();
            std::uint32_t v = alu(o.reg, get8(o), fetch8(), false);
            if (o.reg != 7) set8(o, std::uint8_t(v));
            continue;
        }
        case 0x81: case 0x83: {
            Operand o = modrm();
            std::uint32_t y = op == 0x81 ? fetch16() : std::uint16_t(std::int8_t(fetch8()));
            std::uint32_t v = alu(o.reg, get16(o), y, true);
            if (o.reg != 7) set16(o, std::uint16_t(v));
            continue;
        }
        case 0x84: { Operand o = modrm(); alu(4, get8(o), reg8(o.reg), false); continue; }
        case 0x85: { Operand o = modrm(); alu(4, get16(o), r[o.reg], true); continue; }
        case 0x86: {
            Operand o = modrm();
            std::uint8_t v = get8(o);
            set8(o, reg8(o.reg));
            reg8(o.reg) = v;
            continue;
        }
        case 0x87: {
            Operand o = modrm();
            std::uint16_t v = get16(o);
            set16(o, r[o.reg]);
            r[o.reg] = v;
            continue;
        }
        case 0x88: { Operand o = modrm(); set8(o, reg8(o.reg)); continue; }
        case 0x89: { Operand o = modrm(); set16(o, r[o.reg]); continue; }
        case 0x8A: { Operand o = modrm(); reg8(o.reg) = get8(o); continue; }
        case 0x8B: { Operand o = modrm(); r[o.reg] = get16(o); continue; }
        case 0x8C: { Operand o = modrm(); set16(o, s[o.reg & 3]); continue; }
        case 0x8D: {
            Operand o = modrm();
            if (o.mod == 3) break;
            r[o.reg] = o.off;
            continue;
        }
        case 0x8E: { Operand o = modrm(); setseg(o.reg & 3, get16(o)); continue; }
        case 0x8F: {
            Operand o = modrm();
            std::uint16_t v = pop();
            set16(o, v);
            continue;
        }
        case 0x90: continue;
        case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97: {
            std::uint16_t v = r[op & 7];
            r[op & 7] = r[AX];
            r[AX] = v;
            continue;
        }
        case 0x98: r[AX] = std::uint16_t(std::int8_t(r[AX])); continue;
        case 0x99: r[DX] = (r[AX] & 0x8000) ? 0xFFFF : 0; continue;
        case 0x9A: {
            std::uint16_t off = fetch16(), sg = fetch16();
            push(s[CS]);
            push(ip);
            setseg(CS, sg);
            ip = off;
            continue;
        }
        case 0x9B: continue;  // WAIT: no coprocessor to wait for
        case 0x9C: push(flags()); continue;
        case 0x9D:
            setflags(pop());
            if (fl & TF) { intno = 1; return Stop::interrupt; }
            continue;
        case 0x9E: settle(); fl = std::uint16_t((fl & ~0xD5) | (r[AX] >> 8 & 0xD5)); continue;
        case 0x9F: reg8(4) = std::uint8_t(flags()); continue;
        case 0xA0: case 0xA1: case 0xA2: case 0xA3: {
            std::uint16_t off = fetch16();
            int sg = override_ >= 0 ? override_ : DS;
            switch (op) {
            case 0xA0: reg8(0) = rd8(sg, off); break;
            case 0xA1: r[AX] = rd16(sg, off); break;
            case 0xA2: wr8(sg, off, std::uint8_t(r[AX])); break;
            default: wr16(sg, off, r[AX]); break;
            }
            continue;
        }
        case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAA: case 0xAB:
        case 0xAC: case 0xAD: case 0xAE: case 0xAF:
            strop(op, rep);
            continue;
        case 0xA8: alu(4, r[AX] & 0xFF, fetch8(), false); continue;
        case 0xA9: alu(4, r[AX], fetch16(), true); continue;
        case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
            reg8(op & 7) = fetch8();
            continue;
        case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
            r[op & 7] = fetch16();
            continue;
        case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
            Operand o = modrm();
            const bool w = op & 1;
            // The operand is read before an immediate count is fetched, as it
            // lies before it; for memory that changes nothing observable.
            std::uint32_t v = w ? get16(o) : get8(o);
            unsigned count = op < 0xD0 ? fetch8() : (op < 0xD2 ? 1 : r[CX] & 0xFF);
            std::uint32_t x = shift(o.reg, v, count, w);
            if (w) set16(o, std::uint16_t(x)); else set8(o, std::uint8_t(x));
            continue;
        }
        case 0xC2: { std::uint16_t n = fetch16(); ip = pop(); r[SP] = std::uint16_t(r[SP] + n); continue; }
        case 0xC3: ip = pop(); continue;
        case 0xC4: case 0xC5: {
            Operand o = modrm();
            if (o.mod == 3) break;
            r[o.reg] = rd16(o.sg, o.off);
            setseg(op == 0xC4 ? ES : DS, rd16(o.sg, std::uint16_t(o.off + 2)));
            continue;
        }
        case 0xC6: { Operand o = modrm(); set8(o, fetch8()); continue; }
        case 0xC7: { Operand o = modrm(); set16(o, fetch16()); continue; }
        case 0xC8: {  // ENTER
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
            continue;
        }
        case 0xC9: r[SP] = r[BP]; r[BP] = pop(); continue;
        case 0xCA: {
            std::uint16_t n = fetch16();
            ip = pop();
            setseg(CS, pop());
            r[SP] = std::uint16_t(r[SP] + n);
            continue;
        }
        case 0xCB: ip = pop(); setseg(CS, pop()); continue;
        case 0xCC: intno = 3; return Stop::interrupt;
        case 0xCD: intno = fetch8(); return Stop::interrupt;
        case 0xCE:
            if (of()) { intno = 4; return Stop::interrupt; }
            continue;
        case 0xCF:
            ip = pop();
            setseg(CS, pop());
            setflags(pop());
            if (fl & TF) { intno = 1; return Stop::interrupt; }
            continue;
        case 0xD4: {  // AAM
            std::uint8_t d = fetch8();
            if (d == 0) { intno = 0; return Stop::interrupt; }
            std::uint8_t al = std::uint8_t(r[AX]);
            r[AX] = std::uint16_t((al / d) << 8 | (al % d));
            alu(1, al % d, 0, false);
            continue;
        }
        case 0xD5: {  // AAD
            std::uint8_t d = fetch8();
            std::uint8_t al = std::uint8_t(r[AX] + (r[AX] >> 8) * d);
            r[AX] = al;
            alu(1, al, 0, false);
            continue;
        }
        case 0xD6: reg8(0) = cf() ? 0xFF : 0; continue;  // SALC
        case 0xD7: {
            int sg = override_ >= 0 ? override_ : DS;
            reg8(0) = rd8(sg, std::uint16_t(r[BX] + (r[AX] & 0xFF)));
            continue;
        }
        case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:
            modrm();  // ESC: without a coprocessor only the operand is decoded
            continue;
        case 0xE0: case 0xE1: case 0xE2: {
            std::int8_t d = std::int8_t(fetch8());
            r[CX] = std::uint16_t(r[CX] - 1);
            bool go = r[CX] != 0;
            if (op == 0xE0) go = go && !zf();
            else if (op == 0xE1) go = go && zf();
            if (go) ip = std::uint16_t(ip + d);
            continue;
        }
        case 0xE3: {
            std::int8_t d = std::int8_t(fetch8());
            if (r[CX] == 0) ip = std::uint16_t(ip + d);
            continue;
        }
        case 0xE8: {
            std::uint16_t d = fetch16();
            push(ip);
            ip = std::uint16_t(ip + d);
            continue;
        }
        case 0xE9: { std::uint16_t d = fetch16(); ip = std::uint16_t(ip + d); continue; }
        case 0xEA: {
            std::uint16_t off = fetch16(), sg = fetch16();
            setseg(CS, sg);
            ip = off;
            continue;
        }
        case 0xEB: { std::int8_t d = std::int8_t(fetch8()); ip = std::uint16_t(ip + d); continue; }
        case 0xF4: ip = start; return Stop::halt;
        case 0xF5: settle(); fl ^= CF; continue;
        case 0xF6: case 0xF7: {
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
                if (!divide(o.reg, o, w)) { intno = 0; return Stop::interrupt; }
                break;
            }
            continue;
        }
        case 0xF8: settle(); fl &= ~CF; continue;
        case 0xF9: settle(); fl |= CF; continue;
        case 0xFA: fl &= ~IF; continue;
        case 0xFB: fl |= IF; continue;
        case 0xFC: fl &= ~DF; continue;
        case 0xFD: fl |= DF; continue;
        case 0xFE: {
            Operand o = modrm();
            if (o.reg > 1) break;
            set8(o, std::uint8_t(incdec(get8(o), false, o.reg == 1)));
            continue;
        }
        case 0xFF: {
            Operand o = modrm();
            switch (o.reg) {
            case 0: case 1: set16(o, std::uint16_t(incdec(get16(o), true, o.reg == 1))); continue;
            case 2: { std::uint16_t t = get16(o); push(ip); ip = t; continue; }
            case 3: {
                if (o.mod == 3) break;
                std::uint16_t off = rd16(o.sg, o.off), sg = rd16(o.sg, std::uint16_t(o.off + 2));
                push(s[CS]);
                push(ip);
                setseg(CS, sg);
                ip = off;
                continue;
            }
            case 4: ip = get16(o); continue;
            case 5: {
                if (o.mod == 3) break;
                std::uint16_t off = rd16(o.sg, o.off), sg = rd16(o.sg, std::uint16_t(o.off + 2));
                setseg(CS, sg);
                ip = off;
                continue;
            }
            case 6:
                if (o.mod == 3 && o.rm == SP) {  // as PUSH SP
                    r[SP] = std::uint16_t(r[SP] - 2);
                    wr16(SS, r[SP], r[SP]);
                } else {
                    push(get16(o));
                }
                continue;
            default: break;
            }
            break;
        }
        default: break;  // 0Fh, 63h-67h, F1h: not an instruction of the 186
        }
        // Only invalid opcodes get here (the 186 would raise interrupt 6).
        ip = start;
        intno = 6;
        return Stop::invalid;
    }
    return Stop::budget;
}

}  // namespace

std::unique_ptr<Machine> makecpu() { return std::make_unique<Cpu>(); }

}  // namespace dosrun
