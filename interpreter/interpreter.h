// The P-code machine that runs a loaded code file: 32-bit cells, a stack of
// 10000 of them, frames linked by static and dynamic links. Three engines run
// the same cycle: `reference`, a plain switch over the instruction record;
// `fast`, which decodes once into threaded, fused operations; and `jit`,
// which translates the code into x86-64 machine code (the fast engine on
// other machines). The last two fall back to one reference step whenever
// anything out of the ordinary happens, so all give the same bytes, the
// same error and the same status. The JIT's proven mode (proven.cpp), for a
// program proved never to look at a cell it has not written, names its
// errors itself and leaves the stack memory unkept.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "pcode/pcode.h"

namespace interpreter {

inline constexpr int stacksize = 10000;               // cells of `stack`
inline constexpr int codesize = pcode::interpcapacity;  // slots of `code`

// Where a run's output goes and its input comes from.
struct Io {
    std::function<void(std::string_view)> write;          // output bytes, in order
    std::function<std::size_t(char*, std::size_t)> read;  // fills up to n bytes; 0 = end
    bool linebuffered = false;  // a console: hand over output at every line end
};

enum class Engine { reference, fast, jit };

// How the translated code keeps the machine.
enum class Mode {
    exact,   // every cell as the reference engine leaves it
    proven,  // the program is proved to read no cell it has not written (pcode::prove): values stay in
             // registers, frames hold only the static links that are followed; what the program
             // writes, its messages and status are the same, its stack memory is not kept
};

// The mode Engine::jit runs `program` in from a fresh machine with no budget:
// proven where the program is proved and translated code exists here.
Mode jitmode(const std::vector<pcode::Instruction>& program);

// How a call of run() ended.
enum class Status {
    running,  // internal: the cycle goes on
    ended,    // control came back to index 0
    stopped,  // the budget of control transfers was used up first
};

// A run-time error's line: "WHAT at instruction AT\n", or with a source line
// above 0 "WHAT at instruction AT, line LINE\n".
std::string errortext(std::string_view what, std::int32_t at, int line = 0);

// A run-time error, whose message is errortext(what, at). The instruction
// travels with it, so that a caller that knows its source line can say so
// without reading the message back.
struct RunError : common::Failure {
    RunError(std::string error, std::int32_t index)
        : common::Failure(errortext(error, index)), what(std::move(error)), at(index) {}
    std::string what;  // the error without its place, "Stack overflow"
    std::int32_t at;   // index of the instruction it names
};

// No budget: a run ends only when its program does.
inline constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

// What a watched run counts, instruction by instruction.
struct Statistics {
    std::uint64_t executed = 0;  // instructions executed to their end
    std::uint64_t calls = 0;     // CAL instructions among them
    std::int32_t deepest = 0;    // most stack cells in use (sptr + 1) after any of them
    std::int32_t frames = 0;     // frames open now: CAL opens one, RET closes one
    std::int32_t mostframes = 0; // most frames open at once
    std::array<std::uint64_t, pcode::opcount> perop{};  // executed, by operation code
};

// The statistics as quarnrun prints them after a run: instructions, calls,
// deepest stack and nesting, then the count of each operation executed.
std::string statisticstext(const Statistics& st);

// The line after them: "Mode: proven\n" or "Mode: exact\n".
std::string modeline(Mode mode);

// Each trace line shows this many cells from the top of the stack: enough
// for both operands of a binary operation and the frame header of a call.
inline constexpr int tracecells = 4;

// A run of the reference engine that reports what it does: a trace line per
// instruction executed, statistics, and a budget of instructions.
struct Watch {
    std::function<void(std::string_view)> trace;  // gets the trace lines; empty: no trace
    std::uint64_t steps = unlimited;               // instructions the run may still execute
    Statistics stats;
    std::string pending;  // trace lines not yet handed on
};

// One trace line: step number, index, the instruction as the code file shows
// it, base, sptr, and the top `tracecells` cells of `stack` (the topmost
// last; cells below cell 0 are left out).
std::string traceline(std::uint64_t step, std::int32_t at, const pcode::Instruction& ins, std::int32_t base,
                      std::int32_t sptr, const std::vector<std::int32_t>& stack);

class Machine {
public:
    // `program` is what the loader gave; slots after it hold zeros.
    Machine(const std::vector<pcode::Instruction>& program, Io io);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs from the current state. A run-time error throws RunError with its
    // one line, after the output written so far has been handed on.
    // `budget` counts control transfers (jumps taken, CAL, RET, PRS), which
    // bound the work of any run, so a fuzzer or a test can stop endless loops.
    Status run(Engine engine = Engine::fast, std::uint64_t budget = unlimited);

    // Runs the reference engine from the current state under `watch`:
    // Status::stopped when its steps ran out before the program ended. The
    // trace and the program's output are handed on in the order they happen.
    Status run(Watch& watch);

    // Runs from the current state with a budget of `steps` instructions, as
    // run(Watch&) with only that budget would, and leaves in `steps` what is
    // left of it: in the translated code of a WebAssembly build, where the
    // browser makes it, else the watched run itself.
    Status runsteps(std::uint64_t& steps);

    // The index of the instruction the next cycle executes.
    std::int32_t next() const;

    // Machine state, as the cycle names it. The fast engine decodes `code`
    // on its first run; change it only before that.
    std::vector<pcode::Instruction> code;  // codesize slots
    std::vector<std::int32_t> stack;       // stacksize cells
    std::int32_t base = 0;                 // first cell of the current frame
    std::int32_t sptr = pcode::initialtop;  // topmost occupied cell
    std::int32_t pc = 0;                   // instruction being executed
    std::int32_t jumpswitch = 1;           // 1: pc already holds the next instruction

    std::uint64_t budget = unlimited;  // control transfers left
    std::uint64_t executed = 0;        // instructions the reference engine executed

    // Engine::jit runs in proven mode only when the program is proved, the
    // run is the machine's first, from its fresh state, with no budget, and
    // this is false; `ran` tells the mode of the last run of Engine::jit.
    bool exact = false;
    Mode ran = Mode::exact;

private:
    Status cycle();       // one fetch-execute cycle of the reference engine
    Status runfast();     // the threaded engine
    Status runjit();      // the translated code, the fast engine where there is none
    Status runproven();   // the proven translation; Status::running where it does not apply
    Status runwasm(std::uint64_t& steps);  // the WebAssembly translation; Status::running where there is none
    Status runwasmproven(std::uint64_t& steps);  // its proven translation; Status::running where it does not apply
    void flush();         // hands buffered output to io.write
    void emit(std::string_view bytes);
    void emitlong(std::string_view bytes);  // emit's path for more than the buffer holds
    void emitpadded(std::string_view bytes);
    void emitbyte(char c);
    void printnumber(std::int32_t v);
    void readnumber(std::int32_t& cell);  // INP's "%d"
    int peekinput();

    Io io;
    std::vector<char> out;    // output not yet handed on: its first `outlen` bytes
    std::size_t outlen = 0;
    std::string in;           // input read ahead
    std::size_t inpos = 0;    // next unread byte of `in`
    bool inputended = false;  // the input has reported its end (sticky)
    Watch* watch = nullptr;   // set during a watched run

    struct Decoded;                    // the fast engine's program, built on first use
    std::unique_ptr<Decoded> decoded;
    struct Jit;                        // the translated code, built on first use
    struct JitDeleter {
        void operator()(Jit* j) const;
    };
    std::unique_ptr<Jit, JitDeleter> jit;
    struct Proven;                     // the proven translation, built on first use
    struct ProvenDeleter {
        void operator()(Proven* p) const;
    };
    std::unique_ptr<Proven, ProvenDeleter> proven;
    struct Wasm;                       // the WebAssembly translation, made on first use
    struct WasmDeleter {
        void operator()(Wasm* w) const;
    };
    std::unique_ptr<Wasm, WasmDeleter> wasm;
    bool started = false;              // a run has begun: the state is no longer the fresh one

public:
    // What the proven WebAssembly translation calls for INP, PRN, PRS and PRL.
    static std::int32_t wasmhelper(Machine* m, std::int32_t kind, std::int32_t value, std::int32_t at) noexcept;
};

}  // namespace interpreter
