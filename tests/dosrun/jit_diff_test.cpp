// The translating engine against the interpreter core: the same code from
// the same registers and memory, with the same budget, must end at the same
// stop with the same registers (every flag), the same memory and the same
// budget left. Random sequences run in a loop (so translations are chained
// and entered again), with their code apart from the data or inside it (so
// random stores land in translated code), under full and cut budgets, with
// everything translated at once or, as the runner does, what runs again; hand
// cases cover code written while it runs, jumps into the middle of an
// instruction, faults and the end of the address space.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <random>

#include "tests/dosrun/fixture.h"
#include "tests/dosrun/generator.h"

namespace {

using dosrun::Registers;
using dosrun::Stop;

constexpr std::uint16_t codeseg = 0x8000, dataseg = 0x1000, extraseg = 0x1800, stackseg = 0x2000;
constexpr std::uint32_t datalo = 0x10000, datahi = 0x30000;

using dosruntest::show;

const char* name(Stop s) {
    switch (s) {
    case Stop::budget: return "budget";
    case Stop::interrupt: return "interrupt";
    case Stop::invalid: return "invalid";
    case Stop::halt: return "halt";
    default: return "port";
    }
}

struct Translation : ::testing::Test {
    std::unique_ptr<dosrun::Machine> jit, core;
    std::mt19937 rng{4711};
    bool eager = true;  // translate everything, even what runs once

    // Both machines with `code` at cs:0 over random data and registers.
    void start(const std::vector<std::uint8_t>& code, std::uint16_t cs, std::uint16_t ip = 0) {
        jit = dosrun::makejit(eager);
        core = dosrun::makecpu();
        std::vector<std::uint8_t> data(datahi - datalo);
        for (auto& b : data) b = std::uint8_t(rng());
        Registers r;
        for (auto* p : {&r.ax, &r.bx, &r.cx, &r.dx, &r.bp, &r.si, &r.di}) *p = std::uint16_t(rng());
        r.sp = std::uint16_t(0x1000 + (rng() % 0xE000)) & 0xFFFE;
        r.es = extraseg; r.cs = cs; r.ss = stackseg; r.ds = dataseg;
        r.ip = ip;
        r.flags = std::uint16_t(0xF002 | (rng() & 0x0ED5));
        for (auto* m : {jit.get(), core.get()}) {
            m->write(datalo, data.data(), data.size());
            m->write((std::uint32_t(cs) << 4) + ip, code.data(), code.size());
            m->setregisters(r);
        }
    }

    // Runs both from their present state, stop after stop (continuing
    // after interrupts), comparing at each; returns the instructions run.
    std::uint64_t compare(const std::string& what, std::uint64_t budget) {
        std::uint64_t total = 0;
        std::vector<std::uint8_t> mj(dosrun::memorysize), mc(dosrun::memorysize);
        for (int stops = 0; stops < 40; ++stops) {
            std::uint64_t bj = budget, bc = budget;
            const Stop sj = jit->run(bj), sc = core->run(bc);
            total += budget - bc;
            EXPECT_EQ(name(sj), std::string(name(sc))) << what;
            EXPECT_EQ(bj, bc) << what << ": budget left";
            EXPECT_EQ(show(jit->registers()), show(core->registers())) << what << ": translated above, core below";
            if (sj == Stop::interrupt) {
                EXPECT_EQ(jit->lastinterrupt(), core->lastinterrupt()) << what;
            }
            jit->read(0, mj.data(), mj.size());
            core->read(0, mc.data(), mc.size());
            if (mj != mc) {
                std::size_t at = 0;
                while (mj[at] == mc[at]) ++at;
                ADD_FAILURE() << what << ": memory differs first at " << std::hex << at;
            }
            if (::testing::Test::HasFailure() || sc != Stop::interrupt || bc == 0) break;
            budget = bc;
        }
        return total;
    }
};

// A generated sequence run `rounds` times over, its HLT at the very end.
std::string looped(const std::string& sequence, int rounds) {
    std::string body = sequence.substr(0, sequence.rfind("hlt"));
    return "mov word [cs:counter], " + std::to_string(rounds) + "\ntop:\n" + body +
           "dec word [cs:counter]\njz done\njmp top\ndone: hlt\ncounter: dw 0\n";
}

TEST_F(Translation, RandomSequencesAgree) {
    std::uint64_t executed = 0;
    for (std::uint32_t seed = 1; seed <= 300 && !HasFailure(); ++seed) {
        // Every third sequence lives inside the data segment, where its own
        // random stores change it as it runs.
        const bool inside = seed % 3 == 0;
        const std::uint16_t cs = inside ? dataseg : codeseg;
        dosruntest::Generator h(seed, cs);
        const std::string source = looped(h.sequence(120), 3);
        const auto code = dosruntest::assemble(source);
        // Half of them as the runner runs them, translating what runs again.
        eager = seed % 2 == 1;
        const std::string what = "seed " + std::to_string(seed) + (inside ? " (code among the data)" : "") +
                                 (eager ? "" : " (translated from its second run)");
        start(code, cs);
        const std::uint64_t n = compare(what, 100'000);
        executed += n;
        // Again with a budget that runs out somewhere inside.
        start(code, cs);
        compare(what + ", budget cut", 1 + rng() % (n + 1));
        if (HasFailure()) ADD_FAILURE() << "in the sequence\n" << source;
    }
    eager = true;
    std::printf("%llu instructions compared\n", static_cast<unsigned long long>(executed));
    EXPECT_GT(executed, 100'000u);
}

TEST_F(Translation, HandPickedCasesAgree) {
    struct Case {
        const char* name;
        const char* source;
        std::uint64_t budget;
    };
    const Case cases[] = {
        {"an immediate patched in a loop already translated",
         "mov cx, 10\nmov bx, 0\nl1: add bx, 1\ninc byte [cs:l1+2]\nloop l1\nhlt", 10'000},
        {"a store into the next instruction of the same block",
         "mov byte [cs:t+1], 5\nt: mov ax, 1\nmov byte [cs:t+1], 7\njmp t2\nt2: jmp t", 200},
        {"a jump into the middle of an instruction",
         "mov cx, 6\nl1: mov ax, 0x9043\ndec cx\njz done\ntest cx, 1\njz l1\njmp l1+1\ndone: hlt", 10'000},
        {"code copied over translated code by a string instruction",
         "mov ax, cs\nmov es, ax\nmov ds, ax\ncld\nmov dx, 2\nagain: call f\nmov si, g\nmov di, f\nmov cx, 4\nrep movsb\n"
         "dec dx\njnz again\nhlt\nf: mov bx, 1\nret\ng: mov bx, 2\nret",
         10'000},
        {"a store turns an instruction that sets the flags into a jump that reads them",
         "or ax, 1\njmp b\nb: xor cx, cx\npush ax\nmov byte [cs:t], 0x74\nt: add al, 2\nmov bl, 1\nhlt", 100},
        {"an endless loop meets the budget", "l: inc ax\njmp l", 12'345},
        {"an endless call and return meets the budget", "l: call f\njmp l\nf: ret", 999},
        {"divide error", "mov ax, 5\nmov bl, 0\ndiv bl\nhlt", 100},
        {"quotient too big", "mov dx, 0x8000\nmov ax, 0\nmov bx, 0xFFFF\nidiv bx\nhlt", 100},
        {"an interrupt, then on", "mov ax, 1\nint 0x21\ninc ax\nint 0x20\nhlt", 100},
        {"an invalid opcode after a block", "mov ax, 1\nadd ax, ax\ndb 0x0F, 0x0B", 100},
        {"port output", "mov al, 1\nout 0x20, al\nhlt", 100},
        {"flags across blocks: ADC chain and jumps on compound conditions",
         "mov ax, 0xFFFF\nadd ax, 1\njmp a\na: adc bx, 0\njle b\nb: inc cx\njbe c\nc: dec dx\nja d\nd: sbb si, 5\nhlt", 100},
        {"the flags a successor sets before reading, after that successor was patched to read them",
         "mov cx, 3\nmov bx, 2\nmov si, t\nl: mov ax, 1\ncmp ax, bx\njmp a\na: mov dx, 1\nt: add al, 2\ncmp cx, 2\n"
         "jne skip\nmov byte [cs:si], 0x14\nskip: dec cx\njnz l\nhlt",
         100},
        {"a word at offset FFFFh wraps in its segment",
         "mov bx, 0xFFFF\nmov word [bx], 0x1234\nmov ax, [bx]\nmov sp, 1\npush ax\npop cx\nhlt", 100},
        {"a block entered with SP odd, at 1 (the push wraps) and at 3",
         "mov sp, 1\njmp a\na: push ax\npop cx\nmov sp, 3\njmp b\nb: push bx\ncall c\npop dx\nhlt\nc: ret", 100},
        {"a block entered with SP at 0 pushes at FFFEh",
         "mov sp, 0\njmp a\na: push ax\npush cs\npop dx\npop cx\nhlt", 100},
        {"SP made odd inside a block that checked it even",
         "jmp a\na: push ax\ninc sp\npush bx\npop cx\nmov sp, 0xFFFF\npop ax\nhlt", 100},
        {"SP moved by ALU and MOV inside a block that checked it even",
         "jmp a\na: push ax\nmov bp, sp\nadd sp, 1\npush bx\npop cx\nmov bx, 0xFFFF\nmov sp, bx\npop ax\nhlt", 100},
        {"a word stored through a register known even, its second byte the first of translated code",
         "mov ax, cs\nmov ss, ax\nmov sp, 0x400\nmov cx, 2\nl: call t\njmp a\na: push ax\nmov bp, sp\n"
         "mov word [bp + t - 1 - 0x3FE], 0x4190\npop ax\ndec cx\njnz l\nhlt\nalign 2\nnop\nt: inc dx\nret",
         100},
        {"a word at FFFFh through registers known even, plus an odd displacement",
         "mov sp, 0\njmp a\na: push ax\nmov bp, sp\nmov word [bp + 1], 0x1234\nmov si, 1\nmov ax, [bp + si]\n"
         "mov bx, sp\nmov cx, [bx + 1]\nmov di, bx\nmov dx, [bp + di + 2]\nhlt",
         100},
        {"a register copied from SP, then made odd, at FFFFh",
         "mov sp, 0\njmp a\na: push ax\nmov bp, sp\ninc bp\nmov ax, [bp]\nhlt",
         100},
        {"far calls and returns",
         "call 0x8000:f\nmov ax, 1\nhlt\nf: push cs\npop ds\nretf", 100},
        {"multiply, divide and their flags",
         "mov ax, 300\nmov bx, 300\nmul bx\nimul ax, bx, -7\nmov cx, 7\ncwd\nidiv cx\nmov al, 200\nmov bl, 3\nmul bl\ndiv bl\nhlt",
         100},
    };
    for (const Case& c : cases) {
        start(dosruntest::assemble(c.source), codeseg);
        compare(c.name, c.budget);
    }
}

// Blocks whose exits leave the flags in the host's flags, because the
// code they lead to sets them again first, stopped by every budget: a stop
// between the exit and that instruction must find the flags in the context.
TEST_F(Translation, FlagsLeftToSuccessorsMeetEveryBudget) {
    const auto code = dosruntest::assemble(
        "mov cx, 4\nl: cmp ax, bx\njmp a\na: mov dx, 1\nlea di, [bx+si]\nadd si, 3\njle b\nb: sub ax, 7\n"
        "jc c\nmov bx, 5\nc: xor bx, ax\njmp 0x8000:d\nd: mov dx, cx\nor dx, 1\ndec cx\njnz l\nhlt");
    for (std::uint64_t budget = 1; budget <= 60 && !HasFailure(); ++budget) {
        start(code, codeseg);
        compare("budget " + std::to_string(budget), budget);
    }
}

// Code at the very top of memory, run until IP wraps around in its segment.
TEST_F(Translation, CodeAtTheEndOfMemoryWrapsInItsSegment) {
    std::vector<std::uint8_t> nops(16, 0x90);
    start(nops, 0xFFFF, 0xFFF0);
    std::vector<std::uint8_t> inc(0x100, 0x40);  // INC AX over FFFF:0000 onwards
    for (auto* m : {jit.get(), core.get()}) m->write(0xFFFF0, inc.data(), 16);
    compare("top of memory", 5000);
}

// Code the core runs (an XCHG with BH, a far jump through memory) and code
// it translates between them, entered under two segments in turn a million
// times over: the engine's memory stays as it was, instead of growing with
// every entry (and the code is soon left to the core rather than translated
// on every entry).
TEST_F(Translation, CodeEnteredUnderTwoSegmentsInTurnTakesNoMoreMemory) {
    const auto code = dosruntest::assemble(
        "mov word [0x0104], l\nmov [0x0106], cs\nmov ax, cs\ndec ax\nmov word [0x0401], l+16\nmov [0x0403], ax\n"
        "mov bx, 0x0104\nl: xchg bl, bh\ninc ax\njmp far [bx]");
    start(code, codeseg);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    compare("two segments in turn", 2'000'000);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50'000) << "kilobytes more at the most";
}

// Code written through the machine (as DOS reads into memory) replaces
// what was translated before.
TEST_F(Translation, WritesThroughTheMachineReplaceTranslations) {
    const auto first = dosruntest::assemble("mov ax, 1\nint 0x21\njmp 0");
    const auto second = dosruntest::assemble("mov ax, 2\nint 0x21\njmp 0");
    start(first, codeseg);
    compare("first", 100);
    for (auto* m : {jit.get(), core.get()}) {
        m->write(std::uint32_t(codeseg) << 4, second.data(), second.size());
        Registers r = m->registers();
        r.ip = 0;
        m->setregisters(r);
    }
    compare("second", 100);
    EXPECT_EQ(jit->registers().ax, 2);
}

}  // namespace
