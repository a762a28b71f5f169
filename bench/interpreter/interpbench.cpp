// Interpreter speed, side by side in one run: each benchmark program on the
// literal switch loop (the cycle written down plainly with printf-style
// output, the baseline), on the reference engine (a switch loop with every
// check and our output layer), on the fast engine, on the translated code
// of the JIT, and the same algorithm compiled from C. Prints time, P-code
// instructions per second and the ratios; the output of the literal loop
// and every engine is checked to be the same bytes.
//   interpbench [FOLDER-WITH-COD-FILES] [REPEATS]
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "bench/interpreter/algorithms.h"
#include "bench/interpreter/literal.h"
#include "common/failure.h"
#include "common/textfile.h"
#include "interpreter/interpreter.h"

namespace {

struct Program {
    const char* name;
    const char* file;
    std::function<void(std::FILE*)> native;  // the C version
};

volatile int primelimit = 200000;  // volatile: the C compiler must not fold the work away
volatile int fibarg = 30;
volatile int outputlimit = 300000;

struct Timed {
    double seconds = 1e30;  // best of the repeats
    std::uint64_t executed = 0;
    std::string out;  // the output of one more run, not timed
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
    }
    return t;
}

// The literal loop writes through stdio; its output of one more run is
// caught in a memory stream for the comparison.
Timed runliteral(const std::vector<pcode::Instruction>& code, int repeats, std::FILE* nullfile) {
    std::vector<literalins> program;
    for (const auto& i : code) program.push_back({i.op, i.lev, i.arg});
    Timed t;
    for (int r = 0; r < repeats; ++r) {
        const double start = now();
        literalrun(program.data(), static_cast<int>(program.size()), nullfile);
        std::fflush(nullfile);
        t.seconds = std::min(t.seconds, now() - start);
    }
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* mem = open_memstream(&buf, &len);
    literalrun(program.data(), static_cast<int>(program.size()), mem);
    std::fclose(mem);
    t.out.assign(buf, len);
    std::free(buf);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "bench/interpreter";
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const Program programs[] = {
        {"primes", "primes.cod", [](std::FILE* out) { std::fprintf(out, "  %6d\n", cprimes(primelimit)); }},
        {"fib", "fib.cod", [](std::FILE* out) { std::fprintf(out, "  %6d\n", cfib(fibarg)); }},
        {"output", "output.cod", [](std::FILE* out) { coutput(outputlimit, out); }},
    };
    const int devnull = ::open("/dev/null", O_WRONLY);
    std::FILE* nullfile = std::fopen("/dev/null", "w");
    if (devnull < 0 || !nullfile) {
        std::fprintf(stderr, "interpbench: cannot open /dev/null\n");
        return 1;
    }
    std::printf("%-8s %12s %9s %9s %9s %9s %9s %10s %8s %8s %9s %8s %8s %8s\n", "program", "instructions",
                "literal s", "checked s", "fast s", "jit s", "C -O2 s", "literal ns", "fast ns", "jit ns", "jit Mips",
                "fast x", "jit x", "jit/C");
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
            double native = 1e30;
            for (int r = 0; r < repeats; ++r) {
                const double start = now();
                p.native(nullfile);
                std::fflush(nullfile);
                native = std::min(native, now() - start);
            }
            const double n = static_cast<double>(base.executed);
            const bool same = base.out == fast.out && literal.out == fast.out && jit.out == fast.out;
            std::printf("%-8s %12llu %9.3f %9.3f %9.3f %9.3f %9.3f %10.3f %8.3f %8.3f %9.0f %7.1fx %7.1fx %7.1fx%s\n",
                        p.name, static_cast<unsigned long long>(base.executed), literal.seconds, base.seconds,
                        fast.seconds, jit.seconds, native, literal.seconds * 1e9 / n, fast.seconds * 1e9 / n,
                        jit.seconds * 1e9 / n, n / jit.seconds / 1e6, literal.seconds / fast.seconds,
                        literal.seconds / jit.seconds, jit.seconds / native, same ? "" : "  OUTPUT DIFFERS");
            if (!same) status = 1;
        } catch (const common::Failure& f) {
            std::fprintf(stderr, "interpbench: %s: %s", p.name, f.message.c_str());
            return 1;
        }
    }
    std::printf("fast x, jit x: speed against the literal switch loop; jit/C: JIT time over the C time\n");
    return status;
}
