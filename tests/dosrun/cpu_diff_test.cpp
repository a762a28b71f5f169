// Our 8086 against Unicorn, one instruction at a time: random instruction
// sequences (assembled by nasm, so the encodings are not ours) run on both
// from the same registers and memory, and after every step the registers,
// the data memory and the flags the 8086 defines for that instruction must
// agree. Where Unicorn behaves as a 386 (PUSH SP, PUSHF's high bits, shift
// counts of 32 and more, AAA/AAS carrying into AH, operands that run past
// offset FFFFh) the differing part is checked against the 8086's rule and
// the oracle is then brought back in line with our state.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "tests/dosrun/fixture.h"
#include "tests/dosrun/generator.h"

namespace {

using dosrun::Registers;
using dosrun::Stop;

// Where the sequences run: code far above the three data segments, so no
// random store can reach the code.
constexpr std::uint16_t codeseg = 0x8000, dataseg = 0x1000, extraseg = 0x1800, stackseg = 0x2000;
constexpr std::uint32_t datalo = 0x10000, datahi = 0x30000;

constexpr std::uint16_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800;
constexpr std::uint16_t comparedflags = 0x0ED5;  // arithmetic flags, IF, DF (TF is never set)

// ------------------------------------------------------------------ classifier

// What the 8086 leaves undefined after an instruction, and which 386
// differences of Unicorn's it may run into.
struct Traits {
    std::uint16_t undefined = 0;  // flags not compared
    bool rep = false;             // a string instruction with REP: Unicorn steps each iteration
    bool pushsp = false;          // 8086 pushes the new SP, Unicorn the old one
    bool pushf = false;           // bits 12-15 of the pushed word differ
    bool resync = false;          // compare nothing of the result beyond what is said above
};

std::uint16_t rd16(const std::vector<std::uint8_t>& m, std::uint32_t a) { return std::uint16_t(m[a] | m[a + 1] << 8); }

Traits classify(const std::vector<std::uint8_t>& m, const Registers& r) {
    Traits t;
    std::uint32_t at = (std::uint32_t(r.cs) << 4) + r.ip;
    bool rep = false;
    std::uint8_t op;
    for (;;) {  // prefixes; the segment does not matter, only the offset
        op = m[at++];
        if (op == 0xF2 || op == 0xF3) rep = true;
        else if ((op & 0xE7) != 0x26 && op != 0xF0) break;
    }
    // Offset of a ModR/M memory operand (nothing for a register operand).
    bool hasmem = false;
    std::uint16_t ea = 0;
    int reg = 0;
    auto modrm = [&] {
        std::uint8_t b = m[at];
        int mod = b >> 6, rm = b & 7;
        reg = (b >> 3) & 7;
        if (mod == 3) return;
        hasmem = true;
        const std::array<std::uint16_t, 8> base = {
            std::uint16_t(r.bx + r.si), std::uint16_t(r.bx + r.di), std::uint16_t(r.bp + r.si),
            std::uint16_t(r.bp + r.di), r.si, r.di, r.bp, r.bx};
        if (mod == 0 && rm == 6) ea = rd16(m, at + 1);
        else ea = base[rm];
        if (mod == 1) ea = std::uint16_t(ea + std::int8_t(m[at + 1]));
        if (mod == 2) ea = std::uint16_t(ea + rd16(m, at + 1));
    };
    bool wideop = false;  // a word (or two) is read or written at ea
    const std::uint16_t logic = AF;
    if (op < 0x40 && (op & 7) < 6) {
        int kind = op >> 3;
        if (kind == 1 || kind == 4 || kind == 6) t.undefined = logic;
        if ((op & 7) < 4) { modrm(); wideop = op & 1; }
    } else if (op >= 0x80 && op <= 0x83) {
        modrm();
        wideop = op & 1;
        if (reg == 1 || reg == 4 || reg == 6) t.undefined = logic;
    } else if (op == 0x84 || op == 0x85 || op == 0xA8 || op == 0xA9) {
        if (op < 0x86) modrm();
        wideop = op == 0x85;
        t.undefined = logic;
    } else if (op == 0xF6 || op == 0xF7) {
        modrm();
        wideop = op & 1;
        if (reg < 2) t.undefined = logic;
        else if (reg == 4 || reg == 5) t.undefined = SF | ZF | AF | PF;
        else if (reg >= 6) t.undefined = CF | PF | AF | ZF | SF | OF;
    } else if (op == 0x69 || op == 0x6B) {
        modrm();
        wideop = true;
        t.undefined = SF | ZF | AF | PF;
    } else if (op == 0xC0 || op == 0xC1 || (op >= 0xD0 && op <= 0xD3)) {
        modrm();
        wideop = op & 1;
        std::uint32_t len = 1;
        if (hasmem) {
            int mod = m[at] >> 6;
            len += mod == 1 ? 1 : mod == 2 || (mod == 0 && (m[at] & 7) == 6) ? 2 : 0;
        }
        unsigned count = op < 0xD0 ? m[at + len] : op < 0xD2 ? 1 : (r.cx & 0xFF);
        if (count >= 32) t.resync = true;  // Unicorn masks the count to five bits
        if (count != 1) t.undefined |= OF;
        if (reg >= 4) t.undefined |= AF;
    } else if (op == 0x27 || op == 0x2F) {
        t.undefined = OF;
    } else if (op == 0x37 || op == 0x3F) {
        t.undefined = SF | ZF | PF | OF;
        std::uint8_t al = std::uint8_t(r.ax);
        bool adjust = (al & 0x0F) > 9 || (r.flags & AF);
        if (adjust && (op == 0x37 ? al > 0xF9 : al < 6)) t.resync = true;  // the 386 carries into AH
    } else if (op == 0xD4 || op == 0xD5) {
        t.undefined = OF | AF | CF;
    } else if (op == 0x54) {
        t.pushsp = true;
    } else if (op == 0xFF) {
        modrm();
        wideop = true;
        if (reg == 6 && !hasmem && (m[at] & 7) == 4) t.pushsp = true;
    } else if (op == 0x9C) {
        t.pushf = true;
    } else if ((op >= 0x86 && op <= 0x8F) || op == 0xC4 || op == 0xC5 || op == 0xC6 || op == 0xC7 || op == 0x62 ||
               op == 0xFE) {
        modrm();
        wideop = (op & 1) || op == 0x8C || op == 0x8D || op == 0x8E || op == 0x62 || op == 0xC4;
    } else if (op >= 0xA0 && op <= 0xA3) {
        hasmem = true;
        ea = rd16(m, at);
        wideop = op & 1;
    } else if (op >= 0xA4 && op <= 0xAF) {
        t.rep = rep;
        if (op & 1) {
            // A word string operand wraps at FFFFh on some iteration?
            unsigned n = rep ? r.cx : 1;
            int step = (r.flags & 0x400) ? -2 : 2;
            for (unsigned i = 0; i < n; ++i) {
                if (std::uint16_t(r.si + step * int(i)) == 0xFFFF || std::uint16_t(r.di + step * int(i)) == 0xFFFF)
                    t.resync = true;
            }
        }
    } else if (op == 0xC8) {
        if (r.bp & 1) t.resync = true;  // a nested ENTER reads words at BP-2n
    }
    // Two-word operands (LES, LDS, BOUND, far pointers) reach ea+3.
    if (hasmem && wideop && ea >= 0xFFFD) t.resync = true;
    if (hasmem && !wideop && (op == 0xC4 || op == 0xC5 || op == 0x62 || op == 0xFF) && ea >= 0xFFFD) t.resync = true;
    return t;
}

// ------------------------------------------------------------------ runner

using dosruntest::show;

// The data segments, at their own addresses in a full-size copy.
void snapshot(const dosrun::Machine& m, std::vector<std::uint8_t>& v) {
    v.resize(dosrun::memorysize);
    m.read(datalo, v.data() + datalo, datahi - datalo);
}

struct Differential : ::testing::Test {
    std::unique_ptr<dosrun::Machine> ours = dosrun::makecpu();
    std::unique_ptr<dosrun::Machine> oracle = dosrun::makeunicorn();
    std::mt19937 rng{12345};

    std::vector<std::uint8_t> code_ = std::vector<std::uint8_t>(dosrun::memorysize);  // code, for the classifier
    std::vector<std::uint8_t> mo, mu;

    void start(const std::vector<std::uint8_t>& code) {
        // A fresh oracle each time: Unicorn raises a double fault on the next
        // exception once a hook has taken one.
        oracle = dosrun::makeunicorn();
        std::fill(code_.begin(), code_.end(), 0);
        std::copy(code.begin(), code.end(), code_.begin() + (std::uint32_t(codeseg) << 4));
        std::vector<std::uint8_t> data(datahi - datalo);
        for (auto& b : data) b = std::uint8_t(rng());
        for (auto* m : {ours.get(), oracle.get()}) {
            m->write(datalo, data.data(), data.size());
            m->write(std::uint32_t(codeseg) << 4, code.data(), code.size());
        }
        Registers r;
        for (auto* p : {&r.ax, &r.bx, &r.cx, &r.dx, &r.bp, &r.si, &r.di}) *p = std::uint16_t(rng());
        r.bp &= 0xFFFE;
        r.sp = std::uint16_t(0x1000 + (rng() % 0xE000)) & 0xFFFE;
        r.es = extraseg; r.cs = codeseg; r.ss = stackseg; r.ds = dataseg;
        r.ip = 0;
        r.flags = std::uint16_t(0xF002 | (rng() & 0x08D5));
        ours->setregisters(r);
        oracle->setregisters(r);
    }

    // Brings the oracle to our state after a step where it may differ.
    void resync() {
        oracle->setregisters(ours->registers());
        snapshot(*ours, mo);
        oracle->write(datalo, mo.data() + datalo, datahi - datalo);
    }

    // Runs one sequence to its HLT; returns the number of steps compared.
    int compare(const std::string& source) {
        start(dosruntest::assemble(source));
        int steps = 0;
        for (;; ++steps) {
            if (steps > 5000) {
                ADD_FAILURE() << "the sequence ran away:\n" << source;
                return steps;
            }
            const Registers before = ours->registers();
            snapshot(*ours, mo);
            std::copy(mo.begin() + datalo, mo.begin() + datahi, code_.begin() + datalo);  // for the stack
            const Traits t = classify(code_, before);
            // A REP instruction takes one step per iteration on both.
            auto step = [&](dosrun::Machine& m) {
                Stop why;
                unsigned iterations = 0;
                do {
                    std::uint64_t one = 1;
                    why = m.run(one);
                } while (t.rep && why == Stop::budget && m.registers().ip == before.ip && ++iterations <= before.cx);
                return why;
            };
            const Stop so = step(*ours);
            const Stop su = step(*oracle);
            const Registers ro = ours->registers(), ru = oracle->registers();
            std::string where = "step " + std::to_string(steps) + " at " + show(before) + "\n";
            if (so == Stop::halt) {
                EXPECT_EQ(su, Stop::halt) << where;
                return steps;
            }
            if (so == Stop::interrupt) {  // divide error or BOUND: both must raise it
                EXPECT_EQ(su, Stop::interrupt) << where;
                EXPECT_EQ(ours->lastinterrupt(), oracle->lastinterrupt()) << where;
                return steps;
            }
            EXPECT_EQ(so, Stop::budget) << where;
            EXPECT_EQ(su, Stop::budget) << where;
            snapshot(*oracle, mu);
            snapshot(*ours, mo);
            if (t.pushsp) {  // the word at SS:SP: ours is the new SP, the 386's the old
                std::uint32_t a = (std::uint32_t(ro.ss) << 4) + ro.sp;
                EXPECT_EQ(rd16(mo, a), ro.sp) << where;
                EXPECT_EQ(rd16(mu, a), std::uint16_t(ro.sp + 2)) << where;
                mu[a] = mo[a];
                mu[a + 1] = mo[a + 1];
            }
            if (t.pushf) {
                std::uint32_t a = (std::uint32_t(ro.ss) << 4) + ro.sp;
                EXPECT_EQ(mo[a + 1] & 0xF0, 0xF0) << where;
                mu[a + 1] = std::uint8_t((mu[a + 1] & 0x0F) | (mo[a + 1] & 0xF0));
            }
            if (!t.resync) {
                std::uint16_t mask = comparedflags & ~t.undefined;
                Registers a = ro, b = ru;
                a.flags &= mask;
                b.flags &= mask;
                EXPECT_EQ(show(a), show(b)) << where << "ours above, Unicorn below; flags masked " << mask;
                EXPECT_TRUE(std::equal(mo.begin() + datalo, mo.begin() + datahi, mu.begin() + datalo))
                    << where << "data memory differs";
            }
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "in the sequence\n" << source;
                return steps;
            }
            if (t.resync || t.pushsp || t.pushf || t.undefined) resync();
        }
    }
};

TEST_F(Differential, RandomSequencesAgreeStepByStep) {
    int compared = 0;
    for (std::uint32_t seed = 1; seed <= 400 && !HasFailure(); ++seed) {
        dosruntest::Generator g(seed, codeseg);
        compared += compare(g.sequence(150));
    }
    std::printf("%d steps compared\n", compared);
    EXPECT_GT(compared, 20000);  // sequences ending early would test little
}

// Edge cases chosen by hand: each is one short sequence on both machines.
TEST_F(Differential, HandPickedEdgeCases) {
    const char* cases[] = {
        "mov ax, 0x7FFF\nadd ax, 1\nadc ax, 0xFFFF\nsbb ax, 0x8000\nneg ax\nneg al\nhlt",
        "mov al, 0x99\nadd al, 0x01\ndaa\nmov al, 0x10\nsub al, 0x01\ndas\nhlt",
        "mov ax, 0x0005\nmov bl, 0\ndiv bl\nhlt",              // divide error
        "mov ax, 0x8000\ncwd\nmov bx, 0xFFFF\nidiv bx\nhlt",   // quotient too big
        "mov ax, 0xFF80\nmov bl, 0x02\nidiv bl\nhlt",          // -128 / 2
        "mov cl, 17\nmov ax, 0x8001\nrcl ax, cl\nrcr ax, cl\nshl ax, cl\nhlt",
        "mov cl, 8\nmov al, 0x81\nshl al, cl\nmov al, 0x81\nsar al, cl\nmov al, 0x81\nshr al, cl\nhlt",
        "mov bx, 0xFFFF\nmov ax, [bx]\nmov [bx], ax\nhlt",      // word at FFFFh
        "push sp\npop ax\nhlt",
        "pushf\npop ax\nhlt",
        "mov cx, 3\nmov si, 0\nmov di, 0\nstd\nrep movsw\ncld\nrepe cmpsb\nhlt",
        "mov ax, 0x1234\nenter 6, 3\nleave\nhlt",
        "mov ax, 7\nmov bx, 0x100\nmov word [bx], 0\nmov word [bx+2], 5\nbound ax, [bx]\nhlt",
    };
    for (const char* c : cases) {
        compare(c);
        if (HasFailure()) break;
    }
}

}  // namespace
