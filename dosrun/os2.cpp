// The OS/2 1.x layer of the runner: the loader of the NE half of a bound
// program (segments at paragraph addresses, as the family-API loaders did on
// DOS, relocation chains, the start registers OS/2 sets) and DOSCALLS
// DosWrite, DosRead and DosExit carried out by the host. Every import is
// bound at load time; a program that imports anything else is refused
// before it runs.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/failure.h"
#include "dosrun/system.h"
#include "formats/exe.h"

namespace dosrun {
namespace {

namespace ne = formats::ne;
namespace mz = formats::mz;

// Where things live in guest memory: the environment, then the program's
// segments one after another, then the entries of DOSCALLS, all below the
// end of conventional memory.
constexpr std::uint16_t envseg = 0x0080;
constexpr std::uint16_t firstseg = 0x0100;
constexpr std::uint16_t memtop = 0xA000;

// The DOSCALLS entries we provide. Each has a stub in guest memory: an
// interrupt of its own, which the layer carries out, then the far return
// that removes the arguments (pascal convention).
struct Service {
    std::uint16_t ordinal;
    std::uint16_t argbytes;
};
enum : std::size_t { dosexit, dosread, doswrite, services };
constexpr std::array<Service, services> doscalls{{
    {5, 4},     // DosExit(action, result)
    {137, 12},  // DosRead(handle, buffer far, length, read far)
    {138, 12},  // DosWrite(handle, buffer far, length, written far)
}};
constexpr std::uint8_t firstvector = 0xF0;  // DosExit's; the others follow
constexpr std::uint16_t stubsize = 8;
// OS/2 error codes the services return.
constexpr std::uint16_t invalidhandle = 6;

struct Segment {
    std::uint16_t paragraph = 0;  // where it is loaded: its selector
    std::uint32_t size = 0;       // bytes allocated
    std::uint32_t filed = 0;      // bytes loaded from the file
    std::size_t data = 0;         // where they are in the file
    std::uint16_t flags = 0;      // of its table entry
};

// A relocation record, its words read.
struct Relocation {
    std::uint8_t source, flags;
    std::uint16_t site;              // offset of the (first) site in the segment
    std::uint16_t target1, target2;  // segment number and offset, or module and ordinal or name
};

// ------------------------------------------------------------------ loader

class Loader {
public:
    Loader(const std::string& program, const std::vector<std::uint8_t>& file) : program_(program), file_(file) {}

    std::uint16_t stubseg = 0;  // where the DOSCALLS stubs are

    Registers load(const std::vector<std::string>& args, Machine& m) {
        at_ = dword(mz::e_lfanew);
        if (at_ > file_.size() || file_.size() - at_ < ne::headersize) bad("truncated NE header");
        const unsigned count = field(ne::ne_cseg), modules = field(ne::ne_cmod);
        shift_ = field(ne::ne_align);
        if (shift_ == 0) shift_ = 9;  // the loaders' default
        if (shift_ > 15) bad("alignment shift " + std::to_string(shift_) + " above 15");
        if (count == 0) bad("no segments");
        table(ne::ne_segtab, std::size_t(count) * ne::segmententry, "segment table");
        table(ne::ne_modtab, std::size_t(modules) * 2, "module reference table");
        table(ne::ne_imptab, 0, "imported names table");

        const std::uint16_t autodata = field(ne::ne_autodata);
        if (autodata > count) bad("automatic data segment " + std::to_string(autodata) + " of " + std::to_string(count));
        std::uint16_t ss = field(ne::ne_sssp + 2), sp = field(ne::ne_sssp);
        if (ss == 0) ss = autodata;
        std::uint32_t paragraph = firstseg;
        for (unsigned k = 0; k < count; ++k) {
            const std::size_t e = at_ + field(ne::ne_segtab) + k * ne::segmententry;
            const std::uint32_t sector = word(e + ne::ns_sector), cbseg = word(e + ne::ns_cbseg);
            const std::uint32_t minalloc = word(e + ne::ns_minalloc);
            Segment s;
            s.flags = word(e + ne::ns_flags);
            s.filed = sector == 0 ? 0 : ne::segmentlength(cbseg);
            s.size = std::max(ne::segmentlength(minalloc), s.filed);
            if (k + 1 == autodata) {
                // The loader adds the heap, and the stack when it lives here.
                s.size += field(ne::ne_heap) + (ss == autodata ? field(ne::ne_stack) : 0);
                if (s.size > 0x10000) bad("automatic data segment larger than 64 KB");
            }
            if (s.filed && ((std::uint64_t(sector) << shift_) > file_.size() || file_.size() - (std::size_t(sector) << shift_) < s.filed))
                bad("segment " + std::to_string(k + 1) + ": its data lie outside the file");
            s.data = std::size_t(sector) << shift_;
            s.paragraph = static_cast<std::uint16_t>(paragraph);
            paragraph += (s.size + 15) / 16;
            if (paragraph > memtop) fail(program_, "program too big to fit in memory");
            segments_.push_back(s);
        }
        stubseg = static_cast<std::uint16_t>(paragraph);
        if (paragraph + (services * stubsize + 15) / 16 > memtop) fail(program_, "program too big to fit in memory");

        // Segments, with their relocations applied in a copy of each.
        for (unsigned k = 0; k < count; ++k) {
            const Segment& s = segments_[k];
            std::vector<std::uint8_t> bytes(s.size, 0);
            std::copy(file_.begin() + std::ptrdiff_t(s.data), file_.begin() + std::ptrdiff_t(s.data + s.filed), bytes.begin());
            if ((s.flags & ne::segreloc) && s.filed) relocate(k, bytes, s.data + s.filed, modules);
            m.write(std::uint32_t(s.paragraph) << 4, bytes.data(), bytes.size());
        }
        for (std::size_t i = 0; i < services; ++i) {
            const std::uint8_t stub[stubsize] = {0xCD, std::uint8_t(firstvector + i), 0xCA, std::uint8_t(doscalls[i].argbytes),
                                                 std::uint8_t(doscalls[i].argbytes >> 8), 0xF4, 0xF4, 0xF4};
            m.write((std::uint32_t(stubseg) << 4) + std::uint32_t(i * stubsize), stub, stubsize);
        }

        // The environment: no variables, the program's name, then the
        // command line (the name, a 0, the arguments, two 0s).
        const std::string name = dosname(program_);
        std::string tail;
        for (const auto& a : args) tail += (tail.empty() ? "" : " ") + a;
        std::string env(1, '\0');
        env += "C:\\" + name + '\0';
        const std::size_t cmdline = env.size();
        env += name + '\0' + tail + '\0' + '\0';
        if (env.size() > std::size_t(firstseg - envseg) * 16) fail(program_, "command line too long for the environment");
        m.write(std::uint32_t(envseg) << 4, env.data(), env.size());

        // The start registers OS/2 sets.
        const std::uint16_t cs = field(ne::ne_csip + 2), ip = field(ne::ne_csip);
        if (cs == 0 || cs > count) bad("entry point in segment " + std::to_string(cs) + " of " + std::to_string(count));
        if (ip >= segments_[cs - 1].size) bad("entry point outside its segment");
        if (ss == 0 || ss > count) bad("stack in segment " + std::to_string(ss) + " of " + std::to_string(count));
        if (sp == 0) sp = static_cast<std::uint16_t>(segments_[ss - 1].size);  // the top; 64 KB wraps to 0
        else if (sp > segments_[ss - 1].size) bad("stack pointer outside its segment");
        Registers r;
        r.cs = segments_[cs - 1].paragraph;
        r.ip = ip;
        r.ss = segments_[ss - 1].paragraph;
        r.sp = sp;
        r.ds = autodata ? segments_[autodata - 1].paragraph : 0;
        r.es = 0;
        r.bp = 0;
        r.ax = envseg;
        r.bx = static_cast<std::uint16_t>(cmdline);
        r.cx = autodata ? static_cast<std::uint16_t>(segments_[autodata - 1].size) : 0;
        r.flags = 0xF202;  // interrupts enabled
        return r;
    }

private:
    const std::string& program_;
    const std::vector<std::uint8_t>& file_;
    std::size_t at_ = 0;  // of the NE header
    unsigned shift_ = 0;
    std::vector<Segment> segments_;

    [[noreturn]] void bad(const std::string& what) const { fail(program_, "bad NE executable: " + what); }

    std::uint16_t word(std::size_t pos) const {
        if (pos > file_.size() || file_.size() - pos < 2) bad("read beyond the end of the file at " + std::to_string(pos));
        return std::uint16_t(file_[pos] | file_[pos + 1] << 8);
    }
    std::uint32_t dword(std::size_t pos) const { return word(pos) | std::uint32_t(word(pos + 2)) << 16; }
    std::uint16_t field(std::size_t f) const { return word(at_ + f); }
    void table(std::size_t f, std::size_t size, const char* what) const {
        const std::size_t pos = at_ + field(f);
        if (pos > file_.size() || file_.size() - pos < size) bad(std::string(what) + " outside the file");
    }

    // A counted name of the imported-names table.
    std::string impname(std::uint16_t offset) const {
        const std::size_t pos = at_ + field(ne::ne_imptab) + offset;
        if (pos >= file_.size() || file_.size() - pos - 1 < file_[pos]) bad("imported name outside the file");
        return std::string(file_.begin() + std::ptrdiff_t(pos) + 1, file_.begin() + std::ptrdiff_t(pos) + 1 + file_[pos]);
    }

    // The far address an import record resolves to: one of our stubs.
    std::uint32_t import(const Relocation& rec, unsigned modules) const {
        const std::uint16_t module = rec.target1, which = rec.target2;
        if (module == 0 || module > modules) bad("import from module " + std::to_string(module) + " of " + std::to_string(modules));
        const std::string mod = impname(field(std::size_t(field(ne::ne_modtab)) + 2 * (module - 1u)));
        const bool byname = (rec.flags & 3) == ne::importname;
        const std::string entry = byname ? impname(which) : std::to_string(which);
        if (mod == "DOSCALLS" && !byname)
            for (std::size_t i = 0; i < services; ++i)
                if (doscalls[i].ordinal == which) return std::uint32_t(stubseg) << 16 | std::uint32_t(i * stubsize);
        fail(program_, "imports " + common::printable(mod) + "." + common::printable(entry) + ", which this runner does not provide");
    }

    // Applies the relocation records that follow segment k's data at `pos`.
    void relocate(unsigned k, std::vector<std::uint8_t>& seg, std::size_t pos, unsigned modules) {
        const std::uint16_t n = word(pos);
        if ((file_.size() - pos - 2) / ne::relocentry < n) bad("relocation records of segment " + std::to_string(k + 1) + " outside the file");
        const std::string where = " in segment " + std::to_string(k + 1);
        std::vector<bool> patched(seg.size(), false);
        for (std::uint16_t i = 0; i < n; ++i) {
            const std::size_t r = pos + 2 + std::size_t(i) * ne::relocentry;
            const Relocation rec{file_[r + ne::nr_stype], file_[r + ne::nr_flags], word(r + ne::nr_soff),
                                 word(r + ne::nr_target1), word(r + ne::nr_target2)};
            std::uint32_t value;  // segment (paragraph) in the high word, offset in the low
            switch (rec.flags & 3) {
            case ne::internalref: {
                const unsigned target = rec.target1 & 0xFF;  // a byte: the one after it is 0
                if (target == 0xFF) bad("reference to a movable entry" + where);
                if (target == 0 || target > segments_.size()) bad("reference to segment " + std::to_string(target) + where);
                value = std::uint32_t(segments_[target - 1].paragraph) << 16 | rec.target2;
                break;
            }
            case ne::importordinal:
            case ne::importname: value = import(rec, modules); break;
            default: bad("operating-system fixup" + where);
            }
            const std::uint8_t source = rec.source;
            const std::size_t size = ne::sitesize(source);
            if (size == 0) bad("relocation of source type " + std::to_string(source) + where);
            // Writes the value at a site, added to what the site held.
            auto patch = [&](std::size_t at, std::uint32_t held) {
                const std::uint32_t put = (source == ne::srcselector ? value >> 16 : value & 0xFFFF) + held;
                seg[at] = std::uint8_t(put);
                if (size > 1) seg[at + 1] = std::uint8_t(put >> 8);
                if (size == 4) {
                    seg[at + 2] = std::uint8_t(value >> 16);
                    seg[at + 3] = std::uint8_t(value >> 24);
                }
            };
            std::size_t at = rec.site;
            // An additive record patches one site; any other a chain of
            // sites, each holding the offset of the next.
            const bool additive = (rec.flags & ne::additive) != 0 || size == 1;
            for (;;) {
                if (at + size > segments_[k].filed) bad("relocation at " + std::to_string(at) + " outside its segment" + where);
                if (patched[at]) bad("relocation chain loops" + where);
                patched[at] = true;
                const std::uint16_t held = std::uint16_t(seg[at] | (size > 1 ? seg[at + 1] << 8 : 0));
                patch(at, additive ? held : 0);
                if (additive || held == ne::chainend) break;
                at = held;
            }
        }
    }
};

// ------------------------------------------------------------------ services

class Doscalls final : public System {
public:
    Doscalls(std::string program, Machine& m, Host& host, std::uint16_t stubseg)
        : program_(std::move(program)), m_(m), host_(host), stubseg_(stubseg) {}

    void interrupt(std::uint8_t n) override {
        Registers r = m_.registers();
        if (n == 0) return divideerror(host_);
        const std::size_t i = std::size_t(n - firstvector);
        if (n < firstvector || i >= services || r.cs != stubseg_ || r.ip != i * stubsize + 2)
            fail(program_, "interrupt " + hex(n, 2) + "h at " + hex(r.cs, 4) + ":" + hex(std::uint16_t(r.ip - 2), 4) +
                               " (an OS/2 program calls DOSCALLS, not interrupts)");
        // Above the caller's far return address: the last argument first.
        auto arg = [&](unsigned k) { return peekword(r.ss, std::uint16_t(r.sp + 4 + 2 * k)); };
        switch (i) {
        case dosexit:
            host_.flush();
            ended = true;
            status = arg(0) & 0xFF;  // the result code; the action changes nothing here
            return;
        case dosread: r.ax = read(arg(5), arg(4), arg(3), arg(2), arg(1), arg(0)); break;
        case doswrite: r.ax = write(arg(5), arg(4), arg(3), arg(2), arg(1), arg(0)); break;
        }
        m_.setregisters(r);
    }

private:
    std::string program_;
    Machine& m_;
    Host& host_;
    std::uint16_t stubseg_;
    Stdin stdin_{host_};

    std::uint16_t peekword(std::uint16_t sg, std::uint16_t off) const {
        const std::string b = peekbytes(m_, sg, off, 2);
        return std::uint16_t(std::uint8_t(b[0]) | std::uint8_t(b[1]) << 8);
    }
    void pokeword(std::uint16_t sg, std::uint16_t off, std::uint16_t v) {
        pokebytes(m_, sg, off, {char(v), char(v >> 8)});
    }

    // DosRead: handle 0 as the DOS half reads it.
    std::uint16_t read(std::uint16_t handle, std::uint16_t bufseg, std::uint16_t buf, std::uint16_t length,
                       std::uint16_t doneseg, std::uint16_t done) {
        if (handle != 0) {
            pokeword(doneseg, done, 0);
            return invalidhandle;
        }
        const std::string got = stdin_.read(length);
        pokebytes(m_, bufseg, buf, got);
        work += got.size();
        pokeword(doneseg, done, std::uint16_t(got.size()));
        return 0;
    }

    // DosWrite: handles 1 and 2 to the host's streams.
    std::uint16_t write(std::uint16_t handle, std::uint16_t bufseg, std::uint16_t buf, std::uint16_t length,
                        std::uint16_t doneseg, std::uint16_t done) {
        if (handle != 1 && handle != 2) {
            pokeword(doneseg, done, 0);
            return invalidhandle;
        }
        const std::string data = peekbytes(m_, bufseg, buf, length);
        work += data.size();
        pokeword(doneseg, done, std::uint16_t(hostwrite(host_, handle, data)));
        return 0;
    }
};

}  // namespace

bool isos2(const std::vector<std::uint8_t>& file) {
    auto word = [&](std::size_t at) { return std::uint16_t(file[at] | file[at + 1] << 8); };
    if (file.size() < mz::newrelocs || word(mz::e_lfarlc) < mz::newrelocs) return false;
    // Without the old header's signature it is no program at all: the DOS
    // loader says so.
    if (word(mz::e_magic) != mz::magic && word(mz::e_magic) != mz::magicswapped) return false;
    const std::uint32_t at = word(mz::e_lfanew) | std::uint32_t(word(mz::e_lfanew + 2)) << 16;
    if (at > file.size() - 2 || file[at] != 'N' || file[at + 1] != 'E') return false;
    // A header cut short is an OS/2 program the loader refuses; a whole one
    // for another system has a DOS half to run.
    return file.size() - at <= ne::ne_exetyp || file[at + ne::ne_exetyp] == ne::exeos2;
}

Result runos2(const std::string& program, const std::vector<std::uint8_t>& file,
              const std::vector<std::string>& args, const Options& options, Host& host) {
    std::unique_ptr<Machine> own;
    Machine& m = machinefor(options, own);
    Loader loader(program, file);
    m.setregisters(loader.load(args, m));
    Doscalls system(program, m, host, loader.stubseg);
    return drive(program, m, system, options, host);
}

}  // namespace dosrun
