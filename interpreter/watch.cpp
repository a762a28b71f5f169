// The watched run: the reference engine one cycle at a time, with a budget
// of instructions, statistics and a trace line after each instruction. It
// stands outside the cycle itself, so the engines pay nothing for it.
#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "interpreter/interpreter.h"
#include "interpreter/internal.h"

namespace interpreter {

namespace {

// Trace lines gather up to this much before they are handed on.
constexpr std::size_t tracechunk = 1 << 15;

}  // namespace

std::string traceline(std::uint64_t step, std::int32_t at, const pcode::Instruction& ins, std::int32_t base,
                      std::int32_t sptr, const std::vector<std::int32_t>& stack) {
    std::string line = std::to_string(step);
    if (line.size() < 6) line.insert(0, 6 - line.size(), ' ');
    line += "  ";
    std::string text = pcode::formatline(at, ins);
    text.pop_back();  // its line end
    line += text;
    line += common::format("  base %5d  sptr %5d  stack", static_cast<int>(base), static_cast<int>(sptr));
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t{sptr} - tracecells + 1);
    for (std::int64_t i = first; i <= sptr && i < static_cast<std::int64_t>(stack.size()); ++i) {
        line += common::format(" %6d", static_cast<int>(stack[static_cast<std::size_t>(i)]));
    }
    line += '\n';
    return line;
}

std::string statisticstext(const Statistics& st) {
    std::string text = "Instructions executed: " + std::to_string(st.executed) + "\n";
    text += "Calls: " + std::to_string(st.calls) + "\n";
    text += "Deepest stack: " + std::to_string(st.deepest) + (st.deepest == 1 ? " cell\n" : " cells\n");
    text += "Deepest nesting: " + std::to_string(st.mostframes) + (st.mostframes == 1 ? " frame\n" : " frames\n");
    text += "Per operation:\n";
    for (int op = 0; op < pcode::opcount; ++op) {
        const std::uint64_t n = st.perop[static_cast<std::size_t>(op)];
        if (n == 0) continue;
        text += common::format("  %s %12llu\n", pcode::codemnemo[static_cast<std::size_t>(op)],
                               static_cast<unsigned long long>(n));
    }
    return text;
}

std::string modeline(Mode mode) { return mode == Mode::proven ? "Mode: proven\n" : "Mode: exact\n"; }

std::int32_t Machine::next() const { return jumpswitch ? pc : wrapadd(pc, 1); }

Status Machine::run(Watch& w) {
    budget = unlimited;
    started = true;
    watch = &w;
    // However the run ends, the machine forgets the watch, whose trace lines
    // have been handed on by the last flush.
    struct Forget {
        Watch*& watch;
        ~Forget() { watch = nullptr; }
    } forget{watch};
    Status s = Status::running;
    try {
        while (s == Status::running) {
            if (w.steps == 0) {
                s = Status::stopped;
                break;
            }
            --w.steps;
            const std::int32_t at = next();
            const pcode::Instruction ins = inside(at, codesize) ? code[static_cast<std::size_t>(at)] : pcode::Instruction{};
            s = cycle();

            Statistics& st = w.stats;
            ++st.executed;
            ++st.perop[static_cast<std::size_t>(ins.op)];  // cycle() refused any op outside the table
            if (ins.op == pcode::CAL) {
                ++st.calls;
                st.mostframes = std::max(st.mostframes, ++st.frames);
            } else if (ins.op == pcode::RET) {
                --st.frames;
            }
            st.deepest = std::max(st.deepest, sptr + 1);

            if (w.trace) {
                if (outlen != 0) flush();  // this instruction's output, before its trace line
                w.pending += traceline(st.executed, at, ins, base, sptr, stack);
                if (w.pending.size() >= tracechunk) flush();
            }
        }
    } catch (...) {
        flush();
        throw;
    }
    flush();
    return s;
}

}  // namespace interpreter
