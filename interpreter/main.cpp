// quarnrun: loads NAME.cod and runs it on the P-code machine, with the
// program's standard input and output as the machine's. It runs the
// translated code where there is a JIT, the fast engine elsewhere; the
// options after the name (-t [FILE] trace, -s statistics, -n STEPS budget)
// run the reference engine, which shows the machine step by step; --exact
// keeps the translated code from its proven mode; -d runs the reference
// engine under the debugger.
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "common/basename.h"
#include "common/failure.h"
#include "common/textfile.h"
#include "common/text.h"
#include "common/toolmain.h"
#include "interpreter/console.h"
#include "interpreter/debugger.h"
#include "interpreter/interpreter.h"
#include "pcode/listing.h"

namespace {

constexpr const char* about =
    "Usage: quarnrun NAME [-t [FILE]] [-s] [-n STEPS] [--exact] [-d [-x FILE]]\n"
    "Runs the P-code NAME.cod on the stack machine, with this terminal's\n"
    "standard input for read and standard output for write.\n"
    "NAME may carry one of the toolchain's extensions: prog.cod means prog.\n";
constexpr const char* options =
    "  -t [FILE]  trace every instruction to FILE, or to standard error\n"
    "  -s         statistics after the run, on standard error\n"
    "  -n STEPS   stop after STEPS instructions\n"
    "  --exact    keep every cell of the machine's stack as the plain machine does,\n"
    "             even where the program is proved never to look at them\n"
    "  -d         run under the debugger, its commands from the terminal\n"
    "  -x FILE    with -d: the debugger's commands from FILE, answers on standard error\n";
constexpr const char* files =
    "  NAME.cod   the P-code from quarnsyn, read\n"
    "  NAME.pcl   the code listing from quarnsyn -l, read when there: when it\n"
    "             lists this code, a run-time error names the source line and\n"
    "             the debugger steps by line and knows the names\n";


// Output that cannot be written (a full disk) ends the run as a failure
// rather than passing for success; a reader that has gone ends it quietly.
void writeall(int fd, std::string_view bytes, const char* what = "standard output") {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) throw common::ReaderGone();
        if (n <= 0) throw common::Failure(std::string("Cannot write to ") + what + "\n");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A trace file: written as the run goes, so a run that fails or is stopped
// leaves its trace up to that point.
class TraceFile {
public:
    explicit TraceFile(const std::string& name) : name_(name), file_(std::fopen(name.c_str(), "wb")) {
        if (!file_) throw common::Failure("Cannot open trace file " + common::printable(name) + "\n");
    }
    ~TraceFile() {
        if (file_) std::fclose(file_);
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    void write(std::string_view bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail();
    }
    void close() {
        const int e = std::fclose(file_);
        file_ = nullptr;
        if (e != 0) fail();
    }

private:
    [[noreturn]] void fail() { throw common::Failure("Cannot write trace file " + common::printable(name_) + "\n"); }
    std::string name_;
    std::FILE* file_;
};

// The options after the name; any other argument is ignored.
struct Options {
    bool trace = false;
    std::string tracefile;  // empty: standard error
    bool statistics = false;
    std::uint64_t steps = interpreter::unlimited;
    bool exact = false;
    bool debug = false;
    std::string script;  // the debugger's commands; empty: the terminal
    bool watched() const { return trace || statistics || steps != interpreter::unlimited || debug; }
};

Options parseoptions(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-t") {
            o.trace = true;
            // An optional file name: the next argument unless it is an option.
            if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') o.tracefile = args[++i];
        } else if (a == "-s") {
            o.statistics = true;
        } else if (a == "--exact") {
            o.exact = true;
        } else if (a == "-d") {
            o.debug = true;
        } else if (a == "-x" && i + 1 < args.size()) {
            // Without a file name after it, -x is an argument like any other: ignored.
            o.script = args[++i];
        } else if (a == "-n") {
            const auto n = i + 1 < args.size() ? common::decimal(args[i + 1]) : std::nullopt;
            if (!n) throw common::Failure("Option -n needs a number of steps\n");
            o.steps = *n;
            ++i;
        }
    }
    return o;
}

// The debugger's session over the watched run; the run ends as a plain
// one would, with its status and its one line.
void debug(const pcode::Loaded& loaded, const std::string& listing, const interpreter::Io& io, interpreter::Watch& watch,
           const Options& options, const std::string& base) {
    interpreter::DebugInfo info = interpreter::debuginfo(listing, loaded.code);
    const std::string notice = info.known() ? std::string()
                                            : "No code listing " + common::printable(base + ".pcl") + " of this code: stepping by instruction only.\n";
    interpreter::Debugger debugger(loaded.code, std::move(info), io, watch);
    interpreter::console(debugger, options.script, notice);
    // Quitting leaves a run that is not over as it stands; the end of the
    // commands lets it run on to its end.
    if (debugger.quit() && debugger.state() != interpreter::Debugger::State::failed) return;
    debugger.finish();
}

// Runs the loaded program with the process's standard streams.
void execute(const pcode::Loaded& loaded, const Options& options, const std::string& listing, const std::string& base) {
    interpreter::Io io;
    io.write = [](std::string_view bytes) { writeall(STDOUT_FILENO, bytes); };
    // An input that cannot be read (closed, a device error) ends as the end
    // of the input does; a signal that interrupts the wait does not.
    io.read = [](char* buf, std::size_t n) -> std::size_t {
        ssize_t got;
        do got = ::read(STDIN_FILENO, buf, n);
        while (got < 0 && errno == EINTR);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    };
    io.linebuffered = isatty(STDOUT_FILENO) != 0;
    interpreter::Machine machine(loaded.code, io);
    machine.exact = options.exact;
    if (!options.watched()) {
        machine.run(interpreter::Engine::jit);
        return;
    }

    std::optional<TraceFile> tracefile;
    interpreter::Watch watch;
    watch.steps = options.steps;
    if (options.trace && !options.tracefile.empty()) {
        tracefile.emplace(options.tracefile);
        watch.trace = [&](std::string_view bytes) { tracefile->write(bytes); };
    } else if (options.trace) {
        watch.trace = [](std::string_view bytes) { writeall(STDERR_FILENO, bytes, "standard error"); };
    }
    // The statistics come after the run however it ended, and before the
    // one line that says why it failed; their last line says which mode the
    // translated code runs this program in without options.
    const interpreter::Mode mode =
        options.statistics && !options.exact ? interpreter::jitmode(machine.code) : interpreter::Mode::exact;
    auto statistics = [&] {
        if (options.statistics)
            writeall(STDERR_FILENO, interpreter::statisticstext(watch.stats) + interpreter::modeline(mode),
                     "standard error");
    };
    interpreter::Status status = interpreter::Status::running;
    try {
        if (options.debug) {
            debug(loaded, listing, io, watch, options, base);
            if (tracefile) tracefile->close();
            statistics();
            return;
        }
        // A budget alone needs no watching cycle by cycle: the translated
        // code keeps it where there is some.
        if (!options.trace && !options.statistics) status = machine.runsteps(watch.steps);
        else status = machine.run(watch);
        if (tracefile) tracefile->close();
    } catch (const common::Failure&) {
        statistics();
        throw;
    }
    statistics();
    if (status == interpreter::Status::stopped)
        throw interpreter::RunError("Stopped after " + std::to_string(options.steps) + " instructions",
                                    machine.next());
}


int quarnrun(const std::vector<std::string>& args) {
    std::vector<int> lines;
    try {
        if (args.size() < 2)
            throw common::Failure("Usage: " + (args.empty() ? std::string("quarnrun") : common::printable(args[0])) + " pcode\n");
        const Options options = parseoptions(args);
        const std::string base = common::stagebase(args[1]);
        const std::string name = base + ".cod";
        const auto text = common::readfile(name);
        if (!text) throw common::Failure("Cannot open intermed. code file " + common::printable(name) + "\n");
        const auto loaded = pcode::readcode(*text, pcode::interpcapacity);
        // The code listing, when it lists this very code, gives each
        // instruction's source line (and the debugger the names).
        const std::string listing = common::readfile(base + ".pcl").value_or("");
        lines = pcode::listinglines(listing, loaded.code);
        execute(loaded, options, listing, base);
        return 0;
    } catch (const interpreter::RunError& e) {
        // The instruction's source line, when NAME.pcl lists it: "... at instruction 16, line 7".
        const bool known = e.at >= 0 && static_cast<std::size_t>(e.at) < lines.size();
        throw common::Failure(interpreter::errortext(e.what, e.at, known ? lines[static_cast<std::size_t>(e.at)] : 0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, {"quarnrun", about, options, files, common::languagepage}, quarnrun);
}
