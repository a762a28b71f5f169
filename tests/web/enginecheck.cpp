// The WebAssembly translation against the reference engine, under node (the
// WebAssembly build): code files given, then random code for as long as
// asked. Each program runs with no budget (Engine::jit against the
// reference) when it is a file, and with budgets of instructions (runsteps
// against the watched run) always; the output, the error line, the status,
// the stack, base, sptr, the next instruction and the steps left must agree.
//
//   node enginecheck.js SECONDS SEED [FILE.cod [INPUT]]...
//
// A FILE.cod may be followed by its input file (an argument not ending in
// .cod). Prints one line a disagreement and ends with status 1 on any.
//
// Each run is made twice by the translation: keeping every cell (the exact
// translation), and free to take its proven translation where the program
// is proved; that one must agree on the output, the error line, the status
// and the steps left, and on the next instruction where no error ended it.
// Random programs the proof accepts run beside the random code.
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/textfile.h"
#include "tests/interpreter/harness.h"
#include "tests/interpreter/provenprogram.h"

namespace {

using interpreter::Status;
using pcode::Instruction;

struct Seen {
    std::string out, error;
    Status status = Status::running;
    std::vector<std::int32_t> stack;
    std::int32_t base = 0, sptr = 0, next = 0;
    std::uint64_t steps = 0;
    bool proven = false;  // the run took the proven translation
    bool operator==(const Seen&) const = default;
    // What a run in proven mode keeps of the machine.
    bool outwardly(const Seen& o) const {
        return out == o.out && error == o.error && status == o.status && steps == o.steps &&
               (!error.empty() || next == o.next);
    }
};

std::string describe(const Seen& s) {
    std::ostringstream o;
    o << "status " << static_cast<int>(s.status) << ", error '" << s.error << "', " << s.out.size()
      << " output bytes, base " << s.base << ", sptr " << s.sptr << ", next " << s.next << ", steps left "
      << s.steps;
    return o.str();
}

// One run; `steps` unlimited and `watched` false runs Engine::jit or the
// reference engine with no budget at all.
Seen runone(const std::vector<Instruction>& code, const std::string& input, std::uint64_t steps, bool reference,
           bool exact = true) {
    Seen s;
    std::size_t pos = 0;
    interpreter::Machine m(code, interptest::io(s.out, input, pos, 7));
    m.exact = exact;
    interpreter::Watch w;
    try {
        if (steps == interpreter::unlimited) {
            s.status = m.run(reference ? interpreter::Engine::reference : interpreter::Engine::jit);
        } else if (reference) {
            w.steps = steps;
            struct Left {  // what the watch has left, however the run ends
                interpreter::Watch& w;
                std::uint64_t& steps;
                ~Left() { steps = w.steps; }
            } left{w, steps};
            s.status = m.run(w);
        } else {
            s.status = m.runsteps(steps);
        }
    } catch (const common::Failure& f) {
        s.error = f.message;
    }
    s.stack = m.stack;
    s.base = m.base;
    s.sptr = m.sptr;
    s.next = m.next();
    s.steps = steps;
    s.proven = m.ran == interpreter::Mode::proven;
    return s;
}

int disagreements = 0;
long provenruns = 0;

void compare(const std::string& what, const std::vector<Instruction>& code, const std::string& input,
             std::uint64_t steps) {
    const Seen ref = runone(code, input, steps, true);
    Seen got = runone(code, input, steps, false);
    if (got.proven) {
        std::printf("DIFFER %s: the exact translation took the proven one\n", what.c_str());
        ++disagreements;
    }
    if (ref == got) {
        got = runone(code, input, steps, false, false);
        provenruns += got.proven;
        // The generator's programs are small and shallow: where the proof
        // takes one, so must the translation.
        if (!got.proven && what.starts_with("proved") && interpreter::jitmode(code) == interpreter::Mode::proven) {
            std::printf("DIFFER %s: proved, yet not run in proven mode\n", what.c_str());
            ++disagreements;
        }
        if (ref.outwardly(got)) return;
    }
    ++disagreements;
    std::printf("DIFFER %s, steps %s:\n  reference   %s\n  translation %s\n", what.c_str(),
                steps == interpreter::unlimited ? "unlimited" : std::to_string(steps).c_str(),
                describe(ref).c_str(), describe(got).c_str());
    if (ref.out != got.out) std::printf("  the output differs\n");
    if (ref.stack != got.stack) std::printf("  the stack differs\n");
    if (code.size() <= 100)
        for (std::size_t i = 0; i < code.size(); ++i)
            std::printf("  %03zu %s %d %d\n", i, pcode::codemnemo[static_cast<std::size_t>(code[i].op)], code[i].lev,
                        code[i].arg);
}

std::string slurp(const std::string& path) {
    std::optional<std::string> text = common::readfile(path);
    if (!text) {
        std::fprintf(stderr, "enginecheck: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return std::move(*text);
}

// Random code of every shape the machine meets: in-range and wild jumps and
// calls, links beyond the chain, frames near both stack ends, zero divisors,
// strings, reads of numbers and of garbage.
std::vector<Instruction> randomcode(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int length = pick(1, 60);
    std::vector<Instruction> code;
    static const int ops[] = {pcode::LIT, pcode::LIT, pcode::LIT, pcode::ADD, pcode::SUB, pcode::MPY, pcode::DVD,
                              pcode::EQL, pcode::NEQ, pcode::LSS, pcode::GTR, pcode::LEQ, pcode::GEQ, pcode::NEG,
                              pcode::ODD, pcode::LOD, pcode::LOD, pcode::STO, pcode::STO, pcode::INT, pcode::JPU,
                              pcode::JPC, pcode::JPC, pcode::CAL, pcode::CAL, pcode::RET, pcode::RET, pcode::INP,
                              pcode::PRN, pcode::PRS, pcode::PRL, pcode::NUL, pcode::ASC};
    while (static_cast<int>(code.size()) < length) {
        Instruction ins{ops[pick(0, static_cast<int>(std::size(ops)) - 1)], 0, 0};
        switch (ins.op) {
        case pcode::LIT:
            ins.arg = pick(0, 9) == 0 ? (pick(0, 1) ? 2147483647 : -2147483647 - 1) : pick(-3, 12);
            break;
        case pcode::LOD:
        case pcode::STO:
            ins.lev = pick(0, 12) == 0 ? pick(17, 40) : pick(0, 3);
            ins.arg = pick(0, 15) == 0 ? pick(-20000, 20000) : pick(-2, 8);
            break;
        case pcode::CAL:
            ins.lev = pick(0, 12) == 0 ? pick(17, 40) : pick(0, 3);
            [[fallthrough]];
        case pcode::JPU:
        case pcode::JPC:
            ins.arg = pick(0, 15) == 0 ? pick(-5, 6000) : pick(0, length + 2);
            break;
        case pcode::INT:
            ins.arg = pick(0, 12) == 0 ? (pick(0, 1) ? 9990 : -9990) : pick(-3, 6);
            break;
        case pcode::PRS: {
            const int n = pick(0, 3);
            ins.arg = n;
            code.push_back(ins);
            for (int i = 0; i < n; ++i) code.push_back({pcode::ASC, 0, pick(32, 126)});
            continue;
        }
        case pcode::ASC:
            ins.arg = pick(32, 126);
            break;
        default:
            ins.lev = pick(0, 20) == 0 ? pick(1, 3) : 0;
            break;
        }
        code.push_back(ins);
    }
    return code;
}

std::string randominput(std::mt19937& rng) {
    static const char chars[] = "0123456789 \n-+x";
    std::string s;
    const int n = std::uniform_int_distribution<int>(0, 30)(rng);
    for (int i = 0; i < n; ++i) s += chars[std::uniform_int_distribution<int>(0, sizeof chars - 2)(rng)];
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "Usage: enginecheck SECONDS SEED [FILE.cod [INPUT]]...\n");
        return 1;
    }
    const double seconds = std::atof(argv[1]);
    std::mt19937 rng(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    int files = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string path = argv[i];
        std::string input;
        if (i + 1 < argc && !std::string(argv[i + 1]).ends_with(".cod")) input = slurp(argv[++i]);
        const std::vector<Instruction> code = interptest::load(slurp(path));
        compare(path, code, input, interpreter::unlimited);
        // Budgets that stop it early, late, and not at all.
        const Seen whole = runone(code, input, std::uint64_t{1} << 40, true);
        const std::uint64_t used = (std::uint64_t{1} << 40) - whole.steps;
        for (const std::uint64_t steps : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, used / 3, used / 2,
                                          used - 1, used, used + 1, std::uint64_t{1} << 40})
            compare(path, code, input, steps);
        ++files;
    }
    // Frames that stop fitting on every kind of instruction that checks for room.
    for (std::int32_t vars = 0; vars <= 5; ++vars)
        for (std::int32_t deep = 1; deep <= 4; ++deep)
            for (const bool last : {true, false})
                for (const std::uint64_t steps : {std::uint64_t{1} << 40, std::uint64_t{54321}})
                    compare("endless recursion " + std::to_string(vars) + " " + std::to_string(deep),
                            interptest::endlessrecursion(vars, deep, last), "", steps);
    long rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        const std::vector<Instruction> code = randomcode(rng);
        const std::string input = randominput(rng);
        const std::uint64_t steps = std::uniform_int_distribution<std::uint64_t>(0, 3000)(rng);
        compare("random code " + std::to_string(rounds), code, input, steps);
        // A program the proof accepts, with budgets that stop it anywhere.
        const std::vector<Instruction> proved = interptest::ProvenProgram(static_cast<std::uint32_t>(rng())).make();
        compare("proved program " + std::to_string(rounds), proved, "", steps);
        compare("proved program " + std::to_string(rounds), proved, "", std::uint64_t{1} << 20);
        ++rounds;
        if (disagreements > 20) break;
    }
    std::printf("%d code files, %ld random codes and proved programs, %ld runs in proven mode, %d disagreements\n",
                files, rounds, provenruns, disagreements);
    return disagreements ? 1 : 0;
}
