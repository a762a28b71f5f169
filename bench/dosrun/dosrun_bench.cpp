// Runner speed: a compute-heavy generated program (compute.pl0, built by
// our own chain) run side by side on the interpreter core, the translating
// engine and Unicorn (in-process), and in DOSBox with its dynamic and its
// normal core. Guest instructions are counted by our CPU; each engine's
// rate is that count over its own run time (DOSBox's start-up, measured
// with an empty program, taken off), and the ratios compare each engine
// with the translating engine. The end-to-end lines set `quarn NAME -e`
// (build and run) against DOSBox's start-up and run of the same program.
// Each of our times is the best of a few runs, as the machine may be busy.
//   dosrun_bench [PROGRAM.exe]   (default: build compute.pl0 first)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/textfile.h"
#include "dosrun/dosrun.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NullHost final : public dosrun::Host {
public:
    std::size_t input(char*, std::size_t) override { return 0; }
    void output(int, const char* data, std::size_t n) override { out.append(data, n); }
    void flush() override {}
    std::string out;
};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int shell(const std::string& command) { return std::system(command.c_str()); }

// Builds NAME.exe from NAME.pl0 in `dir` through the stages in `bin`.
bool build(const std::string& bin, const std::string& dir, const std::string& name) {
    std::string c = "cd '" + dir + "' && ";
    for (const char* stage : {"quarnlex", "quarnsyn"}) c += "'" + bin + "/" + stage + "' " + name + " >/dev/null && ";
    c += "'" + bin + "/quarngen' " + name + " -c >/dev/null && '" + bin + "/tasm' " + name + " >/dev/null && '" + bin +
         "/tlink' " + name + " >/dev/null";
    return shell(c) == 0;
}

// Seconds DOSBox takes for `exe` in a batch of `times` runs, headless, on
// the given core; -1 when it does not run.
double dosbox(const std::string& dir, const std::string& exe, int times, const char* core) {
    std::string batch;
    for (int i = 0; i < times; ++i) batch += exe + " > NUL\r\n";
    batch += "exit\r\n";
    std::FILE* f = std::fopen((dir + "/RUN.BAT").c_str(), "wb");
    if (!f) return -1;
    std::fputs(batch.c_str(), f);
    std::fclose(f);
    f = std::fopen((dir + "/dosbox.conf").c_str(), "wb");
    if (!f) return -1;
    std::fprintf(f,
                 "[sdl]\nfullscreen=false\noutput=surface\n[dosbox]\nmemsize=16\n[cpu]\ncore=%s\ncycles=max\n"
                 "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[autoexec]\n",
                 core);
    std::fclose(f);
    fs::create_directories(dir + "/home");
    auto t = Clock::now();
    int rc = shell("cd '" + dir + "' && HOME='" + dir + "/home' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy dosbox -conf dosbox.conf "
                   "-c 'mount c " + dir + "' -c c: -c RUN.BAT >/dev/null 2>&1");
    return rc == 0 ? seconds(t) : -1;
}

struct Row {
    std::string engine;
    double secs;
};

int benchmain(int argc, char** argv) {
    const std::string bin = QUARN_BIN_DIR;
    fs::path dir = fs::temp_directory_path() / ("dosrun-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string exe;
    bool ours = argc <= 1;  // the program is ours to build, so quarn -e can be timed
    if (!ours) {
        exe = fs::absolute(argv[1]).string();
        fs::copy_file(exe, dir / "COMPUTE.EXE");
    } else {
        fs::copy_file(std::string(QUARN_SOURCE_DIR) + "/bench/dosrun/compute.pl0", dir / "compute.pl0");
        if (!build(bin, dir.string(), "compute")) throw common::Failure("dosrun_bench: building compute.pl0 failed\n");
        fs::rename(dir / "compute.exe", dir / "COMPUTE.EXE");
    }
    auto bytes = common::readfile((dir / "COMPUTE.EXE").string());
    if (!bytes) throw common::Failure("dosrun_bench: cannot read the program\n");
    std::vector<std::uint8_t> image(bytes->begin(), bytes->end());

    std::vector<Row> rows;
    std::uint64_t executed = 0;
    std::string output;
    struct Engine {
        const char* name;
        bool unicorn, interpret;
        int runs;
    };
    for (const Engine& e : {Engine{"translating engine", false, false, 5}, Engine{"interpreter core", false, true, 3},
                            Engine{"Unicorn", true, false, 1}}) {
        double best = -1;
        for (int i = 0; i < e.runs; ++i) {
            NullHost host;
            dosrun::Options o;
            o.unicorn = e.unicorn;
            o.interpret = e.interpret;
            auto t = Clock::now();
            auto r = dosrun::run("COMPUTE.EXE", image, {}, o, host);
            double s = seconds(t);
            if (best < 0 || s < best) best = s;
            if (rows.empty() && i == 0) {
                executed = r.executed;
                output = host.out;
            } else if (host.out != output) {
                std::printf("warning: %s printed something else\n", e.name);
            }
        }
        rows.push_back({e.name, best});
    }

    // quarn NAME -e, end to end: building and running, as a user waits.
    double quarn = -1;
    if (ours) {
        fs::copy_file(dir / "compute.pl0", dir / "e2e.pl0");
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            if (shell("cd '" + dir.string() + "' && '" + bin + "/quarn' e2e -e >/dev/null") != 0) break;
            double s = seconds(t);
            if (quarn < 0 || s < quarn) quarn = s;
        }
    }

    const int times = 3;
    double startup[2] = {-1, -1}, total[2] = {-1, -1};
    const char* cores[2] = {"dynamic", "normal"};
    {
        // An empty program built the same way gives DOSBox's start-up.
        std::FILE* f = std::fopen((dir / "empty.pl0").c_str(), "wb");
        if (f) {
            std::fputs("begin end.\n", f);
            std::fclose(f);
        }
        if (build(bin, dir.string(), "empty")) {
            fs::rename(dir / "empty.exe", dir / "EMPTY.EXE");
            for (int c = 0; c < 2; ++c) {
                double empty = dosbox(dir.string(), "EMPTY.EXE", times, cores[c]);
                double full = dosbox(dir.string(), "COMPUTE.EXE", times, cores[c]);
                if (empty < 0 || full < 0) continue;
                startup[c] = empty;
                total[c] = full;
                rows.push_back({std::string("DOSBox, ") + cores[c] + " core", (full - empty) / times});
            }
        }
    }

    std::printf("program output: %s", output.c_str());
    std::printf("guest instructions per run: %llu\n\n", static_cast<unsigned long long>(executed));
    std::printf("%-24s %10s %16s %22s\n", "engine", "seconds", "instructions/s", "translating is faster");
    for (const Row& r : rows) {
        double rate = r.secs > 0 ? double(executed) / r.secs : 0;
        std::printf("%-24s %10.3f %16.0f %21.2fx\n", r.engine.c_str(), r.secs, rate, r.secs / rows[0].secs);
    }
    if (total[0] < 0) std::printf("DOSBox: not run (not installed or failed)\n");
    for (int c = 0; c < 2; ++c) {
        if (total[c] >= 0) std::printf("(DOSBox %s core: start-up %.3f s for %d runs, taken off)\n", cores[c], startup[c], times);
    }
    if (quarn >= 0) {
        std::printf("\nend to end, one run as a user waits for it:\n");
        std::printf("%-36s %8.3f s\n", "quarn compute -e (build and run)", quarn);
        for (int c = 0; c < 2; ++c) {
            if (total[c] < 0) continue;
            // Start-up once, then one run.
            double one = startup[c] + (total[c] - startup[c]) / times;
            std::printf("DOSBox, %-7s core (start-up + run) %8.3f s   quarn -e is %.1fx faster\n", cores[c], one,
                        one / quarn);
        }
    }
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return benchmain(argc, argv);
    } catch (const common::Failure& f) {
        std::fputs(f.message.c_str(), stderr);
        return 1;
    }
}
