// The MZ writer: the DOS program's entry and stack, its header with the
// relocation table, the image, and the map of segments, groups and publics.
#include <algorithm>

#include "linker/internal.h"

namespace linker::internal {

// Splits the linear start address into CS:IP. The frame must lie at or below the address and
// within 64K of it, since IP is 16 bits: linear 1234h in frame 1200h gives CS 0120h and IP 0034h.
void Linker::entry() {
    const Address a = programstart();
    if (a.linear - a.frame < 0 || a.linear - a.frame > 0xFFFF) fail("start address outside its frame");
    cs_ = static_cast<std::uint16_t>(a.frame >> 4);
    ip_ = static_cast<std::uint16_t>(a.linear - a.frame);
}

// The first stack segment in link order decides SS:SP; without one, a stack is added past the end
// of the program. This sets extrastack_, ss_ and sp_, which exe() writes, so it must run before
// exe().
void Linker::stack() {
    for (int s : order_) {
        const Segment& seg = segments_[s];
        if (seg.combine != Combine::stack) continue;
        const int g = seg.group;
        // In a group (DGROUP) SS is the group's frame, so SS = DS.
        const std::uint32_t fr = g >= 0 ? groups_[g].base : seg.start & ~15u;
        const std::uint32_t top = seg.start + seg.length - fr;
        if (top > 0x10000) fail("stack segment " + seg.name + " outside its 64K frame");
        ss_ = static_cast<std::uint16_t>(fr >> 4);
        // A stack ending exactly at 64K gives SP 0: the first push wraps it to FFFEh, the top word
        // of the frame.
        sp_ = static_cast<std::uint16_t>(top & 0xFFFF);
        return;
    }
    // The added stack starts on a paragraph so that SS can address it, and extrastack_ counts the
    // padding too: memsize_ 1234h puts it at 1240h and adds 0Ch bytes of padding to defaultstack.
    const std::uint32_t fr = (memsize_ + 15) & ~15u;
    extrastack_ = fr - memsize_ + defaultstack;
    ss_ = static_cast<std::uint16_t>(fr >> 4);
    sp_ = defaultstack;
}

Bytes Linker::exe() const {
    const std::uint32_t relocat = half_ == Half::dos ? mz::newrelocs : mz::fixedsize;
    // Whole paragraphs up to the end of the relocation table, which starts
    // past the fixed fields (or at 40h): at least 20h (40h) bytes.
    const std::uint32_t header = static_cast<std::uint32_t>(
        (relocat + mz::relocentry * relocs_.size() + mz::paragraph - 1) / mz::paragraph * mz::paragraph);
    const std::uint32_t total = header + filesize_;
    const std::uint32_t bss = memsize_ - filesize_ + extrastack_;
    Bytes out(header, 0);
    setword(out, mz::e_magic, mz::magic);
    // e_cblp counts the bytes used in the last 512-byte page, with 0 for a full one, and e_cp
    // counts that page too: 1000 bytes give 488 and 2.
    setword(out, mz::e_cblp, total % mz::pagesize);
    setword(out, mz::e_cp, static_cast<std::uint32_t>((total + mz::pagesize - 1) / mz::pagesize));
    setword(out, mz::e_crlc, static_cast<std::uint32_t>(relocs_.size()));
    setword(out, mz::e_cparhdr, header / mz::paragraph);
    setword(out, mz::e_minalloc, static_cast<std::uint32_t>((bss + mz::paragraph - 1) / mz::paragraph));  // BSS and stack
    setword(out, mz::e_maxalloc, 0xFFFF);
    setword(out, mz::e_ss, ss_);
    setword(out, mz::e_sp, sp_);
    setword(out, mz::e_csum, 0);  // unused by DOS
    setword(out, mz::e_ip, ip_);
    setword(out, mz::e_cs, cs_);
    setword(out, mz::e_lfarlc, relocat);
    setword(out, mz::e_ovno, 0);
    for (std::size_t i = 0; i < relocs_.size(); ++i) {
        setword(out, relocat + mz::relocentry * i, relocs_[i].first);
        setword(out, relocat + mz::relocentry * i + 2, relocs_[i].second);
    }
    // Just filesize_ bytes go out; the rest up to memsize_ is left to e_minalloc, which makes DOS
    // reserve it.
    out.insert(out.end(), image_.begin(), image_.begin() + filesize_);
    return out;
}

std::string Linker::map() const {
    std::string m = " Start  Stop   Length Name               Class\n\n";
    for (int s : order_) {
        const Segment& seg = segments_[s];
        // Stop is the last byte's address, so an empty segment shows its start instead of one
        // below it.
        m += common::format(" %05XH %05XH %05XH %-18s %s\n", seg.start,
                            seg.length ? seg.start + seg.length - 1 : seg.start, seg.length, seg.name.c_str(), seg.cls.c_str());
    }
    for (const Group& g : groups_) m += common::format("\n Origin   Group\n %04X:0   %s\n", g.base >> 4, g.name.c_str());
    m += "\n  Address         Publics by Value\n\n";
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (const auto& [key, sym] : publics_) {
        const Loaded& l = modules_[sym.module];
        const Address a = symbol(l, l.m.publics[sym.pub].name);
        rows.emplace_back(a.linear, common::format(" %04X:%04X       %s\n", static_cast<unsigned>(a.frame >> 4),
                                                   static_cast<unsigned>((a.linear - a.frame) & 0xFFFF),
                                                   l.m.publics[sym.pub].name.c_str()));
    }
    // Equal addresses keep the order of publics_.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& r : rows) m += r.second;
    return m + common::format("\nProgram entry point at %04X:%04X\n", cs_, ip_);
}

}  // namespace linker::internal
