// Interpreter speed, side by side in one run: each benchmark program on the
// literal switch loop (the cycle written down plainly with printf-style
// output, the baseline), on the reference engine (a switch loop with every
// check and our output layer), on the fast engine, on the translated code
// of the JIT, and the same algorithm compiled from C. Prints time, P-code
// instructions per second and the ratios; the output of the literal loop
// and every engine is checked to be the same bytes. The call benchmarks also
// run as C that writes every cell the machine writes (cells.c), the bound
// for a JIT that must leave the machine's stack: cells/C is its time over
// the C version's, jit/cells the JIT's over its; its result is checked
// against the others and its cells against the reference engine's stack.
//   interpbench [FOLDER-WITH-COD-FILES] [REPEATS]
// With --processes, whole processes instead: quarnrun on each code file
// against this program running only the C version (--native NAME), both
// started alike, the median of the repeats.
//   interpbench --processes QUARNRUN [FOLDER-WITH-COD-FILES] [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>
#include <string>
#include <unistd.h>

#include "bench/interpreter/algorithms.h"
#include "bench/interpreter/cells.h"
#include "bench/interpreter/literal.h"
#include "common/failure.h"
#include "common/text.h"
#include "common/textfile.h"
#include "interpreter/interpreter.h"

namespace {

struct Program {
    const char* name;
    const char* file;
    std::function<void(std::FILE*)> native;  // the C version
    std::function<int()> cells;              // the C version over machine cells, if there is one
};

volatile int primelimit = 200000;  // volatile: the C compiler must not fold the work away
volatile int fibarg = 30;
volatile int smallfibarg = 25;
volatile int ackm = 3, ackn = 6, ackrounds = 16;
volatile int hanoidiscs = 20;
volatile int outputlimit = 300000;

const Program programs[] = {
    // the loop as d <= n / d: a division on the C side's critical path too
    {"primes", "primes.cod", [](std::FILE* out) { std::fprintf(out, "  %6d\n", cprimes(primelimit)); }, {}},
    {"primes_fib", "primes_fib.cod", [](std::FILE* out) { cprimesfib(primelimit, smallfibarg, out); }, {}},
    {"fib", "fib.cod", [](std::FILE* out) { std::fprintf(out, "  %6d\n", cfib(fibarg)); },
     [] { return cellsfib(fibarg); }},
    {"ackermann", "ackermann.cod",
     [](std::FILE* out) { std::fprintf(out, "  %6d\n", cackermann(ackm, ackn, ackrounds)); },
     [] { return cellsackermann(ackm, ackn, ackrounds); }},
    {"hanoi", "hanoi.cod", [](std::FILE* out) { std::fprintf(out, "  %6d\n", chanoi(hanoidiscs)); },
     [] { return cellshanoi(hanoidiscs); }},
    {"output", "output.cod", [](std::FILE* out) { coutput(outputlimit, out); }, {}},
};

struct Timed {
    double seconds = 1e30;  // best of the repeats
    std::uint64_t executed = 0;
    std::string out;  // the output of one more run, not timed
    std::vector<std::int32_t> stack;  // the machine's stack after that run
};

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Timed runmachine(const std::vector<pcode::Instruction>& code, interpreter::Engine engine, int repeats,
                 int devnull) {
    Timed t;
    for (int r = 0; r <= repeats; ++r) {
        const bool keep = r == repeats;
        interpreter::Io io;
        io.write = [&](std::string_view s) {
            if (keep) t.out.append(s);
            else if (::write(devnull, s.data(), s.size()) < 0) return;
        };
        interpreter::Machine m(code, io);
        const double start = now();
        m.run(engine);
        const double took = now() - start;
        if (!keep && took < t.seconds) t.seconds = took;
        if (engine == interpreter::Engine::reference) t.executed = m.executed;
        if (keep) t.stack = m.stack;
    }
    return t;
}

// The best of `repeats` runs of `work`, whose output to `out` is flushed
// inside the time.
template <class Work>
double best(int repeats, std::FILE* out, Work work) {
    double seconds = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const double start = now();
        work();
        std::fflush(out);
        seconds = std::min(seconds, now() - start);
    }
    return seconds;
}

// The literal loop writes through stdio; its output of one more run is
// caught in a memory stream for the comparison.
Timed runliteral(const std::vector<pcode::Instruction>& code, int repeats, std::FILE* nullfile) {
    std::vector<literalins> program;
    for (const auto& i : code) program.push_back({i.op, i.lev, i.arg});
    Timed t;
    t.seconds = best(repeats, nullfile, [&] { literalrun(program.data(), static_cast<int>(program.size()), nullfile); });
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* mem = open_memstream(&buf, &len);
    literalrun(program.data(), static_cast<int>(program.size()), mem);
    std::fclose(mem);
    t.out.assign(buf, len);
    std::free(buf);
    return t;
}


// Seconds one whole process takes, its output thrown away.
double runprocess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = now();
    pid_t pid = 0;
    int status = 1;
    const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid;
    const double took = now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "interpbench: %s failed\n", args[0].c_str());
        std::exit(1);
    }
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int processes(const std::string& quarnrun, const std::string& folder, int repeats) {
    std::printf("%-10s %10s %10s %8s\n", "program", "quarnrun s", "C -O2 s", "jit/C");
    for (const auto& p : programs) {
        std::string base = folder + "/" + p.file;
        base.erase(base.size() - 4);  // quarnrun adds ".cod"
        std::vector<double> jit, native;
        for (int r = 0; r < repeats; ++r) {
            jit.push_back(runprocess({quarnrun, base}));
            native.push_back(runprocess({"/proc/self/exe", "--native", p.name}));
        }
        const double j = median(jit), c = median(native);
        std::printf("%-10s %10.4f %10.4f %7.1fx\n", p.name, j, c, j / c);
    }
    std::printf("whole processes, median of %d; jit/C: quarnrun time over the C time\n", repeats);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--native") {
        for (const auto& p : programs)
            if (p.name == std::string(argv[2])) {
                p.native(stdout);
                return 0;
            }
        std::fprintf(stderr, "interpbench: no program %s\n", argv[2]);
        return 1;
    }
    if (argc >= 3 && std::string(argv[1]) == "--processes")
        return processes(argv[2], argc > 3 ? argv[3] : "bench/interpreter", argc > 4 ? std::atoi(argv[4]) : 7);
    const std::string folder = argc > 1 ? argv[1] : "bench/interpreter";
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const int devnull = ::open("/dev/null", O_WRONLY);
    std::FILE* nullfile = std::fopen("/dev/null", "w");
    if (devnull < 0 || !nullfile) {
        std::fprintf(stderr, "interpbench: cannot open /dev/null\n");
        return 1;
    }
    std::printf("%-10s %12s %9s %9s %9s %9s %9s %10s %8s %8s %9s %8s %8s %8s %8s %9s\n", "program", "instructions",
                "literal s", "checked s", "fast s", "jit s", "C -O2 s", "literal ns", "fast ns", "jit ns", "jit Mips",
                "fast x", "jit x", "jit/C", "cells/C", "jit/cells");
    int status = 0;
    for (const auto& p : programs) {
        const std::string path = folder + "/" + p.file;
        const auto text = common::readfile(path);
        if (!text) {
            std::fprintf(stderr, "interpbench: cannot read %s\n", path.c_str());
            return 1;
        }
        try {
            const auto code = pcode::readcode(*text, pcode::interpcapacity).code;
            const Timed literal = runliteral(code, repeats, nullfile);
            const Timed base = runmachine(code, interpreter::Engine::reference, repeats, devnull);
            const Timed fast = runmachine(code, interpreter::Engine::fast, repeats, devnull);
            const Timed jit = runmachine(code, interpreter::Engine::jit, repeats, devnull);
            const double native = best(repeats, nullfile, [&] { p.native(nullfile); });
            // The C version's output of one more run, for the comparison too.
            char* buf = nullptr;
            std::size_t len = 0;
            std::FILE* mem = open_memstream(&buf, &len);
            p.native(mem);
            std::fclose(mem);
            const std::string nativeout(buf, len);
            std::free(buf);
            // The version over cells: timed alike, then one more run from
            // clear cells, whose result and cells must be the machine's.
            std::string cellscolumns = "        -         -";
            bool cellssame = true;
            if (p.cells) {
                const double cells = best(repeats, nullfile, [&] { std::fprintf(nullfile, "  %6d\n", p.cells()); });
                std::fill(std::begin(cellstack), std::end(cellstack), 0);
                cellssame = common::format("  %6d\n", p.cells()) == fast.out &&
                            std::equal(std::begin(cellstack), std::end(cellstack), base.stack.begin(), base.stack.end());
                cellscolumns = common::format(" %7.1fx %8.1fx", cells / native, jit.seconds / cells);
            }
            const double n = static_cast<double>(base.executed);
            const bool same =
                base.out == fast.out && literal.out == fast.out && jit.out == fast.out && nativeout == fast.out;
            std::printf("%-10s %12llu %9.3f %9.3f %9.3f %9.3f %9.3f %10.3f %8.3f %8.3f %9.0f %7.1fx %7.1fx %7.1fx%s%s%s\n",
                        p.name, static_cast<unsigned long long>(base.executed), literal.seconds, base.seconds,
                        fast.seconds, jit.seconds, native, literal.seconds * 1e9 / n, fast.seconds * 1e9 / n,
                        jit.seconds * 1e9 / n, n / jit.seconds / 1e6, literal.seconds / fast.seconds,
                        literal.seconds / jit.seconds, jit.seconds / native, cellscolumns.c_str(),
                        same ? "" : "  OUTPUT DIFFERS", cellssame ? "" : "  CELLS DIFFER");
            if (!same || !cellssame) status = 1;
        } catch (const common::Failure& f) {
            std::fprintf(stderr, "interpbench: %s: %s", p.name, f.message.c_str());
            return 1;
        }
    }
    std::printf("fast x, jit x: speed against the literal switch loop; jit/C: JIT time over the C time;\n"
                "cells/C: time of the C that writes the machine's cells over the C time; jit/cells: JIT time over it\n");
    return status;
}
