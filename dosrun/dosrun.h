// The DOS runner: loads an MZ executable and runs it in 16-bit real mode on
// our own 8086 interpreter (or, as an oracle, on the Unicorn engine) with a
// small DOS layer behind interrupts 20h and 21h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dosrun {

// Guest memory: 1 MiB plus the 64 KiB an FFFF:xxxx address reaches, so a
// segment:offset pair never needs masking.
inline constexpr std::uint32_t memorysize = 0x110000;

struct Registers {
    std::uint16_t ax = 0, cx = 0, dx = 0, bx = 0, sp = 0, bp = 0, si = 0, di = 0;
    std::uint16_t es = 0, cs = 0, ss = 0, ds = 0;
    std::uint16_t ip = 0;
    std::uint16_t flags = 0x0002;
};

// Why a machine stopped running.
enum class Stop : std::uint8_t {
    budget,     // the instruction budget is used up
    interrupt,  // INT n, INTO, BOUND, a divide error (0), a trap (1)
    invalid,    // an opcode the 186 does not have
    halt,       // HLT: nothing can wake the processor
    port,       // IN, OUT, INS, OUTS: no devices here
};

// One 16-bit x86 in real mode with its memory; the DOS layer drives it.
class Machine {
public:
    virtual ~Machine() = default;
    virtual Registers registers() const = 0;
    virtual void setregisters(const Registers& r) = 0;
    virtual void read(std::uint32_t addr, void* dst, std::size_t n) const = 0;
    virtual void write(std::uint32_t addr, const void* src, std::size_t n) = 0;
    // Runs until a stop; `budget` is decreased by the instructions executed.
    // After an interrupt stop IP is past the INT instruction; after a
    // divide error or invalid opcode it is unspecified.
    virtual Stop run(std::uint64_t& budget) = 0;
    virtual std::uint8_t lastinterrupt() const = 0;
    // Back to the state the machine was made in (memory zeroed, registers
    // cleared, nothing translated), for a caller that runs many programs
    // and would rather not make a machine for each.
    virtual void reset() = 0;
    // The guest memory itself, for an engine that runs on another's
    // memory; null where it cannot be shared.
    virtual std::uint8_t* memory() { return nullptr; }
    // Watches stores into the bytes `map` (memorysize of them) marks as
    // nonzero; touched() gives the lowest and highest such byte run()
    // stored into since it was last asked, false for none. For an engine
    // whose translations must notice new code.
    virtual void watch(const std::uint8_t* map) { (void)map; }
    virtual bool touched(std::uint32_t& lo, std::uint32_t& hi) {
        (void)lo;
        (void)hi;
        return false;
    }
};

// Our 8086 (with the 186 additions). Only it can step: run() with a budget
// of one stops a repeated string instruction after one pass.
class Core : public Machine {
public:
    // Runs exactly one instruction (a repeated string instruction as far
    // as the budget goes), with the budget as for run: a Stop::budget with
    // budget left means the instruction is done.
    virtual Stop step(std::uint64_t& budget) = 0;
};

std::unique_ptr<Core> makecpu();
// The Unicorn engine, for comparison, from the shared library `library`
// loaded now; throws common::Failure when it cannot be loaded.
std::unique_ptr<Machine> makeunicorn(const std::string& library = "libunicorn.so.2");
// Our 8086 translated to host code where that is possible (x86-64 Linux),
// with the interpreter core for the rest; elsewhere the core alone. Code
// is translated when it runs a second time, or at once when `eager`.
std::unique_ptr<Machine> makejit(bool eager = false);

// Where the guest's handles 0, 1 and 2 lead.
class Host {
public:
    virtual ~Host() = default;
    // Up to n bytes of raw standard input; 0 at its end.
    virtual std::size_t input(char* buf, std::size_t n) = 0;
    virtual void output(int handle, const char* data, std::size_t n) = 0;  // 1 or 2
    virtual void flush() = 0;
    // Handle 0 is a terminal: DOS reads it as the console, a line at a
    // time; from a file or a pipe a read gets the bytes as many as asked.
    virtual bool console() const { return false; }
    // Some output could not be written (a full disk, a reader gone): every
    // later write takes no bytes, and the run is a failure.
    virtual bool writefailed() const { return false; }
};

// The process's own standard streams, buffered.
std::unique_ptr<Host> makestdhost();

struct Options {
    std::uint64_t budget = 10'000'000'000ull;  // guest instructions before giving up
    bool unicorn = false;                      // run on the oracle instead of our CPU
    bool interpret = false;                    // the interpreter core alone, no translation
    bool eager = false;                        // translate even code that runs once
    bool doshalf = false;                      // run a bound program's DOS half, as DOS would
    // A machine to reset and run on instead of a new one the options above
    // choose; the caller keeps it and has made it of the engine it wants.
    Machine* machine = nullptr;
};

struct Result {
    int status = 0;               // AL of function 4Ch, 0 after int 20h, 1 after a divide error
    std::uint64_t executed = 0;   // guest instructions run
};

// Loads `image` (the bytes of an MZ file named `program`; of a bound OS/2
// program its OS/2 half unless `doshalf`) with the command
// tail built from `args`, runs it to its end and returns its status. Throws
// common::Failure with one line for an invalid executable, an unsupported
// interrupt or function, or a spent budget.
Result run(const std::string& program, const std::vector<std::uint8_t>& image,
           const std::vector<std::string>& args, const Options& options, Host& host);

}  // namespace dosrun
