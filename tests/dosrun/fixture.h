// Shared pieces of the runner's tests: nasm as an independent assembler,
// a minimal MZ wrapper, and a host whose streams are strings.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dosrun/dosrun.h"

namespace dosruntest {

// Assembles 16-bit nasm source (flat binary, origin 0); fails the test
// with nasm's messages when it does not assemble.
std::vector<std::uint8_t> assemble(const std::string& source);

struct Mz {
    std::vector<std::uint8_t> image;              // the load module
    std::vector<std::pair<std::uint16_t, std::uint16_t>> relocs;  // offset, segment
    std::uint16_t cs = 0, ip = 0, ss = 0, sp = 0xFFFE;
    std::uint16_t minalloc = 0x1000;
};
std::vector<std::uint8_t> mzfile(const Mz& mz);

// An executable whose code and data share one segment (CS = SS, DS set by
// the code when it needs it), from nasm source.
std::vector<std::uint8_t> program(const std::string& source);

// The registers as one line, for messages.
std::string show(const dosrun::Registers& r);

class MemoryHost final : public dosrun::Host {
public:
    explicit MemoryHost(std::string input = {}) : in(std::move(input)) {}
    std::size_t input(char* buf, std::size_t n) override;
    void output(int handle, const char* data, std::size_t n) override;
    void flush() override { ++flushes; }
    bool console() const override { return terminal; }
    bool writefailed() const override { return failed; }
    bool terminal = false;  // handle 0 reads as the console
    std::size_t room = std::string::npos;  // output bytes taken before the "disk" is full
    bool failed = false;
    std::string in, out, err;
    std::size_t pos = 0;
    int flushes = 0;
    int flushesatinput = -1;  // flushes before the first read, -1 before one
};

}  // namespace dosruntest
