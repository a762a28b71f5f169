// The translating engine's decoder over the instruction table: a row the
// table gives no emitter goes to the core, and so do the operands the
// emitters do not take (see decode).
#include "dosrun/jit/decode.h"

#include <stdexcept>

namespace dosrun::jit {

using namespace x86;

bool decode(const std::uint8_t* code, std::uint16_t ip, Insn& d) {
    std::uint32_t pos = ip;
    auto avail = [&](std::uint32_t n) { return pos + n <= 0x10000; };
    auto u8 = [&] { return code[pos++]; };
    auto u16 = [&] {
        std::uint16_t v = std::uint16_t(code[pos] | code[pos + 1] << 8);
        pos += 2;
        return v;
    };
    d = Insn{};
    d.ip = ip;
    for (int prefixes = 0;; ++prefixes) {
        if (!avail(1) || prefixes > 3) return false;
        std::uint8_t b = code[pos];
        if ((b & 0xE7) != 0x26) break;
        d.seg = (b >> 3) & 3;
        ++pos;
    }
    d.op = u8();
    const Opcode& o = opcodes[d.op];
    d.opcode = &o;
    d.row = &o;
    if (o.group() == 0 && !o.translated()) return false;
    bool immediate = true;
    if (o.hasmodrm()) {
        if (!avail(1)) return false;
        std::uint8_t m = u8();
        d.hasmodrm = true;
        d.mod = m >> 6;
        d.reg = (m >> 3) & 7;
        d.rm = m & 7;
        if (d.mod == 0 && d.rm == 6) {
            if (!avail(2)) return false;
            d.disp = u16();
        } else if (d.mod == 1) {
            if (!avail(1)) return false;
            d.disp = std::int8_t(u8());
        } else if (d.mod == 2) {
            if (!avail(2)) return false;
            d.disp = u16();
        }
        if (o.group()) {
            const GroupRow& g = grouprow(o, d.reg);
            d.row = &g;
            immediate = g.immediate;
            if (!g.translated()) return false;
        }
        if (d.row->has(MemOnly) && d.mod == 3) return false;
        // Byte operations on AH CH DH BH: those bytes have no host register.
        if (!o.wide() && ((d.mod == 3 && d.rm >= 4) || (o.modrm == Modrm::reg && d.reg >= 4))) return false;
        // A load of CS changes where the code is: the core does that.
        if (o.has(ToSreg) && (d.reg & 3) == CS) return false;
    }
    if (immediate) {
        switch (o.imm) {
        case Imm::no: break;
        case Imm::b:
            if (!avail(1)) return false;
            d.imm = u8();
            break;
        case Imm::w:
            if (!avail(2)) return false;
            d.imm = u16();
            break;
        case Imm::wb:
            if (!avail(3)) return false;
            d.imm = u16();
            d.imm2 = u8();
            break;
        case Imm::ptr:
            if (!avail(4)) return false;
            d.imm = u16();
            d.imm2 = u16();
            break;
        }
    }
    // A word at offset FFFFh wraps within its segment: the core does that.
    if (o.hasmodrm() && d.mod == 0 && d.rm == 6 && d.disp == 0xFFFF && o.wide() && !d.row->has(AddrOnly))
        return false;
    if (o.has(Moffs) && o.wide() && d.imm == 0xFFFF) return false;
    d.next = std::uint16_t(pos);
    return true;
}

Flags flagsuse(const Insn& d) {
    const Row& r = *d.row;
    if (r.has(Ends) || r.has(Traps) || (r.reads & arith)) return Flags::other;
    if ((r.writes & arith) == arith) return Flags::set;
    if ((r.writes & arith) == 0) return Flags::untouched;
    return Flags::other;
}

bool stores(const Insn& d) {
    switch (d.row->store) {
    case Store::no: return false;
    case Store::rm: return d.hasmodrm && d.mod != 3;
    case Store::yes: return true;
    }
    throw std::logic_error("a store column the engine does not know");
}

}  // namespace dosrun::jit
