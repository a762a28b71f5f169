// The DOS side of the runner: the MZ loader (header, relocations, PSP with
// the command tail, registers), the interrupt 20h/21h services the generated
// programs use, and handle 0 read as DOS reads it: the console a line at a
// time, a redirected file or pipe as many bytes as asked. The same layer drives
// our CPU and the Unicorn oracle through the Machine interface.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/failure.h"
#include "common/text.h"
#include "dosrun/dosrun.h"
#include "dosrun/system.h"
#include "formats/exe.h"

namespace dosrun {

[[noreturn]] void fail(const std::string& program, const std::string& what) {
    throw common::Failure("dosrun: " + common::printable(program) + ": " + what + "\n");
}


namespace {

// ------------------------------------------------------------------ layout

// Where the program lives in guest memory. The environment sits just below
// the PSP; the program may use everything up to the end of conventional
// memory, as DOS grants a program all of it.
constexpr std::uint16_t envseg = 0x00E0;     // 512 bytes up to the PSP
constexpr std::uint16_t pspseg = 0x0100;
constexpr std::uint16_t loadseg = pspseg + 0x10;  // the PSP is 256 bytes
constexpr std::uint16_t memtop = 0xA000;     // 640 KiB
constexpr std::size_t maxtail = 126;         // DOS: length byte, 126 characters, CR

using namespace formats::mz;  // the header fields


// ------------------------------------------------------------------ loader

// Builds the memory image and the start registers; refuses anything that
// DOS itself would not load.
Registers load(const std::string& program, const std::vector<std::uint8_t>& file,
               const std::vector<std::string>& args, Machine& m) {
    if (file.size() < fixedsize) fail(program, "not an MZ executable: truncated header");
    auto word = [&](std::size_t at) { return std::uint16_t(file[at] | file[at + 1] << 8); };
    if (word(e_magic) != magic && word(e_magic) != magicswapped) fail(program, "not an MZ executable: no MZ signature");
    if (word(e_cp) == 0 || word(e_cblp) >= pagesize) fail(program, "not an MZ executable: bad page counts");
    const std::size_t declared = std::size_t(word(e_cp)) * pagesize - (word(e_cblp) ? pagesize - word(e_cblp) : 0);
    const std::size_t headersize = std::size_t(word(e_cparhdr)) * paragraph;
    if (declared > file.size()) fail(program, "truncated: the header promises " + std::to_string(declared) + " bytes");
    if (headersize < fixedsize || headersize > declared) fail(program, "not an MZ executable: bad header size");
    const std::size_t relocend = std::size_t(word(e_lfarlc)) + std::size_t(word(e_crlc)) * relocentry;
    if (word(e_crlc) && relocend > file.size()) fail(program, "relocation table beyond the end of the file");

    const std::size_t imagesize = declared - headersize;
    const std::size_t paragraphs = (imagesize + paragraph - 1) / paragraph + word(e_minalloc);
    if (paragraphs > std::size_t(memtop - loadseg))
        fail(program, "program too big to fit in memory");

    std::vector<std::uint8_t> image(file.begin() + std::ptrdiff_t(headersize),
                                    file.begin() + std::ptrdiff_t(declared));
    for (std::size_t i = 0; i < word(e_crlc); ++i) {
        std::size_t at = word(e_lfarlc) + i * relocentry;
        std::size_t where = std::size_t(word(at + 2)) * 16 + word(at);
        if (where + 2 > image.size()) fail(program, "relocation out of range of the load image");
        std::uint16_t v = std::uint16_t(image[where] | image[where + 1] << 8);
        v = std::uint16_t(v + loadseg);
        image[where] = std::uint8_t(v);
        image[where + 1] = std::uint8_t(v >> 8);
    }

    // The command tail: each argument after one blank, then CR.
    std::string tail;
    for (const auto& a : args) tail += " " + a;
    if (tail.size() > maxtail) fail(program, "command line longer than " + std::to_string(maxtail) + " characters");

    std::array<std::uint8_t, 256> psp{};
    psp[0x00] = 0xCD; psp[0x01] = 0x20;             // INT 20h, for a RET to offset 0
    psp[0x02] = std::uint8_t(memtop); psp[0x03] = std::uint8_t(memtop >> 8);
    psp[0x2C] = std::uint8_t(envseg); psp[0x2D] = std::uint8_t(envseg >> 8);
    psp[0x50] = 0xCD; psp[0x51] = 0x21; psp[0x52] = 0xCB;  // INT 21h, RETF
    std::fill(psp.begin() + 0x5D, psp.begin() + 0x68, ' ');  // empty FCB names
    std::fill(psp.begin() + 0x6D, psp.begin() + 0x78, ' ');
    psp[0x80] = std::uint8_t(tail.size());
    std::memcpy(psp.data() + 0x81, tail.data(), tail.size());
    psp[0x81 + tail.size()] = 0x0D;

    // An empty environment, then the count 1 and the program's name.
    std::string env(2, '\0');
    env += std::string("\x01\0", 2);
    const std::string name = dosname(program);
    if (name.size() <= 64) env += "C:\\" + name;
    env += '\0';

    m.write(std::uint32_t(envseg) << 4, env.data(), env.size());
    m.write(std::uint32_t(pspseg) << 4, psp.data(), psp.size());
    if (!image.empty()) m.write(std::uint32_t(loadseg) << 4, image.data(), image.size());

    Registers r;
    r.cs = std::uint16_t(word(e_cs) + loadseg);
    r.ip = word(e_ip);
    r.ss = std::uint16_t(word(e_ss) + loadseg);
    r.sp = word(e_sp);
    r.ds = r.es = pspseg;
    r.flags = 0xF202;  // interrupts enabled
    return r;
}

// ------------------------------------------------------------------ services

class Dos final : public System {
public:
    Dos(std::string program, Machine& m, Host& host) : program_(std::move(program)), m_(m), host_(host) {}


    // Carries out interrupt n for the stopped machine; throws for one we do
    // not provide.
    void interrupt(std::uint8_t n) override {
        Registers r = m_.registers();
        switch (n) {
        case 0x00: divideerror(host_); return;
        case 0x20:
            ended = true;
            status = 0;
            return;
        case 0x21: break;
        default:
            fail(program_, "unsupported interrupt " + hex(n, 2) + "h");
        }
        const std::uint8_t ah = std::uint8_t(r.ax >> 8);
        switch (ah) {
        case 0x02: {
            char c = char(r.dx);
            host_.output(1, &c, 1);
            r.ax = std::uint16_t((r.ax & 0xFF00) | (r.dx & 0xFF));
            break;
        }
        case 0x09: {
            // The text up to '$', read a piece at a time: most are short,
            // a search through the segment is 64 KiB.
            std::string text;
            for (;;) {
                if (text.size() > 0xFFFF) fail(program_, "function 09h: no '$' within the segment");
                const std::size_t piece = std::min<std::size_t>(256, 0x10000 - text.size());
                const std::string got = peekbytes(m_, r.ds, std::uint16_t(r.dx + text.size()), piece);
                const std::size_t end = got.find('$');
                text.append(got, 0, end);
                if (end != std::string::npos) break;
            }
            work += text.size();
            host_.output(1, text.data(), text.size());
            r.ax = std::uint16_t((r.ax & 0xFF00) | '$');
            break;
        }
        case 0x30:  // DOS 5.0, OEM 0, no serial number
            r.ax = 0x0005;
            r.bx = 0;
            r.cx = 0;
            break;
        case 0x3F: readfile(r); break;
        case 0x40: writefile(r); break;
        case 0x4C:
            ended = true;
            status = r.ax & 0xFF;
            return;
        default:
            fail(program_, "unsupported function " + hex(ah, 2) + "h of interrupt 21h");
        }
        m_.setregisters(r);
    }

private:
    std::string program_;
    Machine& m_;
    Host& host_;
    Stdin stdin_{host_};

    static void succeed(Registers& r, std::uint16_t ax) { r.ax = ax; r.flags &= ~1u; }
    static void error(Registers& r, std::uint16_t code) { r.ax = code; r.flags |= 1u; }

    // 3Fh: handle 0, from the console at most one line a call.
    void readfile(Registers& r) {
        if (r.bx != 0) return error(r, 6);  // invalid handle
        if (r.cx == 0) return succeed(r, 0);
        const std::string got = stdin_.read(r.cx);
        pokebytes(m_, r.ds, r.dx, got);
        work += got.size();
        succeed(r, std::uint16_t(got.size()));
    }

    // 40h: handles 1 and 2 (and 0, the console) to the host's streams.
    void writefile(Registers& r) {
        if (r.bx > 2) return error(r, 6);
        const std::string data = peekbytes(m_, r.ds, r.dx, r.cx);
        work += data.size();
        succeed(r, std::uint16_t(hostwrite(host_, r.bx == 2 ? 2 : 1, data)));
    }
};

// ------------------------------------------------------------------ host

// Standard streams through write(2), each buffered; switching streams or
// blocking for input flushes, so a terminal sees the order the guest wrote.
class StdHost final : public Host {
public:
    StdHost() : console_(isatty(0) != 0) {}
    ~StdHost() override {
        try {
            flush();
        } catch (const common::ReaderGone&) {
            // told already, or nobody left to tell: the run is over either way
        }
    }
    bool console() const override { return console_; }
    bool writefailed() const override { return failed_; }
    std::size_t input(char* buf, std::size_t n) override {
        if (inpos_ == in_.size()) {
            in_.resize(4096);
            inpos_ = 0;
            ssize_t got;
            do got = ::read(0, in_.data(), in_.size());
            while (got < 0 && errno == EINTR);
            in_.resize(got > 0 ? std::size_t(got) : 0);
        }
        n = std::min(n, in_.size() - inpos_);
        std::memcpy(buf, in_.data() + inpos_, n);
        inpos_ += n;
        return n;
    }
    void output(int handle, const char* data, std::size_t n) override {
        if (failed_) return;
        if (handle != last_) flush();
        last_ = handle;
        buffer_.append(data, n);
        if (buffer_.size() >= 1 << 16) flush();
    }
    void flush() override {
        std::size_t done = 0;
        while (done < buffer_.size()) {
            ssize_t put = ::write(last_ == 2 ? 2 : 1, buffer_.data() + done, buffer_.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {  // a full disk, a closed stream
                failed_ = true;
                gone_ = put < 0 && errno == EPIPE;
                break;
            }
            done += std::size_t(put);
        }
        buffer_.clear();
        // The reader has gone (`| head`): the program ends here, quietly,
        // rather than run on with nobody to read what it writes.
        if (gone_) throw common::ReaderGone();
    }

private:
    bool console_;
    bool failed_ = false;
    bool gone_ = false;  // a write met EPIPE
    std::string buffer_;
    int last_ = 1;
    std::string in_;
    std::size_t inpos_ = 0;
};

}  // namespace

// ------------------------------------------------------------------ handle 0

// One host line, ended by CR LF however the host ended it; a last line
// without a line end gets one too, as if Enter had been pressed.
bool Stdin::nextline() {
    line_.clear();
    linepos_ = 0;
    if (eof_) return false;
    host_.flush();
    char c;
    for (;;) {
        if (host_.input(&c, 1) == 0) { eof_ = true; break; }
        if (c == '\n') break;
        line_ += c;
    }
    if (eof_ && line_.empty()) return false;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    line_ += "\r\n";
    return true;
}

// As many bytes as asked from a redirected handle 0, fewer only at the
// end of the input, as DOS reads a file.
std::string Stdin::redirected(std::size_t n) {
    std::string got(n, '\0');
    std::size_t have = 0;
    if (!eof_) host_.flush();
    while (have < n && !eof_) {
        const std::size_t k = host_.input(got.data() + have, n - have);
        if (k == 0) eof_ = true;
        have += k;
    }
    got.resize(have);
    return got;
}

std::string Stdin::read(std::size_t n) {
    if (n == 0) return {};
    if (!host_.console()) return redirected(n);
    if (linepos_ >= line_.size() && !nextline()) return {};
    std::string got = line_.substr(linepos_, std::min(n, line_.size() - linepos_));
    linepos_ += got.size();
    return got;
}

std::size_t hostwrite(Host& host, int handle, const std::string& data) {
    if (!host.writefailed()) host.output(handle, data.data(), data.size());
    return host.writefailed() ? 0 : data.size();
}

// ------------------------------------------------------------------ shared with OS/2

void System::divideerror(Host& host) {
    static constexpr char divideoverflow[] = "\r\nDivide overflow\r\n";
    host.flush();
    host.output(2, divideoverflow, sizeof divideoverflow - 1);
    ended = true;
    status = 1;
}

namespace {
// Calls move(linear address, bytes done, run) for the `n` bytes from sg:off
// in runs that end where the offset wraps, so peekbytes and pokebytes move
// them a run at a time, not one byte at a time through the machine.
template <class Move>
void inruns(std::uint16_t sg, std::uint16_t off, std::size_t n, Move move) {
    for (std::size_t done = 0; done < n;) {
        const std::uint16_t at = std::uint16_t(off + done);
        const std::size_t run = std::min<std::size_t>(n - done, 0x10000 - at);
        move((std::uint32_t(sg) << 4) + at, done, run);
        done += run;
    }
}
}  // namespace

std::string peekbytes(const Machine& m, std::uint16_t sg, std::uint16_t off, std::size_t n) {
    std::string bytes(n, '\0');
    inruns(sg, off, n, [&](std::uint32_t at, std::size_t done, std::size_t run) { m.read(at, &bytes[done], run); });
    return bytes;
}

void pokebytes(Machine& m, std::uint16_t sg, std::uint16_t off, const std::string& bytes) {
    inruns(sg, off, bytes.size(),
           [&](std::uint32_t at, std::size_t done, std::size_t run) { m.write(at, &bytes[done], run); });
}

std::string dosname(const std::string& program) {
    std::string name = program.substr(program.find_last_of('/') + 1);
    for (auto& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::unique_ptr<Host> makestdhost() { return std::make_unique<StdHost>(); }

Machine& machinefor(const Options& options, std::unique_ptr<Machine>& own) {
    if (options.machine) {
        options.machine->reset();
        return *options.machine;
    }
    own = options.unicorn ? makeunicorn() : options.interpret ? makecpu() : makejit(options.eager);
    return *own;
}

Result run(const std::string& program, const std::vector<std::uint8_t>& image,
           const std::vector<std::string>& args, const Options& options, Host& host) {
    if (!options.doshalf && isos2(image)) return runos2(program, image, args, options, host);
    std::unique_ptr<Machine> own;
    Machine& m = machinefor(options, own);
    m.setregisters(load(program, image, args, m));
    Dos dos(program, m, host);
    return drive(program, m, dos, options, host);
}

Result drive(const std::string& program, Machine& m, System& sys, const Options& options, Host& host) {
    std::uint64_t budget = options.budget;
    while (!sys.ended) {
        Stop why = m.run(budget);
        Registers r = m.registers();
        std::string at = hex(r.cs, 4) + ":" + hex(r.ip, 4);
        switch (why) {
        case Stop::budget:
            host.flush();
            fail(program, "instruction budget of " + std::to_string(options.budget) + " used up at " + at);
        case Stop::halt: host.flush(); fail(program, "HLT at " + at + " with no interrupt to wake it");
        case Stop::port: host.flush(); fail(program, "port input or output at " + at + " (no devices)");
        case Stop::invalid: host.flush(); fail(program, "invalid opcode at " + at);
        case Stop::interrupt:
            try {
                sys.interrupt(m.lastinterrupt());
            } catch (...) {
                host.flush();
                throw;
            }
            // A loop of long DOS calls must end with the budget too.
            budget -= std::min(budget, sys.work);
            sys.work = 0;
            break;
        }
    }
    host.flush();
    if (host.writefailed()) fail(program, "cannot write to standard output");
    return Result{sys.status, options.budget - budget};
}

}  // namespace dosrun
