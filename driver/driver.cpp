// The driver. Every stage is started directly with its argument vector, so a
// base name with blanks or shell characters reaches it as one argument and
// runs nothing else. The chain stops at the first stage that fails: running
// on would only meet missing or stale files and report a failure as success.
//
// SIGINT and SIGTERM are blocked in the driver and waited for together with
// the stage's end (sigwaitinfo), so no handler and no global flag is needed:
// an interrupt stops the stage, the intermediate files go as after a
// failure, and the driver ends with 128 + the signal.
#include "driver/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "common/basename.h"
#include "common/text.h"
#include "common/textfile.h"
#include "diagnostics/diagnostics.h"

extern char** environ;

namespace driver {

namespace {

constexpr const char* about =
    "Usage: quarn NAME [-i] [-e] [-2] [-q] [-k] [-t [FILE]] [-s] [-n STEPS] [--exact] [-d [-x FILE]]\n"
    "Compiles the PL/0 source NAME.pl0 with quarnlex and quarnsyn, then\n"
    "interprets it with quarnrun, or builds the DOS program NAME.exe with\n"
    "quarngen, tasm and tlink, and removes the intermediate files.\n"
    "NAME may carry one of the toolchain's extensions: prog.pl0 means prog.\n";
constexpr const char* options =
    "  -i         interpret instead of building a program\n"
    "  -e         run the built program with dosrun\n"
    "  -2         build for OS/2 1.x (quarngen -2)\n"
    "  -q         quiet: no banner lines of the stages\n"
    "  -k         keep the intermediate files\n"
    "  -t [FILE], -s, -n STEPS, --exact, -d, -x FILE\n"
    "             with -i: passed on to quarnrun (trace, statistics, budget,\n"
    "             exact mode, debugger, the debugger's commands from FILE)\n";
constexpr const char* files =
    "  NAME.pl0   the source, read\n"
    "  NAME.exe   the program built, kept (removed when a later build fails)\n"
    "  NAME.map   its map from tlink, kept and removed the same way\n"
    "  NAME.err   the error listing, kept after a failed parse\n"
    "  NAME.lst   the listing, kept after a failed scan or parse\n"
    "  NAME.tok NAME.stb NAME.cod NAME.pcl NAME.asm NAME.obj\n"
    "             intermediate files, removed unless -k is given\n";

}  // namespace

const common::ProgramInfo program = {"quarn", about, options, files, common::languagepage};

namespace {

// The help text's first line, so the two never differ.
constexpr std::string_view usage = std::string_view(about).substr(0, std::string_view(about).find('\n') + 1);

// Intermediate files, in the order they are deleted on each path.
// The interpreting path also has the code listing, from which the
// interpreter names the source line of a run-time error.
constexpr std::array<std::string_view, 5> interpfiles = {".tok", ".cod", ".pcl", ".stb", ".err"};
constexpr std::array<std::string_view, 6> transfiles = {".tok", ".cod", ".asm", ".obj", ".stb", ".err"};

constexpr int failed = 1;  // the driver's status when a stage could not do its work

// How long a stage may take to end after the interrupt was passed on to it
// before it is killed: a stage that ignores it must not keep the driver.
constexpr int gracetenths = 50;

bool isprogram(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The signals the driver answers, blocked for as long as it runs; the
// stages start with them unblocked and at their default action.
class Signals {
public:
    Signals() {
        sigemptyset(&interrupts_);
        for (int sig : {SIGINT, SIGTERM}) {
            // Ignored when we were started (nohup, a background job): it stays
            // ignored for us and for the stages.
            struct sigaction action {};
            if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
            sigaddset(&interrupts_, sig);
        }
        // A stage starts with SIGPIPE at its default too, whatever ours is.
        stagedefaults_ = interrupts_;
        sigaddset(&stagedefaults_, SIGPIPE);
        waited_ = interrupts_;
        sigaddset(&waited_, SIGCHLD);
        sigprocmask(SIG_BLOCK, &waited_, &saved_);
    }
    ~Signals() {
        // An interrupt left pending would strike once unblocked: take it.
        const timespec none{};
        while (sigtimedwait(&waited_, nullptr, &none) > 0) {
        }
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    const sigset_t& interrupts() const { return interrupts_; }
    const sigset_t& stagedefaults() const { return stagedefaults_; }
    const sigset_t& waited() const { return waited_; }
    const sigset_t& saved() const { return saved_; }

    // An interrupt that arrived while no stage ran, or 0.
    int pending() const {
        const timespec none{};
        const int sig = sigtimedwait(&interrupts_, nullptr, &none);
        return sig > 0 ? sig : 0;
    }

private:
    sigset_t interrupts_{};  // SIGINT, SIGTERM
    sigset_t stagedefaults_{};  // those and SIGPIPE
    sigset_t waited_{};      // those and SIGCHLD
    sigset_t saved_{};       // the mask the driver was started with
};

// How a stage ended.
struct Ended {
    int status = 0;       // its exit status, or `failed`
    int interrupted = 0;  // the signal that interrupted the driver, or 0
};

class Driver {
public:
    Driver(const std::string& dir, std::ostream& diag) : stagedir(dir), err(diag) {}

    int run(const std::vector<std::string>& args) {
        if (!readarguments(args)) {
            err << "No source file specified.\n" << usage;
            return failed;
        }
        base = common::stagebase(name);
        exe = base + ".exe";
        // What each stage of the path writes only when it completes: one
        // there now is an earlier run's until that stage has run again.
        if (optioni) {
            earlier = {{1, ".cod"}, {1, ".pcl"}};
        } else {
            earlier = {{1, ".cod"}, {2, ".asm"}, {3, ".obj"}, {4, ".exe"}, {4, ".map"}};
        }
        std::erase_if(earlier, [&](const Earlier& e) { return !exists(base + std::string(e.ext)); });

        // The scanner's and the parser's messages are shown placed in the source.
        std::string messages;
        const bool scanned = stage({"quarnlex", base}, true, &messages);
        showplaced(messages);
        if (!scanned) return failure();
        std::vector<std::string> syn{"quarnsyn", base};
        if (optioni) syn.push_back("-l");
        const bool parsed = stage(syn, true, &messages);
        showplaced(messages);
        if (!parsed) {
            // NAME.err explains why: the user must still see it
            parsefailed = !interrupted;
            return failure();
        }
        if (optioni) {
            std::vector<std::string> run{"quarnrun", base};
            run.insert(run.end(), runoptions.begin(), runoptions.end());
            // Under the debugger Ctrl-C stops the program's run, not the session.
            stagetakesctrlc = std::find(runoptions.begin(), runoptions.end(), "-d") != runoptions.end();
            if (!stage(run, false)) return failure();
            return cleanup(0);
        }

        std::vector<std::string> gen{"quarngen", base, "-c"};
        if (option2) gen.push_back("-2");
        if (!stage(gen, true) || !stage({"tasm", base}, true) || !stage({"tlink", base}, true)) return failure();
        cleanup(0);
        earlier.clear();  // NAME.exe and NAME.map are this build's now
        if (!optione) return 0;
        if (find("dosrun").empty()) {
            err << "No DOS runner is installed: cannot run " << common::printable(exe) << "\n";
            return failed;
        }
        stage({"dosrun", exe}, false);
        return interrupted ? 128 + interrupted : laststatus;
    }

private:
    std::string stagedir;  // where quarn lives: its own stages come first
    std::ostream& err;
    std::string name;      // the first argument as given
    std::string base;      // name by the stages' base-name rule
    std::string exe;       // the program a build makes
    bool optione = false;  // run the built program
    bool optioni = false;  // interpret instead of translating
    bool option2 = false;  // translate for OS/2
    bool optionq = false;  // the stages' banners are not shown
    bool optionk = false;  // the intermediate files are kept
    bool parsefailed = false;
    std::vector<std::string> runoptions;  // -t [FILE], -s, -n STEPS, -d, -x FILE: the interpreter's, passed on
    // A file that a stage writes only when it completes, there before this
    // run: `stage` is its writer's place on the path, from 0 for quarnlex.
    struct Earlier {
        int stage;
        std::string_view ext;
    };
    std::vector<Earlier> earlier;
    int started = 0;        // stages started, so the last is the one that failed
    bool readergone = false;  // a stage was ended by SIGPIPE: our reader has gone
    int laststatus = 0;     // the last stage's exit status
    int interrupted = 0;    // the signal that stopped the run, or 0
    Signals signals;
    std::optional<diagnostics::Placer> placer;  // made when a stage first complains
    bool stagetakesctrlc = false;  // the stage running answers Ctrl-C itself (the debugger)

    // A compiling stage's standard error, each message placed in the source.
    void showplaced(const std::string& messages) {
        if (messages.empty()) return;
        if (!placer) placer.emplace(common::readfile(base + ".pl0").value_or(""), common::printable(base + ".pl0"));
        err << placer->place(messages);
    }

    // Deletes the intermediate files of the path taken; returns `status`.
    int cleanup(int status) {
        if (optionk) return status;
        const std::span<const std::string_view> files =
            optioni ? std::span<const std::string_view>(interpfiles) : std::span<const std::string_view>(transfiles);
        for (std::string_view ext : files) {
            if (parsefailed && ext == ".err") continue;
            const std::string file = base + std::string(ext);
            std::remove(file.c_str());  // a file that is not there is no error
        }
        return status;
    }

    // The end of a run that did not complete: the files go, and so does
    // what an earlier run left of the stages from the failed one on (its
    // program and map, and under -k its code and object), so none of it
    // passes for this source's. Those the user would have kept are named.
    int failure() {
        cleanup(0);
        std::vector<std::string> removed;
        for (const Earlier& e : earlier) {
            if (e.stage < started - 1) continue;  // written again by this run
            const std::string file = base + std::string(e.ext);
            std::remove(file.c_str());  // tlink removes its own; either way it is gone now
            if (optionk || e.ext == ".exe" || e.ext == ".map") removed.push_back(file);
        }
        if (!removed.empty()) {
            std::string list = removed.front();
            for (std::size_t i = 1; i < removed.size(); ++i)
                list += (i + 1 == removed.size() ? " and " : ", ") + removed[i];
            err << "Removed " << common::printable(list) << " of an earlier build, as this build failed\n";
        }
        if (interrupted) return 128 + interrupted;
        return readergone ? 128 + SIGPIPE : failed;
    }

    // The name and the options, in any order: the name is the first
    // argument that is no option. Before the name, -t takes a FILE only
    // when a name still follows it, so "quarn -t prog" traces prog. What is
    // not understood is named in a warning and ignored. False without a name.
    bool readarguments(const std::vector<std::string>& args) {
        auto isoption = [](const std::string& a) { return !a.empty() && a[0] == '-'; };
        // Whether args[i] is -x with the file of the debugger's commands after
        // it; without one it is no option of ours.
        auto xwithfile = [&](std::size_t i) { return args[i] == "-x" && i + 1 < args.size() && !isoption(args[i + 1]); };
        // Whether an argument from `i` on would be a name (an -n's steps and
        // an -x's file are not).
        auto namefrom = [&](std::size_t i) {
            for (; i < args.size(); ++i) {
                if (args[i] == "-n" || xwithfile(i)) ++i;
                else if (!isoption(args[i])) return true;
            }
            return false;
        };
        bool named = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "-e") optione = true;
            else if (a == "-i") optioni = true;
            else if (a == "-2") option2 = true;
            else if (a == "-q") optionq = true;
            else if (a == "-k") optionk = true;
            else if (a == "-s" || a == "--exact") runoptions.push_back(a);
            else if (a == "-t") {
                // The trace file, when one follows, goes with it as quarnrun takes it.
                runoptions.push_back(a);
                if (i + 1 < args.size() && !isoption(args[i + 1]) && (named || namefrom(i + 2)))
                    runoptions.push_back(args[++i]);
            } else if (a == "-n") {
                runoptions.push_back(a);
                if (i + 1 < args.size()) runoptions.push_back(args[++i]);
            } else if (a == "-d") {
                runoptions.push_back(a);
            } else if (xwithfile(i) && (named || namefrom(i + 2))) {
                runoptions.push_back(a);
                runoptions.push_back(args[++i]);
            } else if (isoption(a)) {
                err << "Unknown option " << common::printable(a) << " ignored\n";
            } else if (named) {
                err << "Argument " << common::printable(a) << " ignored: one source at a time\n";
            } else {
                name = a;
                named = true;
            }
        }
        return named;
    }

    // The program's path: beside quarn first, then the first hit on PATH.
    std::string find(const std::string& program) const {
        if (!stagedir.empty() && isprogram(stagedir + "/" + program)) return stagedir + "/" + program;
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        while (!dirs.empty()) {
            const auto colon = dirs.find(':');
            const std::string_view dir = dirs.substr(0, colon);
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
            // An empty entry would mean the working folder: never search there
            // for a stage, it is where the user's files are.
            if (dir.empty()) continue;
            const std::string candidate = std::string(dir) + "/" + program;
            if (isprogram(candidate)) return candidate;
        }
        return {};
    }

    // Runs one program to its end; true when it ended with status 0. A
    // stage that cannot be started or is killed gets one line of
    // explanation; `banner` stages have their standard output dropped
    // under -q (it holds their banner lines only). With `errors` the stage's
    // standard error is gathered there instead of shown.
    bool stage(const std::vector<std::string>& argv, bool banner, std::string* errors = nullptr) {
        if (errors) errors->clear();
        laststatus = failed;
        ++started;
        if ((interrupted = signals.pending()) != 0) return false;
        const std::string path = find(argv[0]);
        if (path.empty()) {
            err << "Cannot find the program " << argv[0] << "\n";
            return false;
        }
        std::vector<char*> cargv;
        for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        err.flush();

        posix_spawnattr_t attr;
        posix_spawn_file_actions_t actions;
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_setsigmask(&attr, &signals.saved());
        posix_spawnattr_setsigdefault(&attr, &signals.stagedefaults());
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (optionq && banner) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // An unnamed file, as a stage may write any amount; without one the
        // messages are shown as they come.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> gathered(errors ? std::tmpfile() : nullptr, std::fclose);
        if (gathered) posix_spawn_file_actions_adddup2(&actions, fileno(gathered.get()), STDERR_FILENO);
        pid_t pid = 0;
        const int e = posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (e != 0) {
            err << "Cannot start " << common::printable(path) << ": " << std::strerror(e) << "\n";
            return false;
        }
        const std::optional<int> status = wait(pid, argv[0]);
        if (gathered) readback(gathered.get(), *errors);
        if (interrupted || !status) return false;
        if (WIFEXITED(*status)) {
            laststatus = WEXITSTATUS(*status);
            return laststatus == 0;
        }
        if (WTERMSIG(*status) == SIGPIPE) {
            // Whoever reads our output has gone (`| head`): nothing went
            // wrong, and there is nobody to tell.
            readergone = true;
            laststatus = 128 + SIGPIPE;
            return false;
        }
        err << argv[0] << " was ended by signal " << WTERMSIG(*status) << "\n";
        return false;
    }

    // What a stage wrote into `file`.
    static void readback(std::FILE* file, std::string& text) {
        std::rewind(file);
        char chunk[1 << 14];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    }

    // Waits for the stage `pid` to end, passing an interrupt on to it; its
    // wait status, or nothing when it was lost.
    std::optional<int> wait(pid_t pid, const std::string& program) {
        int waitstatus = 0;
        int grace = -1;  // tenths of a second left once interrupted
        for (;;) {
            const pid_t got = waitpid(pid, &waitstatus, WNOHANG);
            if (got == pid) {
                // The interrupt that ended it (Ctrl-C reaches the whole job)
                // may still be unread when its end is seen first.
                if (!interrupted) interrupted = signals.pending();
                // The debugger took its Ctrl-C, unless it ended by one.
                if (interrupted == SIGINT && stagetakesctrlc &&
                    !(WIFSIGNALED(waitstatus) && WTERMSIG(waitstatus) == SIGINT))
                    interrupted = 0;
                return waitstatus;
            }
            if (got < 0 && errno != EINTR) {
                err << "Lost track of " << program << ": " << std::strerror(errno) << "\n";
                return std::nullopt;
            }
            if (grace == 0) {
                kill(pid, SIGKILL);
                grace = -2;
            }
            // SIGCHLD wakes the wait at the stage's end; the timeout only
            // counts down the grace of an interrupted stage.
            const timespec tenth{0, 100'000'000};
            const int sig = sigtimedwait(&signals.waited(), nullptr, &tenth);
            if (sig == SIGINT && stagetakesctrlc) continue;  // it reached the stage from the terminal
            if ((sig == SIGINT || sig == SIGTERM) && !interrupted) {
                interrupted = sig;
                kill(pid, sig);  // from a terminal it has it already; from kill(1) it has not
                grace = gracetenths;
            } else if (sig < 0 && grace > 0) {
                --grace;
            }
        }
    }
};

}  // namespace

int quarn(const std::vector<std::string>& args, const std::string& stagedir, std::ostream& err) {
    return Driver(stagedir, err).run(args);
}

}  // namespace driver
