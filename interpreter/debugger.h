// The debugger of the P-code machine: breakpoints by source line and by
// procedure, stepping by line (into or over calls, out of a procedure) and
// by instruction, names looked up by the language's scope rules through the
// static links, the frames and their cells, watched variables. It drives the
// reference engine one instruction at a time through a watched run, so a
// trace, statistics and a budget of instructions go on working beneath it.
// Commands go in as text and their answers come out as text: the terminal
// front end and the page share this core.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter/interpreter.h"
#include "pcode/listing.h"

namespace interpreter {

// What the code listing NAME.pcl tells about the code it lists. Empty
// (`known()` false) without a listing of this very code: the debugger then
// steps by instruction only.
struct DebugInfo {
    std::vector<int> lines;                 // each instruction's source line
    std::vector<std::string> source;        // the source lines by number
    std::vector<pcode::ListedBlock> blocks;  // each block's names
    bool known() const { return !lines.empty(); }
};
DebugInfo debuginfo(std::string_view listing, const std::vector<pcode::Instruction>& code);

class Debugger {
public:
    // `watch` holds the trace, the statistics and the budget of the whole
    // session; it must outlive the debugger.
    Debugger(const std::vector<pcode::Instruction>& program, DebugInfo info, Io io, Watch& watch);

    // Carries out one command line; the answer, each line ended. An empty
    // line repeats the last command when `repeat` is set, as at a terminal.
    std::string execute(std::string_view line, bool repeat = false);

    // The session's end: a run still going on runs to its end without
    // stopping. Throws the failure that ended the run, if one did.
    void finish();

    bool quit() const { return quitting_; }
    // Asked between instructions whether the user wants the run stopped
    // (Ctrl-C at a terminal); empty: never.
    std::function<bool()> interrupted;
    // The machine as it stands at a stop, and the instructions executed so
    // far since the run began.
    const Machine& machine() const { return machine_; }
    std::uint64_t executed() const { return executed_; }
    // Where the run stands: not started, stopped inside, ended, failed.
    enum class State { ready, stopped, ended, failed };
    State state() const { return state_; }

    // One active procedure, innermost first.
    struct Frame {
        std::int32_t base = 0;
        std::int32_t entry = 0;  // the index of its block's INT
        int block = -1;          // index into the info's blocks, -1 when unknown
        std::int32_t at = 0;     // the instruction it executes next, or the CAL it returns after
    };
    std::vector<Frame> frames() const;
    // The name of the block, as the listing names it, or its entry.
    std::string blockname(int block, std::int32_t entry) const;
    // The instruction the run stands at (the one that failed, after a
    // failure), and an instruction's source line (0 when unknown).
    std::int32_t at() const;
    int line(std::int32_t index) const { return lineof(index); }
    const DebugInfo& info() const { return info_; }
    // The failure's line, after a failure.
    const std::string& failure() const { return failure_; }
    // The breakpoints: their numbers and instructions.
    std::vector<std::pair<int, std::int32_t>> breakpoints() const;

private:
    struct Breakpoint {
        int number;
        std::int32_t index;  // the instruction it stops before
        std::string what;    // how it was given, for info breakpoints
        int hits = 0;
    };
    struct Watchpoint {
        int number;
        std::string name;
        std::int32_t cell;   // the variable's stack cell
        std::int32_t frame;  // the base of the frame that holds it
        std::int32_t value;  // its value when last seen
    };
    // What a lookup of a name found.
    struct Found {
        const pcode::ListedName* name = nullptr;
        std::int32_t frame = 0;  // the base of the frame the name's block runs in
    };
    enum class Mode { run, step, next, finish, stepi };

    std::string resume(Mode mode, long count);
    std::string resumeonce(Mode mode, bool& again);
    bool stepone();
    bool runfree(bool stoppable);
    bool interruptnow();
    std::string ending() const;
    std::string where(bool withproc) const;
    std::string sourceline(int line) const;
    int lineof(std::int32_t index) const;
    std::int32_t entryofframe(std::int32_t base) const;
    int blockofentry(std::int32_t entry) const;
    std::int32_t cell(std::int32_t i) const;
    std::int32_t variables(int block, std::int32_t entry) const;
    std::optional<Found> lookup(std::string_view name) const;
    bool live() const { return state_ == State::ready || state_ == State::stopped; }
    void restart();

    std::string cmdbreak(std::string_view arg);
    std::string cmddelete(std::string_view arg);
    std::string cmdinfo(std::string_view arg);
    std::string cmdprint(std::string_view arg);
    std::string cmdwatch(std::string_view arg);
    std::string cmdbacktrace(std::string_view arg);
    std::string cmdlist(std::string_view arg);
    std::string cmdstack() const;

    Machine machine_;
    std::vector<pcode::Instruction> program_;
    DebugInfo info_;
    Watch& watch_;
    std::uint64_t budget_;      // the session's instructions left (-n)
    std::uint64_t executed_ = 0;
    State state_ = State::ready;
    std::string failure_;       // the failure's line, when the run failed
    std::int32_t failedat_ = 0;  // the instruction that failed
    std::uint64_t steplimit_;   // the budget as given, for its message
    std::vector<int> parent_;   // each block's enclosing block, -1 for none
    std::vector<Breakpoint> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    int numbers_ = 0;           // the last breakpoint or watchpoint number given
    std::string last_;          // the last command, repeated by an empty line
    int listed_ = 0;            // the last line `list` showed, 0 after a stop
    bool quitting_ = false;
};

}  // namespace interpreter
