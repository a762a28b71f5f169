/*
 * Steers a P-code machine by text commands: execute turns one line into a command and returns the
 * answer as text for the caller to show. Commands that move the program go through resume and
 * resumeonce, which either let the machine run in long stretches (runfree) or step single
 * instructions (stepone) and look at watchpoints and breakpoints after each. The run's state
 * decides what a command may do: ready, stopped, then ended or failed, from which restart leads
 * back. Names and lines come from the listing, values from the frames on the machine's stack. Both
 * ways of running draw on one step budget.
 */
#include "interpreter/debugger.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.h"
#include "interpreter/internal.h"
#include "scanner/scanner.h"

namespace interpreter {

using pcode::Instruction;

namespace {

// The values of a ListedName's kind. They also decide how its value is read: a constant's is the
// number itself, a variable's is its offset from the frame's base, a procedure's is its entry
// index.
constexpr int kindconst = 1, kindvar = 2, kindproc = 3;
// Instructions between two questions whether the user wants the run stopped.
constexpr std::uint64_t pollevery = 1 << 15;
// The main block's frame: the CAL at index 0 builds it right above the
// outermost cells.
constexpr std::int32_t mainframe = pcode::initialtop + 1;

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The whole text must be a number from 0 up: empty text, "12x", "-3", "+3" and a number too large
// for a long all give nothing. cmdbreak relies on this to tell a line number from a procedure's
// name.
std::optional<long> count(std::string_view text) {
    long n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

// A name as the program knows it: identifiers are significant to their
// first characters only.
std::string significant(std::string_view name) {
    // Names are cut to the same length here before they are compared with the listing's, so a
    // longer spelling still finds its identifier.
    return std::string(name.substr(0, std::min(name.size(), scanner::maxident)));
}

// The commands, by their full names, and the short forms a gdb user types;
// any other unambiguous beginning of a name works as well.
enum class Command { breakpoint, run, cont, step, next, finish, stepi, print, backtrace, watch, list, stack, info, del, help, quit };
struct CommandName {
    Command command;
    std::string_view name;
    std::array<std::string_view, 3> aliases;
};
// Aliases settle beginnings that would otherwise be ambiguous: "s" also begins stepi and stack,
// yet means step. The empty entries only fill up the array; execute never looks up an empty word,
// as it deals with blank lines first.
constexpr std::array<CommandName, 16> commandnames = {{
    {Command::breakpoint, "break", {"b", "br", ""}},
    {Command::run, "run", {"r", "", ""}},
    {Command::cont, "continue", {"c", "cont", ""}},
    {Command::step, "step", {"s", "", ""}},
    {Command::next, "next", {"n", "", ""}},
    {Command::finish, "finish", {"fin", "", ""}},
    {Command::stepi, "stepi", {"si", "", ""}},
    {Command::print, "print", {"p", "inspect", ""}},
    {Command::backtrace, "backtrace", {"bt", "where", ""}},
    {Command::watch, "watch", {"wa", "", ""}},
    {Command::list, "list", {"l", "", ""}},
    {Command::stack, "stack", {"", "", ""}},
    {Command::info, "info", {"i", "", ""}},
    {Command::del, "delete", {"d", "", ""}},
    {Command::help, "help", {"h", "", ""}},
    {Command::quit, "quit", {"q", "", ""}},
}};

constexpr const char* helptext =
    "Commands (a command may be shortened while it stays unambiguous):\n"
    "  break LINE | PROC | *INDEX   (b) stop before a source line, a procedure's entry, an instruction\n"
    "  info breakpoints   (i b)     the breakpoints and watchpoints; delete N (d) removes one, delete all\n"
    "  run                (r)       run from the start until a breakpoint, the end or an error\n"
    "  continue           (c)       go on until a breakpoint, the end or an error\n"
    "  step [N]           (s)       one source line, into calls\n"
    "  next [N]           (n)       one source line, over calls\n"
    "  finish             (fin)     out of the current procedure\n"
    "  stepi [N]          (si)      one P-code instruction, shown as the trace shows it\n"
    "  print NAME         (p)       the variable or constant of that name visible here\n"
    "  backtrace [-full]  (bt)      the active procedures and their variables; -full: their cells\n"
    "  watch NAME                   stop when that variable's value changes\n"
    "  list [LINE]        (l)       the source lines around the current one or LINE\n"
    "  info locals                  the current procedure's variables\n"
    "  stack                        the expression cells above the current frame\n"
    "  help (h), quit (q)\n"
    "An empty line at the terminal repeats the last command.\n";

}  // namespace

// When no line numbers can be had for this code, the source and the names stay empty too, so the
// debugger never uses names without lines.
DebugInfo debuginfo(std::string_view listing, const std::vector<Instruction>& code) {
    DebugInfo info;
    info.lines = pcode::listinglines(listing, code);
    if (info.lines.empty()) return info;
    info.source = pcode::listedsource(listing);
    info.blocks = pcode::listednames(listing);
    return info;
}

// The step limit is stored twice: budget_ counts down as instructions run, steplimit_ keeps the
// first figure for the message when nothing is left.
Debugger::Debugger(const std::vector<Instruction>& program, DebugInfo info, Io io, Watch& watch)
    : machine_(program, std::move(io)), program_(program), info_(std::move(info)), watch_(watch),
      budget_(watch.steps), steplimit_(watch.steps) {
    // Each block's enclosing block: the one that declares its owner.
    parent_.assign(info_.blocks.size(), -1);
    // A block's parent is the block whose names include a procedure with this block's entry. A
    // block that nobody declares, such as the main one, keeps -1, which ends lookup's way outward.
    for (std::size_t b = 0; b < info_.blocks.size(); ++b)
        for (std::size_t p = 0; p < info_.blocks.size(); ++p)
            for (const pcode::ListedName& n : info_.blocks[p].names)
                if (n.kind == kindproc && n.value == info_.blocks[b].entry && p != b) parent_[b] = static_cast<int>(p);
}

// ---------------------------------------------------------------- the machine

std::int32_t Debugger::cell(std::int32_t i) const {
    // An index outside the stack reads as 0, so callers may follow links that a failing program
    // has spoilt without checking each one first.
    return inside(i, stacksize) ? machine_.stack[static_cast<std::size_t>(i)] : 0;
}

// Gives 0 for an index without a line; callers test for line > 0 before they speak of lines.
int Debugger::lineof(std::int32_t index) const {
    return inside(index, static_cast<std::int32_t>(info_.lines.size())) ? info_.lines[static_cast<std::size_t>(index)] : 0;
}

std::string Debugger::sourceline(int line) const {
    // The source is indexed by line number, so element 0 is no line and the last line is size() -
    // 1.
    if (line < 1 || static_cast<std::size_t>(line) >= info_.source.size()) return {};
    return info_.source[static_cast<std::size_t>(line)];
}

// The entry of the procedure running in the frame at `base`: the CAL that
// made the frame, whose index is its return address, names it.
std::int32_t Debugger::entryofframe(std::int32_t base) const {
    // The main block's frame works the same way: its return address is 0, the index of the CAL
    // that made it. A return address outside the code, or one that names no CAL, gives -1, which
    // blockname shows as an unknown procedure.
    const std::int32_t call = cell(base + pcode::returnlink);
    if (!inside(call, codesize)) return -1;
    const Instruction& ins = machine_.code[static_cast<std::size_t>(call)];
    return ins.op == pcode::CAL ? ins.arg : -1;
}

int Debugger::blockofentry(std::int32_t entry) const {
    for (std::size_t b = 0; b < info_.blocks.size(); ++b)
        if (info_.blocks[b].entry == entry) return static_cast<int>(b);
    return -1;
}

std::string Debugger::blockname(int block, std::int32_t entry) const {
    // Without a listed block the entry index has to serve as a name, for instance "the procedure
    // at 012".
    if (block >= 0) return info_.blocks[static_cast<std::size_t>(block)].owner;
    return entry >= 0 ? common::format("the procedure at %03d", static_cast<int>(entry)) : "an unknown procedure";
}

// A block's variable cells, as its INT reserves them.
std::int32_t Debugger::variables(int block, std::int32_t entry) const {
    // The INT's argument counts variables alone; callers add the link cells themselves. A negative
    // argument counts as none. If the entry holds no INT, the variables named in the listing are
    // counted instead.
    if (inside(entry, codesize) && machine_.code[static_cast<std::size_t>(entry)].op == pcode::INT)
        return std::max(0, machine_.code[static_cast<std::size_t>(entry)].arg);
    std::int32_t n = 0;
    if (block >= 0)
        for (const pcode::ListedName& name : info_.blocks[static_cast<std::size_t>(block)].names) n += name.kind == kindvar;
    return n;
}

// Innermost frame first, so f[0] is the current one for every caller. A program that is ready or
// has ended has no frames, while a failed one still has them, which lets its variables be looked
// at after the error.
std::vector<Debugger::Frame> Debugger::frames() const {
    std::vector<Frame> out;
    if (state_ != State::stopped && state_ != State::failed) return out;
    std::int32_t at = this->at();
    std::int32_t base = machine_.base;
    // The dynamic links lead down to the main block's frame, whose link is
    // the outermost cell 0; a broken chain ends the walk.
    while (base > 0 && base <= stacksize - pcode::linkcells && out.size() < static_cast<std::size_t>(stacksize)) {
        const std::int32_t entry = entryofframe(base);
        out.push_back({base, entry, blockofentry(entry), at});
        // An outer frame stands at the CAL it is waiting in, which is the return address kept by
        // the frame above it.
        at = cell(base + pcode::returnlink);
        const std::int32_t down = cell(base + pcode::dynamiclink);
        // Each link must lead strictly downward; one that points to itself or upward would make
        // the walk go round in circles.
        if (down >= base) break;
        base = down;
    }
    return out;
}

// Breakpoints with their hit counts and what is left of the step budget carry over into the new
// run.
void Debugger::restart() {
    std::fill(machine_.stack.begin(), machine_.stack.end(), 0);
    machine_.base = 0;
    machine_.sptr = pcode::initialtop;
    machine_.pc = 0;
    machine_.jumpswitch = 1;
    executed_ = 0;
    state_ = State::ready;
    failure_.clear();
    // Only the main block's variables are there again; they start at 0.
    std::erase_if(watchpoints_, [](const Watchpoint& w) { return w.frame != mainframe; });
    // The stack has just been cleared, so the remembered values must be cleared with it, or the
    // first instruction would report a change that the program never made.
    for (Watchpoint& w : watchpoints_) w.value = 0;
}

// One instruction; false when the run cannot go on: it ended, failed or
// used up its budget.
bool Debugger::stepone() {
    // With a limit of 100, a hundred calls execute an instruction and the next one fails here
    // without executing any. runfree calls this function at a zero budget just to get this failure
    // and its message.
    if (budget_ == 0) {
        state_ = State::failed;
        failedat_ = machine_.next();
        failure_ = errortext("Stopped after " + std::to_string(steplimit_) + " instructions", failedat_, lineof(failedat_));
        return false;
    }
    --budget_;
    // A budget of one makes the machine come back after a single instruction.
    watch_.steps = 1;
    // Taken before the run, because a common::Failure does not say where it happened, whereas a
    // RunError brings its own index.
    const std::int32_t at = machine_.next();
    try {
        const Status s = machine_.run(watch_);
        // Reached only when run returns, so an instruction that fails uses up its step but is not
        // counted as executed.
        ++executed_;
        state_ = s == Status::ended ? State::ended : State::stopped;
    } catch (const RunError& e) {
        state_ = State::failed;
        failedat_ = e.at;
        failure_ = errortext(e.what, e.at, lineof(e.at));
    } catch (const common::Failure& f) {
        state_ = State::failed;
        failedat_ = at;
        failure_ = f.message;
    }
    return state_ == State::stopped;
}

// Whether the user asks the run to stop, asked once in so many instructions.
bool Debugger::interruptnow() { return interrupted && interrupted(); }

// The rest of the run in long stretches, when nothing can stop it but its
// end or, when `stoppable`, the user; true when the user stopped it.
bool Debugger::runfree(bool stoppable) {
    // stretch + left is the whole budget. With 100000 steps to go and the user able to interrupt,
    // a stretch is 32768 and left is 67232; when it is used up, budget_ becomes 67232 and
    // executed_ grows by 32768.
    std::uint64_t stretch = 0;  // the instructions the current stretch may execute
    std::uint64_t left = 0;     // the budget beyond it
    // A failure inside a stretch: the failing instruction used its step of
    // the budget but is not counted as executed, as in stepone.
    auto failed = [&](std::int32_t at, std::string message) {
        // If such a stretch of 32768 fails with 32000 steps unused, 768 were used: the budget
        // becomes 67232 + 32000 = 99232 and executed_ grows by 767. The test for zero keeps the
        // unsigned subtraction from wrapping round.
        const std::uint64_t used = stretch - watch_.steps;
        budget_ = left + watch_.steps;
        executed_ += used > 0 ? used - 1 : 0;
        state_ = State::failed;
        failedat_ = at;
        failure_ = std::move(message);
    };
    try {
        for (;;) {
            // With nobody to ask, the whole budget is one stretch; otherwise it is cut so that
            // interruptnow gets its turn.
            stretch = stoppable && interrupted ? std::min<std::uint64_t>(budget_, pollevery) : budget_;
            left = budget_ - stretch;
            watch_.steps = stretch;
            const Status s = machine_.run(watch_);
            budget_ = left + watch_.steps;
            executed_ += stretch - watch_.steps;
            // Tested before the budget, so a program that ends on its very last permitted step
            // counts as ended, not as stopped by the limit.
            if (s == Status::ended) {
                state_ = State::ended;
                return false;
            }
            if (budget_ == 0) {
                stepone();  // the budget is used up: say so
                return false;
            }
            if (stoppable && interruptnow()) {
                state_ = State::stopped;
                return true;
            }
        }
    } catch (const RunError& e) {
        failed(e.at, errortext(e.what, e.at, lineof(e.at)));
    } catch (const common::Failure& f) {
        // This failure carries no index, and the stretch may have begun far from it, so the
        // machine's own pc gives the place.
        failed(machine_.pc, f.message);
    }
    return false;
}

// Meant for a run that is over: any state but ended is reported as a failure, with failure_ as its
// text.
std::string Debugger::ending() const {
    if (state_ == State::ended) return "The program ended normally.\n";
    return "The program stopped: " + failure_ + where(true);
}

// Where the run stands: "PROC at line L" (with `withproc`) and the line,
// or without line numbers the instruction.
std::string Debugger::where(bool withproc) const {
    const std::int32_t at = this->at();
    const int line = lineof(at);
    std::string out;
    if (withproc || line == 0) {
        // Before the first instruction there is no frame, which gives "the start" as the place.
        const std::vector<Frame> f = frames();
        const std::string proc = f.empty() ? "the start" : blockname(f[0].block, f[0].entry);
        out += line > 0 ? common::format("%s at line %d\n", proc.c_str(), line)
                        : common::format("%s at instruction %d\n", proc.c_str(), static_cast<int>(at));
    }
    if (line > 0) {
        out += common::format("%d\t", line) + sourceline(line) + "\n";
    } else {
        // A position outside the code is shown with an empty instruction instead of being read
        // from beyond the array.
        const Instruction ins = inside(at, codesize) ? machine_.code[static_cast<std::size_t>(at)] : Instruction{};
        out += "=> " + pcode::formatline(at, ins);
    }
    return out;
}

// After a failure the index recorded with it is the place to show, not the one the machine would
// take next.
std::int32_t Debugger::at() const { return state_ == State::failed ? failedat_ : machine_.next(); }

std::vector<std::pair<int, std::int32_t>> Debugger::breakpoints() const {
    std::vector<std::pair<int, std::int32_t>> out;
    for (const Breakpoint& b : breakpoints_) out.emplace_back(b.number, b.index);
    return out;
}

// ---------------------------------------------------------------- running

std::string Debugger::resume(Mode mode, long times) {
    // The run command gets past this after the program's end because execute calls restart first;
    // continue and the stepping commands do not restart anything.
    if (state_ == State::ended || state_ == State::failed) return "The program is not being run.\n";
    std::string out;
    if (mode == Mode::finish) {
        const std::vector<Frame> f = frames();
        // The main block has no caller to return to, and before the start there is no frame at
        // all, so at least two frames are needed.
        if (f.size() < 2) return "\"finish\" not meaningful in the outermost frame.\n";
        out += common::format("Run till exit from #0  %s at line %d\n", blockname(f[0].block, f[0].entry).c_str(),
                              lineof(f[0].at));
    }
    // Once the program moves, the next plain "list" shows the lines around the new position again
    // instead of going on from the old ones.
    listed_ = 0;
    // A count of 0 still makes one step. "step 5" adds up the answers of its steps, and stops
    // early when one of them meets a breakpoint, a watchpoint, the end or an error.
    for (long i = 0; i < std::max(1L, times); ++i) {
        bool again = false;
        out += resumeonce(mode, again);
        if (!again) break;
    }
    return out;
}

// One resume by `mode`; `again` tells that it stopped where the mode said,
// not at a breakpoint, a watchpoint, the end or an error.
std::string Debugger::resumeonce(Mode mode, bool& again) {
    again = false;
    const bool bylines = info_.known();
    // Long stretches are possible only when nothing has to be checked between instructions. A
    // single breakpoint or watchpoint sends the run through the loop below.
    if (mode == Mode::run && breakpoints_.empty() && watchpoints_.empty()) {
        if (runfree(true)) return "\nProgram received SIGINT.\n" + where(true);
        return ending();
    }
    const std::int32_t startbase = machine_.base;
    // With startbase, changed to step here: the CAL at index 0 raises the base above 0, and next
    // would take the whole program for a call to run through without stopping.
    const int startline = lineof(machine_.next());
    // Before the main block's frame there is no call to step over.
    if (mode == Mode::next && startbase == 0) mode = Mode::step;
    for (std::uint64_t n = 1;; ++n) {
        if (n % pollevery == 0 && interruptnow()) return "\nProgram received SIGINT.\n" + where(true);
        const std::int32_t at = machine_.next();
        const Instruction ins = inside(at, codesize) ? machine_.code[static_cast<std::size_t>(at)] : Instruction{};
        // Read before the step, as a RET changes the base and the frame it left would no longer be
        // known.
        const std::int32_t leftframe = machine_.base;
        // One instruction runs before any breakpoint is looked at, so continuing from a breakpoint
        // moves off it instead of stopping there again.
        if (!stepone()) return ending();

        // Watched variables: a change, or their frame gone.
        std::string seen;
        for (auto w = watchpoints_.begin(); w != watchpoints_.end();) {
            // Only the RET of the watched frame itself removes the watchpoint; with recursion,
            // other calls of the same procedure return without touching it. If it stayed, a later
            // call that reuses the cell would look like a change of the variable.
            if (ins.op == pcode::RET && w->frame == leftframe) {
                seen += common::format("\nWatchpoint %d deleted because the program has left the block in\n"
                                       "which its expression is valid.\n", w->number);
                w = watchpoints_.erase(w);
                continue;
            }
            const std::int32_t now = cell(w->cell);
            if (now != w->value) {
                seen += common::format("\nWatchpoint %d: %s\n\nOld value = %d\nNew value = %d\n", w->number,
                                       w->name.c_str(), static_cast<int>(w->value), static_cast<int>(now));
                // The new value becomes the old one for the next comparison, so each change is
                // reported once.
                w->value = now;
            }
            ++w;
        }
        // All watchpoints are gone through before stopping, so one instruction may report several.
        // A breakpoint at the same place is then neither announced nor counted as hit.
        if (!seen.empty()) return seen + where(true);

        const std::int32_t next = machine_.next();
        const int line = lineof(next);
        const bool linestart = line > 0 && (next == 0 || lineof(next - 1) != line);
        if (mode == Mode::stepi) {
            // This comes before the breakpoints, so arriving at one by stepi adds nothing to its
            // hits.
            again = true;
            std::string out = traceline(watch_.stats.executed, at, ins, machine_.base, machine_.sptr, machine_.stack);
            if (linestart) out += where(machine_.base != startbase);
            return out;
        }
        for (Breakpoint& b : breakpoints_) {
            if (b.index != next) continue;
            // Only the first breakpoint at this index is counted and named when several share it.
            ++b.hits;
            return common::format("\nBreakpoint %d, ", b.number) + where(true);
        }
        switch (mode) {
        case Mode::run:
        case Mode::stepi:
            break;
        case Mode::finish:
            // Frames are stacked upward, so a base below the starting one means that the procedure
            // has returned. Calls it makes meanwhile, even of itself, have higher bases and do not
            // stop the run.
            if (machine_.base < startbase) {
                again = true;
                return where(true);
            }
            break;
        case Mode::step:
        case Mode::next:
            // Without line numbers there are no lines to compare, so a step is a single
            // instruction.
            if (!bylines) {
                again = true;
                return where(false);
            }
            if (machine_.base > startbase) {
                // A call: `step` stops at its first line, `next` runs it.
                if (mode == Mode::step && line > 0) {
                    again = true;
                    return where(true);
                }
                break;
            }
            // Back in the caller: stop at once, though this is usually the middle of the line that
            // made the call.
            if (machine_.base < startbase) {
                again = true;
                return where(true);
            }
            // A new line, or the start of this one again by a jump back (a loop).
            if (linestart && (line != startline || next <= at)) {
                // For a loop written on one line with instructions 10 to 14, the jump at 14 leads
                // back to 10: the line is the same, but 10 <= 14, so each pass counts as a step.
                again = true;
                return where(false);
            }
            break;
        }
    }
}

// Completes the run once no more commands come, without asking about interrupts. A failure is
// thrown to the caller whether it happens now or had already happened under a command.
void Debugger::finish() {
    if (live()) runfree(false);
    if (state_ == State::failed) throw common::Failure(failure_);
}

// ---------------------------------------------------------------- names

std::optional<Debugger::Found> Debugger::lookup(std::string_view name) const {
    if (!info_.known()) return std::nullopt;
    const std::string key = significant(name);
    int block = -1;
    std::int32_t frame = 0;
    // The place of the main block's frame is known in advance, so its variables can be printed and
    // watched before the first instruction has run.
    if (state_ == State::ready) {
        // Not started: the main block's names, in the frame it will have.
        const Instruction& first = machine_.code[0];
        block = first.op == pcode::CAL ? blockofentry(first.arg) : -1;
        frame = mainframe;
    } else {
        const std::vector<Frame> f = frames();
        if (f.empty()) return std::nullopt;
        block = f[0].block;
        frame = f[0].base;
    }
    // Innermost first, outward through the static links.
    for (int hops = 0; block >= 0 && hops <= static_cast<int>(info_.blocks.size()); ++hops) {
        // Names of an inner block hide equal ones further out, because the first match wins. Block
        // and frame must move outward together: a variable's offset counts from the base of the
        // block that declares it, not from the current frame. The limit on hops ends the search
        // even if the parents formed a circle.
        for (const pcode::ListedName& n : info_.blocks[static_cast<std::size_t>(block)].names)
            if (n.name == key) return Found{&n, frame};
        block = parent_[static_cast<std::size_t>(block)];
        frame = cell(frame + pcode::staticlink);
    }
    return std::nullopt;
}

std::string Debugger::cmdprint(std::string_view arg) {
    if (arg.empty()) return "print what? Give a name.\n";
    if (!info_.known()) return "No names are known: there is no code listing of this code.\n";
    // A failed run is let through on purpose of the check: its frames are still there, and the
    // values at the error can be read.
    if (state_ == State::ended) return "The program is not being run.\n";
    const auto found = lookup(arg);
    if (!found) return "No symbol \"" + common::printable(arg) + "\" in current context.\n";
    const pcode::ListedName& n = *found->name;
    if (n.kind == kindconst) return std::string(arg) + " = " + std::to_string(n.value) + "\n";
    if (n.kind == kindvar) return std::string(arg) + " = " + std::to_string(cell(found->frame + n.value)) + "\n";
    return common::format("%s is a procedure, entry %03d\n", std::string(arg).c_str(), n.value);
}

std::string Debugger::cmdwatch(std::string_view arg) {
    if (arg.empty()) return "watch what? Give a variable's name.\n";
    if (!info_.known()) return "No names are known: there is no code listing of this code.\n";
    if (state_ == State::ended || state_ == State::failed) return "The program is not being run.\n";
    const auto found = lookup(arg);
    if (!found) return "No symbol \"" + common::printable(arg) + "\" in current context.\n";
    if (found->name->kind != kindvar) return "Cannot watch " + common::printable(arg) + ": it is not a variable.\n";
    // The watchpoint is tied to this cell of this frame, not to the name. In a recursive procedure
    // it follows the variable of the call that was current when it was set.
    const std::int32_t at = found->frame + found->name->value;
    // Breakpoints and watchpoints draw their numbers from one counter, and deleting does not set
    // it back, so a number never stands for two of them.
    watchpoints_.push_back({++numbers_, std::string(arg), at, found->frame, cell(at)});
    return common::format("Watchpoint %d: %s\n", numbers_, std::string(arg).c_str());
}

// ---------------------------------------------------------------- breakpoints

std::string Debugger::cmdbreak(std::string_view arg) {
    std::int32_t index = -1;
    std::string what;
    if (arg.empty()) {
        // Without an argument the breakpoint goes where a stopped program stands, and otherwise to
        // instruction 0.
        index = state_ == State::stopped ? machine_.next() : 0;
        what = common::format("instruction %d", static_cast<int>(index));
    } else if (arg.front() == '*') {
        const auto n = count(trim(arg.substr(1)));
        if (!n || *n >= codesize) return "No instruction " + common::printable(arg.substr(1)) + " in the program.\n";
        index = static_cast<std::int32_t>(*n);
        what = common::format("instruction %d", static_cast<int>(index));
    } else if (const auto n = count(arg)) {
        if (!info_.known()) return "No line numbers: there is no code listing of this code. Try break *INDEX.\n";
        // The first instruction of the line, or of the next line that has code.
        int best = 0;
        for (std::size_t i = 0; i < info_.lines.size(); ++i) {
            const int l = info_.lines[i];
            if (l >= *n && (best == 0 || l < best)) {
                best = l;
                index = static_cast<std::int32_t>(i);
            }
        }
        if (index < 0) return "No line " + common::printable(arg) + " in the program.\n";
        what = common::format("line %d", best);
    } else {
        if (!info_.known()) return "No names are known: there is no code listing of this code. Try break *INDEX.\n";
        const std::string key = significant(arg);
        for (const pcode::ListedBlock& b : info_.blocks)
            if (b.owner == key) {
                // When procedures in different blocks share a name, the first in the listing's
                // order is taken.
                index = b.entry;
                break;
            }
        if (index < 0) return "Function \"" + common::printable(arg) + "\" not defined.\n";
        what = std::string(arg);
    }
    breakpoints_.push_back({++numbers_, index, what});
    const int line = lineof(index);
    return line > 0 ? common::format("Breakpoint %d at instruction %d: line %d.\n", numbers_, static_cast<int>(index), line)
                    : common::format("Breakpoint %d at instruction %d.\n", numbers_, static_cast<int>(index));
}

std::string Debugger::cmddelete(std::string_view arg) {
    if (arg.empty() || arg == "all") {
        breakpoints_.clear();
        watchpoints_.clear();
        return {};
    }
    std::string out;
    while (!arg.empty()) {
        const std::size_t end = std::min(arg.find(' '), arg.size());
        const std::string_view word = arg.substr(0, end);
        arg = trim(arg.substr(end));
        const auto n = count(word);
        // Comparing the total before and after tells whether the number existed, in whichever list
        // it was. A successful deletion says nothing.
        const auto before = breakpoints_.size() + watchpoints_.size();
        if (n) {
            std::erase_if(breakpoints_, [&](const Breakpoint& b) { return b.number == *n; });
            std::erase_if(watchpoints_, [&](const Watchpoint& w) { return w.number == *n; });
        }
        if (!n || breakpoints_.size() + watchpoints_.size() == before)
            out += "No breakpoint number " + common::printable(word) + ".\n";
    }
    return out;
}

std::string Debugger::cmdinfo(std::string_view arg) {
    // Beginnings are enough, so "info b" and "info l" work. An empty argument matches nothing and
    // gets the list of choices at the end.
    auto is = [&](std::string_view full) { return !arg.empty() && full.starts_with(arg); };
    if (is("breakpoints") || is("watchpoints")) {
        const bool onlywatch = arg.front() == 'w';
        if (breakpoints_.empty() && watchpoints_.empty()) return "No breakpoints or watchpoints.\n";
        std::string out = "Num  Type        Hits  What\n";
        // In the order they were made, as their numbers tell.
        std::vector<std::pair<int, std::string>> rows;
        if (!onlywatch)
            for (const Breakpoint& b : breakpoints_) {
                const int line = lineof(b.index);
                std::string what = b.what + common::format(", instruction %d", static_cast<int>(b.index));
                // The text made by "break LINE" already names its line, so the line is added only
                // to the other forms.
                if (line > 0 && b.what.rfind("line", 0) != 0) what += common::format(", line %d", line);
                rows.emplace_back(b.number, common::format("%-4d breakpoint  %-4d  %s\n", b.number, b.hits, what.c_str()));
            }
        for (const Watchpoint& w : watchpoints_)
            rows.emplace_back(w.number, common::format("%-4d watchpoint        %s (cell %d)\n", w.number, w.name.c_str(),
                                                       static_cast<int>(w.cell)));
        std::sort(rows.begin(), rows.end());
        for (const auto& r : rows) out += r.second;
        return out;
    }
    if (is("locals")) {
        const std::vector<Frame> f = frames();
        if (f.empty()) return "The program is not being run.\n";
        if (f[0].block < 0) return "No names are known here.\n";
        std::string out;
        for (const pcode::ListedName& n : info_.blocks[static_cast<std::size_t>(f[0].block)].names)
            if (n.kind == kindvar) out += n.name + " = " + std::to_string(cell(f[0].base + n.value)) + "\n";
        return out.empty() ? "No locals.\n" : out;
    }
    return "info breakpoints, info watchpoints or info locals.\n";
}

// ---------------------------------------------------------------- frames

std::string Debugger::cmdbacktrace(std::string_view arg) {
    const bool full = arg == "-full" || arg == "full";
    if (!arg.empty() && !full) return "backtrace takes -full or nothing.\n";
    const std::vector<Frame> f = frames();
    if (f.empty()) return "No stack.\n";
    // Turns a link's value into the frame it points to, so that static and dynamic links can be
    // followed by eye in the full listing.
    auto frameof = [&](std::int32_t base) -> std::string {
        for (std::size_t k = 0; k < f.size(); ++k)
            if (f[k].base == base) return common::format("#%zu %s", k, blockname(f[k].block, f[k].entry).c_str());
        return base == 0 ? "the outermost cells" : "no active frame";
    };
    std::string out;
    for (std::size_t k = 0; k < f.size(); ++k) {
        const Frame& fr = f[k];
        const int line = lineof(fr.at);
        const std::string name = blockname(fr.block, fr.entry);
        out += line > 0 ? common::format("#%zu  %s at line %d\n", k, name.c_str(), line)
                        : common::format("#%zu  %s at instruction %d\n", k, name.c_str(), static_cast<int>(fr.at));
        const std::vector<pcode::ListedName>* names =
            fr.block >= 0 ? &info_.blocks[static_cast<std::size_t>(fr.block)].names : nullptr;
        auto nameat = [&](std::int32_t address) -> std::string {
            if (names)
                for (const pcode::ListedName& n : *names)
                    if (n.kind == kindvar && n.value == address) return n.name;
            return {};
        };
        if (!full) {
            if (names)
                for (const pcode::ListedName& n : *names)
                    if (n.kind == kindvar) out += "    " + n.name + " = " + std::to_string(cell(fr.base + n.value)) + "\n";
            continue;
        }
        // The frame's cells: up to the stack's top for the innermost, up to
        // the next frame for the others.
        const std::int32_t top = k == 0 ? machine_.sptr : f[k - 1].base - 1;
        const std::int32_t vars = variables(fr.block, fr.entry);
        for (std::int32_t c = fr.base; c <= top && c < stacksize; ++c) {
            // The role follows from the offset: links first, then the variables, then expressions.
            // With two variables, offsets linkcells and linkcells + 1 are variables, and linkcells
            // + 2 begins the expressions.
            const std::int32_t offset = c - fr.base;
            const std::int32_t v = cell(c);
            std::string role;
            if (offset == pcode::staticlink) role = "static link     " + std::to_string(v) + "  -> " + frameof(v);
            else if (offset == pcode::dynamiclink) role = "dynamic link    " + std::to_string(v) + "  -> " + frameof(v);
            else if (offset == pcode::returnlink) role = "return address  " + common::format("%03d", static_cast<int>(v));
            else if (offset < pcode::linkcells + vars) {
                const std::string n = nameat(offset);
                role = (n.empty() ? common::format("variable %d", static_cast<int>(offset)) : n) + " = " + std::to_string(v);
            } else {
                role = "expression      " + std::to_string(v);
            }
            out += common::format("    cell %5d  ", static_cast<int>(c)) + role + "\n";
        }
    }
    return out;
}

std::string Debugger::cmdstack() const {
    const std::vector<Frame> f = frames();
    if (f.empty()) return "No stack.\n";
    // Skips the links and the variables of the current frame; what lies from here to the top of
    // the stack are operands still waiting to be used.
    const std::int32_t first = f[0].base + pcode::linkcells + variables(f[0].block, f[0].entry);
    std::string out;
    for (std::int32_t c = first; c <= machine_.sptr && c < stacksize; ++c)
        out += common::format("    cell %5d  %d\n", static_cast<int>(c), static_cast<int>(cell(c)));
    return out.empty() ? "No expression cells above the frame.\n" : out;
}

std::string Debugger::cmdlist(std::string_view arg) {
    if (!info_.known()) return "No source lines: there is no code listing of this code.\n";
    // Stays 0 when there is no current position, and then no line gets the "=>" mark.
    const int current = live() || state_ == State::failed ? lineof(at()) : 0;
    int centre = 0;
    if (!arg.empty()) {
        const auto n = count(arg);
        if (!n) return "list takes a line number.\n";
        centre = static_cast<int>(std::min<long>(*n, static_cast<long>(info_.source.size())));
    } else if (listed_ > 0) {
        centre = listed_ + 6;  // on from where the last list ended
    } else {
        centre = current > 0 ? current : 1;
    }
    const int last = static_cast<int>(info_.source.size()) - 1;
    const int from = std::max(1, centre - 5);
    const int to = std::min(last, from + 9);
    if (from > last) return common::format("Line number %d out of range; the source has %d lines.\n", from, last);
    std::string out;
    for (int l = from; l <= to; ++l)
        out += common::format("%s%4d  ", l == current ? "=>" : "  ", l) + sourceline(l) + "\n";
    listed_ = to;
    return out;
}

// ---------------------------------------------------------------- commands

std::string Debugger::execute(std::string_view text, bool repeat) {
    std::string_view line = trim(text);
    if (line.empty()) {
        // Scripts leave repeat off, so their blank lines do nothing, while at the terminal one
        // repeats the last command.
        if (!repeat || last_.empty()) return {};
        line = last_;
    }
    const std::size_t space = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view word = line.substr(0, space);
    const std::string_view arg = trim(line.substr(space));

    // An alias or a full name, else the one name that begins so.
    const CommandName* found = nullptr;
    std::vector<std::string_view> candidates;
    for (const CommandName& c : commandnames) {
        // An exact match wins over every longer name, so "step" is not ambiguous with stepi.
        // Candidates gathered before it are dropped.
        if (c.name == word || std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) {
            found = &c;
            candidates.clear();
            break;
        }
        if (c.name.starts_with(word)) candidates.push_back(c.name);
    }
    if (!found && candidates.size() == 1)
        for (const CommandName& c : commandnames)
            if (c.name == candidates[0]) found = &c;
    if (!found) {
        // For example, "st" begins stack, step and stepi, and the answer names all three in
        // alphabetical order.
        if (candidates.size() > 1) {
            std::sort(candidates.begin(), candidates.end());
            std::string out = "Ambiguous command \"" + common::printable(word) + "\":";
            for (std::size_t i = 0; i < candidates.size(); ++i) out += (i ? ", " : " ") + std::string(candidates[i]);
            return out + ".\n";
        }
        return "Undefined command: \"" + common::printable(word) + "\".  Try \"help\".\n";
    }
    // Commands that move on are repeated by an empty line; the others not,
    // except list, which goes on.
    const Command c = found->command;
    const bool repeatable = c == Command::step || c == Command::next || c == Command::stepi || c == Command::cont ||
                            c == Command::list || c == Command::finish;
    last_ = repeatable ? std::string(c == Command::list ? found->name : line) : std::string();

    // No argument means once; an argument that is no number gives nothing, and the command is then
    // refused.
    auto times = [&]() -> std::optional<long> { return arg.empty() ? std::optional<long>(1) : count(arg); };
    switch (c) {
    case Command::breakpoint: return cmdbreak(arg);
    case Command::run: {
        std::string out;
        // A program that has not started needs no restart, so breakpoints can be set first and the
        // first run begins without the message.
        if (state_ != State::ready) {
            restart();
            out = "Starting the program again from its beginning.\n";
        }
        return out + resume(Mode::run, 1);
    }
    case Command::cont: return resume(Mode::run, 1);
    case Command::step:
    case Command::next:
    case Command::stepi: {
        const auto n = times();
        if (!n) return "A count of steps is a number.\n";
        return resume(c == Command::step ? Mode::step : c == Command::next ? Mode::next : Mode::stepi, *n);
    }
    case Command::finish: return resume(Mode::finish, 1);
    case Command::print: return cmdprint(arg);
    case Command::backtrace: return cmdbacktrace(arg);
    case Command::watch: return cmdwatch(arg);
    case Command::list: return cmdlist(arg);
    case Command::stack: return cmdstack();
    case Command::info: return cmdinfo(arg);
    case Command::del: return cmddelete(arg);
    case Command::help: return helptext;
    // Only a flag is set here. The loop that feeds the commands looks at it, and the program stays
    // where it is.
    case Command::quit: quitting_ = true; return {};
    }
    return {};
}

}  // namespace interpreter
