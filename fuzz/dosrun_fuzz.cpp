// libFuzzer target of the runner: the input is an executable image (a
// bound one runs its OS/2 half); when it starts with an NE signature, an NE
// header and what follows it, placed behind a DOS half of 40h bytes so the
// fuzzer works on the OS/2 loader directly; otherwise raw 8086 code placed
// in a minimal executable, so the fuzzer reaches the CPU without first
// having to learn the header. Runs with a small instruction budget and an
// input of a few lines, read as the console or as a file, and a host that
// takes only so many bytes of output now and then; every failure must be a
// common::Failure, and the
// translating engine must end exactly as the interpreter core does: the
// same output, status, message and instruction count (every seventh input
// with everything translated, even code that runs once: translating it all
// costs several times a whole run otherwise).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/failure.h"
#include "dosrun/dosrun.h"
#include "formats/exe.h"

namespace {

class Host final : public dosrun::Host {
public:
    explicit Host(std::size_t seed) : console_(seed / 2 % 2 == 0), room_(seed % 5 == 0 ? 100 : SIZE_MAX) {}
    bool console() const override { return console_; }
    bool writefailed() const override { return written.size() > room_; }
    std::size_t input(char* buf, std::size_t n) override {
        static constexpr char text[] = "12\n-7\r\nabc\n";
        n = std::min(n, sizeof text - 1 - pos_);
        std::memcpy(buf, text + pos_, n);
        pos_ += n;
        return n;
    }
    void output(int handle, const char* data, std::size_t n) override {
        written += char('0' + handle);
        written.append(data, n);
    }
    void flush() override {}
    std::string written;

private:
    bool console_;
    std::size_t room_;  // bytes of output taken before the host fails
    std::size_t pos_ = 0;
};

namespace mz = formats::mz;

// Stores a header field, a little-endian word.
void put(std::vector<std::uint8_t>& f, std::size_t at, std::size_t v) {
    f[at] = std::uint8_t(v);
    f[at + 1] = std::uint8_t(v >> 8);
}

// A header of 32 bytes, no relocations, CS = SS = the image, SP = FFFEh.
std::vector<std::uint8_t> wrap(const std::uint8_t* code, std::size_t size) {
    constexpr std::size_t header = 2 * mz::paragraph;
    const std::size_t total = header + size;
    std::vector<std::uint8_t> f(header, 0);
    put(f, mz::e_magic, mz::magic);
    put(f, mz::e_cblp, total % mz::pagesize);
    put(f, mz::e_cp, (total + mz::pagesize - 1) / mz::pagesize);
    put(f, mz::e_cparhdr, header / mz::paragraph);
    put(f, mz::e_minalloc, 0x1000);
    put(f, mz::e_maxalloc, 0xFFFF);
    put(f, mz::e_sp, 0xFFFE);
    put(f, mz::e_lfarlc, header);
    f.insert(f.end(), code, code + size);
    return f;
}

// The DOS half of a bound file with nothing in it: an MZ header of 40h
// bytes whose new header follows at once.
std::vector<std::uint8_t> stub(const std::uint8_t* ne, std::size_t size) {
    std::vector<std::uint8_t> f(mz::newrelocs, 0);
    put(f, mz::e_magic, mz::magic);
    put(f, mz::e_cblp, mz::newrelocs);                     // 40h bytes in the last page
    put(f, mz::e_cp, 1);                                   // one page
    put(f, mz::e_cparhdr, mz::newrelocs / mz::paragraph);  // header of 4 paragraphs
    put(f, mz::e_lfarlc, mz::newrelocs);
    put(f, mz::e_lfanew, mz::newrelocs);
    f.insert(f.end(), ne, ne + size);
    return f;
}

// The engines, made once: making one takes longer than most runs, and a
// reset machine is as good as a new one.
struct Engines {
    std::unique_ptr<dosrun::Machine> lazy = dosrun::makejit(false);
    std::unique_ptr<dosrun::Machine> eager = dosrun::makejit(true);
    std::unique_ptr<dosrun::Machine> core = dosrun::makecpu();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000) return 0;
    const unsigned signature = size >= 2 ? data[0] | data[1] << 8 : 0;  // the first two bytes as a word
    const bool exe = signature == mz::magic || signature == mz::magicswapped;
    const bool ne = size >= 2 && data[0] == 'N' && data[1] == 'E';
    std::vector<std::uint8_t> image = exe ? std::vector<std::uint8_t>(data, data + size) : ne ? stub(data, size) : wrap(data, size);
    static Engines engines;
    std::string outcome[2];
    for (int engine = 0; engine < 2; ++engine) {
        Host host(size);
        dosrun::Options options;
        // Enough for a small program to end (the seed printing a greeting
        // takes 300 to 500); a loop is cut soon.
        options.budget = 500;
        options.machine = engine == 1 ? engines.core.get() : size % 7 == 1 ? engines.eager.get() : engines.lazy.get();
        std::string& o = outcome[engine];
        try {
            dosrun::Result r = dosrun::run("fuzz.exe", image, {"a", "b"}, options, host);
            o = "status " + std::to_string(r.status) + " after " + std::to_string(r.executed);
        } catch (const common::Failure& f) {
            if (f.message.empty() || f.message.back() != '\n' || f.message.find('\n') != f.message.size() - 1) {
                // Divide overflow is the only text with line ends inside, and
                // it goes to the host, not into a Failure.
                __builtin_trap();
            }
            o = f.message;
        }
        o += host.written;
        // What the run allocated is freed within it, as libFuzzer expects
        // of an input that leaks nothing. The next run resets the machine
        // again, as every run does; without this one, an input that
        // allocates more than the one before has libFuzzer run it a second
        // time and search for leaks, which slows the whole fuzzing by a sixth.
        options.machine->reset();
    }
    if (outcome[0] != outcome[1]) {
        std::fprintf(stderr, "translating engine: %s\ninterpreter core:   %s\n", outcome[0].c_str(), outcome[1].c_str());
        __builtin_trap();
    }
    return 0;
}
