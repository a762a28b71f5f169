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

namespace {

using dosrun::Registers;
using dosrun::Stop;

// Where the sequences run: code far above the three data segments, so no
// random store can reach the code.
constexpr std::uint16_t codeseg = 0x8000, dataseg = 0x1000, extraseg = 0x1800, stackseg = 0x2000;
constexpr std::uint32_t datalo = 0x10000, datahi = 0x30000;

constexpr std::uint16_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800;
constexpr std::uint16_t comparedflags = 0x0ED5;  // arithmetic flags, IF, DF (TF is never set)

// ------------------------------------------------------------------ generator

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::string sequence(int count) {
        out_.str({});
        label_ = 0;
        for (int i = 0; i < count; ++i) instruction();
        out_ << "hlt\n";
        return out_.str();
    }

private:
    std::mt19937 rng_;
    std::ostringstream out_;
    int label_ = 0;

    int pick(int n) { return int(rng_() % unsigned(n)); }
    template <std::size_t N> const char* of(const std::array<const char*, N>& a) { return a[pick(N)]; }
    int imm(int bits) { return int(rng_() & ((1u << bits) - 1)); }

    static constexpr std::array<const char*, 8> r8 = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
    static constexpr std::array<const char*, 7> r16w = {"ax", "cx", "dx", "bx", "bp", "si", "di"};
    static constexpr std::array<const char*, 8> r16 = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static constexpr std::array<const char*, 8> alu = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    static constexpr std::array<const char*, 7> shifts = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sar"};
    static constexpr std::array<const char*, 16> jcc = {"jo", "jno", "jb", "jnb", "jz", "jnz", "jbe", "ja",
                                                        "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"};
    static constexpr std::array<const char*, 10> bases = {"bx+si", "bx+di", "bp+si", "bp+di", "si",
                                                          "di", "bp", "bx", "", ""};
    static constexpr std::array<const char*, 4> segs = {"", "es:", "ss:", "ds:"};

    // A memory operand in every addressing mode, with or without override.
    std::string mem(const char* size) {
        std::ostringstream m;
        m << size << " [" << segs[pick(4)];
        const char* b = of(bases);
        int disp = 0;
        switch (pick(3)) {
        case 0: break;
        case 1: disp = pick(256) - 128; break;
        default: disp = pick(65536) - 32768; break;
        }
        if (*b == 0) {
            m << (disp & 0xFFFF);
        } else {
            m << b;
            if (disp) m << (disp < 0 ? "-" : "+") << std::abs(disp);
        }
        m << "]";
        return m.str();
    }
    std::string rm8() { return pick(2) ? r8[pick(8)] : mem("byte"); }
    std::string rm16() { return pick(2) ? r16w[pick(7)] : mem("word"); }
    std::string label() { return "L" + std::to_string(++label_); }
    void line(const std::string& s) { out_ << s << "\n"; }

    // A short run of straight-line instructions, for bodies of jumps and
    // calls; inside a subroutine nothing may move the return address.
    bool insub_ = false;
    void body(bool sub = false) {
        insub_ = sub;
        for (int n = pick(3); n > 0; --n) straight();
        insub_ = false;
    }

    void instruction() {
        switch (pick(10)) {
        case 0: control(); break;
        case 1: strings(); break;
        default: straight(); break;
        }
    }

    void straight() {
        std::ostringstream s;
        int kind = pick(24);
        while (insub_ && (kind == 18 || kind == 20 || kind == 21)) kind = pick(24);
        switch (kind) {
        case 0: s << of(alu) << " " << r8[pick(8)] << ", " << rm8(); break;
        case 1: s << of(alu) << " " << rm8() << ", " << r8[pick(8)]; break;
        case 2: s << of(alu) << " " << r16w[pick(7)] << ", " << (pick(4) ? rm16() : "sp"); break;
        case 3: s << of(alu) << " " << rm16() << ", " << r16w[pick(7)]; break;
        case 4: s << of(alu) << " " << rm8() << ", " << imm(8); break;
        case 5: s << of(alu) << " " << rm16() << ", " << imm(16); break;
        case 6: s << of(alu) << " " << mem("word") << ", byte " << (pick(256) - 128); break;
        case 7: s << (pick(2) ? "test " : "xchg ") << rm16() << ", " << r16w[pick(7)]; break;
        case 8: s << (pick(2) ? "inc " : "dec ") << (pick(2) ? rm8() : rm16()); break;
        case 9: {
            static constexpr std::array<const char*, 6> g3 = {"not", "neg", "mul", "imul", "test", "test"};
            const char* op = of(g3);
            bool w = pick(2);
            s << op << " " << (w ? rm16() : rm8());
            if (op[0] == 't') s << ", " << imm(w ? 16 : 8);
            break;
        }
        case 10: {  // divide, usually with a dividend small enough to fit
            bool w = pick(2);
            if (pick(4)) line(w ? "mov dx, " + std::to_string(pick(8)) : "mov ah, " + std::to_string(pick(4)));
            s << (pick(2) ? "div " : "idiv ") << (w ? rm16() : rm8());
            break;
        }
        case 11: {
            if (pick(2)) line("mov cl, " + std::to_string(pick(3) ? pick(20) : pick(256)));
            const char* op = of(shifts);
            bool w = pick(2);
            std::string dst = w ? rm16() : rm8();
            switch (pick(3)) {
            case 0: s << op << " " << dst << ", 1"; break;
            case 1: s << op << " " << dst << ", cl"; break;
            default: s << op << " " << dst << ", " << (pick(3) ? pick(20) : pick(256)); break;
            }
            break;
        }
        case 12: s << "mov " << r16w[pick(7)] << ", " << (pick(3) ? rm16() : "sp"); break;
        case 13: s << "mov " << rm16() << ", " << r16[pick(8)]; break;
        case 14: s << "mov " << rm8() << ", " << (pick(2) ? std::string(r8[pick(8)]) : std::to_string(imm(8))); break;
        case 15: s << "mov " << r16w[pick(7)] << ", " << imm(16); break;
        case 16: s << "lea " << r16w[pick(7)] << ", " << mem(""); break;
        case 17: {
            static constexpr std::array<const char*, 8> ax = {"mov al, [", "mov ax, [", "mov [", "mov [",
                                                              "mov ax, es", "mov ax, cs", "mov ax, ss", "mov ax, ds"};
            int k = pick(8);
            s << ax[k];
            if (k < 4) s << imm(16) << "]";
            if (k == 2) s << ", al";
            if (k == 3) s << ", ax";
            break;
        }
        case 18: {
            static constexpr std::array<const char*, 21> one = {
                "cbw", "cwd", "clc", "stc", "cmc", "cld", "std", "lahf", "sahf", "daa", "das", "aaa", "aas",
                "salc", "xlatb", "nop", "pusha", "popa", "pushf", "cli", "sti"};
            s << of(one);
            break;
        }
        case 19: s << (pick(2) ? "aam " : "aad ") << 1 + pick(255); break;
        case 20: {  // push and pop in every form, PUSH SP included
            switch (pick(6)) {
            case 0: s << "push " << r16[pick(8)]; break;
            case 1: s << "push " << mem("word"); break;
            case 2: s << "push " << (pick(2) ? "word " + std::to_string(imm(16)) : "byte " + std::to_string(pick(256) - 128)); break;
            case 3: s << "push " << of(std::array<const char*, 4>{"es", "cs", "ss", "ds"}); break;
            case 4: s << "pop " << r16w[pick(7)]; break;
            default: s << "pop " << mem("word"); break;
            }
            break;
        }
        case 21: {  // POPF with a value that leaves TF clear
            line("push word " + std::to_string(imm(16) & 0x0ED5));
            s << "popf";
            break;
        }
        case 22: s << "imul " << r16w[pick(7)] << ", " << rm16() << ", " << (pick(2) ? imm(16) : pick(256) - 128); break;
        default:
            if (pick(2)) {
                s << "bound " << r16w[pick(7)] << ", " << mem("");
            } else {  // a frame, taken down at once so BP and SP stay even
                s << "enter " << 2 * pick(8) << ", " << pick(4) << "\nleave";
            }
            break;
        }
        line(s.str());
    }

    void strings() {
        static constexpr std::array<const char*, 10> ops = {"movsb", "movsw", "cmpsb", "cmpsw", "stosb",
                                                            "stosw", "lodsb", "lodsw", "scasb", "scasw"};
        const char* op = of(ops);
        std::string prefix;
        switch (pick(4)) {
        case 0: break;
        case 1: prefix = "rep "; break;
        case 2: prefix = "repe "; break;
        default: prefix = "repne "; break;
        }
        if (!prefix.empty()) line("mov cx, " + std::to_string(pick(24)));
        std::string seg = op[0] == 's' ? "" : segs[pick(4)];
        if (!seg.empty()) seg = seg.substr(0, 2) + " ";
        line(prefix + seg + op);
    }

    // Forward jumps and calls only, so every sequence ends.
    void control() {
        std::string to = label();
        switch (pick(9)) {
        case 0: line(std::string(of(jcc)) + " short " + to); body(); break;
        case 1: line("jmp short " + to); body(); break;
        case 2: line("jmp near " + to); body(); break;
        case 3: line(std::string(of(std::array<const char*, 4>{"loop", "loopz", "loopnz", "jcxz"})) + " " + to); body(); break;
        case 4: {  // near call with RET or RET n
            std::string after = label();
            int n = 2 * pick(3);
            for (int i = 0; i < n / 2; ++i) line("push ax");
            line("call " + to);
            line("jmp " + after);
            line(to + ":");
            body(true);
            line(n ? "ret " + std::to_string(n) : "ret");
            line(after + ":");
            return;
        }
        case 5: {  // far call through an immediate pointer
            std::string after = label();
            line("call " + std::to_string(codeseg) + ":" + to);
            line("jmp " + after);
            line(to + ":");
            body(true);
            line("retf");
            line(after + ":");
            return;
        }
        case 6: {  // indirect call through a register
            std::string after = label();
            line("mov bx, " + to);
            line("call bx");
            line("jmp " + after);
            line(to + ":");
            body(true);
            line("ret");
            line(after + ":");
            return;
        }
        case 7: {  // indirect jump through memory
            line("mov si, " + std::to_string(2 * pick(30000)));
            line("mov word [si], " + to);
            line("jmp word [si]");
            body();
            break;
        }
        default: line("mov di, " + to); line("jmp di"); body(); break;
        }
        line(to + ":");
    }
};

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

std::string show(const Registers& r) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "AX=%04X BX=%04X CX=%04X DX=%04X SP=%04X BP=%04X SI=%04X DI=%04X "
                  "ES=%04X CS=%04X SS=%04X DS=%04X IP=%04X FL=%04X",
                  r.ax, r.bx, r.cx, r.dx, r.sp, r.bp, r.si, r.di, r.es, r.cs, r.ss, r.ds, r.ip, r.flags);
    return buf;
}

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
        Generator g(seed);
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
