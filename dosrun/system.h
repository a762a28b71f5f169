// Internal to the runner: what its DOS layer and its OS/2 layer share, the
// loop that runs a machine until the system behind it ends the program, and
// the entry of the OS/2 layer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "dosrun/dosrun.h"

namespace dosrun {

// The system a program runs on: it carries out the interrupts the machine
// stops at.
class System {
public:
    virtual ~System() = default;
    // Throws common::Failure for an interrupt or function it does not provide.
    virtual void interrupt(std::uint8_t n) = 0;

    bool ended = false;      // the program has ended
    int status = 0;          // with this status
    std::uint64_t work = 0;  // bytes the services moved, charged to the budget

protected:
    // Ends the program as DOS 5 ends one that divides by zero and has no
    // handler; the OS/2 layer does alike, so both halves of a bound program
    // fail the same way.
    void divideerror(Host& host);
};

// The engine the options ask for: their machine, reset, or a new one kept
// in `own`.
Machine& machinefor(const Options& options, std::unique_ptr<Machine>& own);

// Runs `m` until `sys` ends the program; every other stop is a failure.
Result drive(const std::string& program, Machine& m, System& sys, const Options& options, Host& host);

// Handle 0 as DOS and OS/2 give it to a program: from the console at most
// one line a read, ended by CR LF whatever the host's line end (a last line
// without one gets it, as if Enter had been pressed), and 0 bytes at the
// end; redirected, as many bytes as asked, fewer only at the end.
class Stdin {
public:
    explicit Stdin(Host& host) : host_(host) {}
    std::string read(std::size_t n);

private:
    bool nextline();
    std::string redirected(std::size_t n);
    Host& host_;
    std::string line_;  // what is left of the console line being read
    std::size_t linepos_ = 0;
    bool eof_ = false;
};

// Handles 1 and 2 as DOS and OS/2 write them: `data` to the host's
// `handle`; the bytes taken, none once the host could not write, as on a
// full disk.
std::size_t hostwrite(Host& host, int handle, const std::string& data);

// `n` bytes of guest memory from sg:off, and `bytes` stored there; the
// offset wraps within the segment, as the processor's does.
std::string peekbytes(const Machine& m, std::uint16_t sg, std::uint16_t off, std::size_t n);
void pokebytes(Machine& m, std::uint16_t sg, std::uint16_t off, const std::string& bytes);

// The program's file name as the system gives it to the program: without
// its folder, in capitals.
std::string dosname(const std::string& program);

[[noreturn]] void fail(const std::string& program, const std::string& what);
using common::hex;

// Whether `file` is a bound program whose new header is an OS/2 one.
bool isos2(const std::vector<std::uint8_t>& file);

// Loads the OS/2 half of `file` and runs it with DOSCALLS from the host.
Result runos2(const std::string& program, const std::vector<std::uint8_t>& file,
              const std::vector<std::string>& args, const Options& options, Host& host);

}  // namespace dosrun
