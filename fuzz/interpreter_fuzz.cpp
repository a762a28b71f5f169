// Fuzzes the loader and the three engines in-process: the bytes before the
// first NUL are a code file, the rest is standard input. Each run has a budget
// of control transfers, so endless programs end; the engines must agree on
// output, error line, status and final state, or the fuzzer stops. A watched
// run (trace, statistics, a budget of instructions) that ends must agree with
// them too, and its trace must have a line per instruction. A run that ended
// within the budget runs once more on the JIT without one, where it may take
// its proven mode, and must write, fail and end alike. The input also
// goes through the code listing's readers, as if it were NAME.pcl, and the
// debugger runs a session over it, its commands picked by the input's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/failure.h"
#include "interpreter/debugger.h"
#include "interpreter/interpreter.h"
#include "pcode/listing.h"

namespace {

struct Outcome {
    std::string out, error;
    interpreter::Status status = interpreter::Status::running;
    std::vector<std::int32_t> stack;
    std::int32_t sptr = 0, base = 0, pc = 0;
    interpreter::Mode mode = interpreter::Mode::exact;
    bool operator==(const Outcome&) const = default;
    // What proven mode keeps: everything but the stack memory.
    bool seenalike(const Outcome& o) const { return out == o.out && error == o.error && status == o.status; }
};

// The program's input from `input`, its output into `o`, as the runs share.
interpreter::Io makeio(Outcome& o, const std::string& input, std::size_t& pos) {
    interpreter::Io io;
    io.write = [&o](std::string_view s) {
        if (o.out.size() < (1u << 20)) o.out.append(s);
    };
    io.read = [&input, &pos](char* buf, std::size_t n) {
        const std::size_t got = std::min(n, input.size() - pos);
        input.copy(buf, got, pos);
        pos += got;
        return got;
    };
    return io;
}

void keepstate(Outcome& o, const interpreter::Machine& m) {
    o.stack = m.stack;
    o.sptr = m.sptr;
    o.base = m.base;
    o.pc = m.pc;
    o.mode = m.ran;
}

Outcome run(const std::vector<pcode::Instruction>& code, const std::string& input, interpreter::Engine e,
            std::uint64_t budget = 5000) {
    Outcome o;
    std::size_t pos = 0;
    interpreter::Machine m(code, makeio(o, input, pos));
    try {
        o.status = m.run(e, budget);
    } catch (const common::Failure& f) {
        o.error = f.message;
    }
    keepstate(o, m);
    return o;
}

// A watched run of at most 20000 instructions, with a trace that is counted.
Outcome watched(const std::vector<pcode::Instruction>& code, const std::string& input) {
    Outcome o;
    std::size_t pos = 0;
    interpreter::Machine m(code, makeio(o, input, pos));
    interpreter::Watch w;
    w.steps = 20000;
    std::uint64_t lines = 0;
    w.trace = [&](std::string_view s) {
        for (char c : s) lines += c == '\n';
    };
    try {
        o.status = m.run(w);
    } catch (const common::Failure& f) {
        o.error = f.message;
    }
    if (lines != w.stats.executed) std::abort();
    keepstate(o, m);
    return o;
}

// A debugging session of at most 20000 instructions: it must end, whatever
// the listing and the code hold.
void debugsession(const std::vector<pcode::Instruction>& code, const std::string& input) {
    static const char* const commands[] = {
        "step",    "next",     "stepi 3", "finish", "continue", "run",        "bt",     "bt -full",
        "stack",   "list",     "list 2",  "l",      "info locals", "info b", "break 2", "break main",
        "break *3", "delete",  "watch x", "p x",    "s 2",      "n 5",        "",       "help",
    };
    Outcome o;
    std::size_t pos = 0;
    interpreter::Watch w;
    w.steps = 20000;
    interpreter::DebugInfo info = interpreter::debuginfo(input, code);
    std::vector<std::string> names;
    for (const auto& b : info.blocks) {
        names.push_back(b.owner);
        for (const auto& n : b.names) names.push_back(n.name);
    }
    interpreter::Debugger d(code, std::move(info), makeio(o, input, pos), w);
    for (std::size_t i = 0; i < input.size() && i < 32 && !d.quit(); ++i) {
        const unsigned char c = static_cast<unsigned char>(input[i]);
        const std::size_t n = sizeof commands / sizeof commands[0];
        if (c % 4 == 0 && !names.empty()) {
            d.execute((c & 8 ? "watch " : c & 16 ? "break " : "print ") + names[c % names.size()]);
        } else {
            d.execute(commands[c % n], true);
        }
    }
    try {
        d.finish();
    } catch (const common::Failure&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\0');
    const std::string text = all.substr(0, cut);
    const std::string input = cut == std::string::npos ? "" : all.substr(cut + 1);
    std::vector<pcode::Instruction> code;
    try {
        code = pcode::readcode(text, pcode::interpcapacity).code;
    } catch (const common::Failure&) {
        return 0;
    }
    const Outcome ref = run(code, input, interpreter::Engine::reference);
    if (!(ref == run(code, input, interpreter::Engine::fast))) std::abort();
    if (!(ref == run(code, input, interpreter::Engine::jit))) std::abort();
    if (ref.status != interpreter::Status::stopped) {
        const Outcome whole = run(code, input, interpreter::Engine::jit, interpreter::unlimited);
        if (whole.mode == interpreter::Mode::exact ? !(ref == whole) : !ref.seenalike(whole)) std::abort();
    }
    const Outcome w = watched(code, input);
    if (ref.status != interpreter::Status::stopped && w.status != interpreter::Status::stopped && !(ref == w))
        std::abort();
    const std::vector<int> lines = pcode::listinglines(input, code);
    if (!lines.empty() && lines.size() != code.size()) std::abort();
    debugsession(code, input);
    return 0;
}
