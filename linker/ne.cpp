// The NE writer: the OS/2 half's entry and stack as its own segment
// numbers, its header, tables, segments and relocation records, and its
// part of the map.
#include <algorithm>

#include "linker/internal.h"

namespace linker::internal {

// Works out the start address, automatic data segment and stack for the NE header. Segment numbers
// there count from 1, with 0 for none, hence the + 1 on indexes into nesegs_.
NeEntry Linker::neentry() const {
    NeEntry e{};
    const Address start = programstart();
    const int cs = neframe(start.frame);
    if (start.absolute || cs < 0) fail("start address in no segment of the OS/2 program");
    e.cs = static_cast<std::uint16_t>(cs + 1);
    e.ip = static_cast<std::uint16_t>(start.linear - start.frame);
    for (std::size_t k = 0; k < nesegs_.size(); ++k)
        if (nesegs_[k].group >= 0 && omf::upper(groups_[nesegs_[k].group].name) == "DGROUP") e.autodata = static_cast<std::uint16_t>(k + 1);
    std::uint32_t data = 0;  // what the automatic data segment holds before the stack
    // Taking the larger of end and fileend keeps the added stack clear of both memory and file
    // contents.
    if (e.autodata) data = std::max(nesegs_[e.autodata - 1].end, nesegs_[e.autodata - 1].fileend) - nesegs_[e.autodata - 1].base;
    int stackseg = -1;
    for (int s : order_)
        if (segments_[s].combine == Combine::stack && stackseg < 0) stackseg = s;
    if (stackseg < 0) {
        if (!e.autodata) fail("no stack segment and no DGROUP to put a stack in");
        e.ss = e.autodata;
        e.stack = defaultstack;
        // SP is the end of the stack after the data. The cast comes before the test, but the test
        // uses the uncut sum; a sum of exactly 10000h passes and gives SP 0, which wraps on the
        // first push.
        e.sp = static_cast<std::uint16_t>(data + defaultstack);
        if (data + defaultstack > 0x10000) fail("DGROUP and its stack are larger than 64K");
        return e;
    }
    const Segment& st = segments_[stackseg];
    const NeSegment& ns = nesegs_[neseg_[stackseg]];
    // Measured from the base of the whole NE segment, because linked segments of a group can share
    // it and SS selects the NE segment.
    const std::uint32_t top = st.start + st.length - ns.base;
    if (top > 0x10000) fail("stack segment " + st.name + " outside its 64K segment");
    e.ss = static_cast<std::uint16_t>(neseg_[stackseg] + 1);
    e.sp = static_cast<std::uint16_t>(top & 0xFFFF);
    // When the NE segment records this stack as its own, its length goes into the header as the
    // stack size and it must sit in the automatic data segment. Otherwise e.stack keeps the 0 from
    // e{}.
    if (ns.stack == stackseg) {
        if (e.ss != e.autodata) fail("stack segment " + st.name + " is in group " + ns.name + ", not in DGROUP");
        e.stack = static_cast<std::uint16_t>(st.length & 0xFFFF);
        if (top == 0x10000 && st.length == 0) fail("DGROUP and its stack are larger than 64K");
    }
    return e;
}

// Builds the NE header through to the last relocation record. The tables come first, then the
// header fields that need their offsets, then the segments. `at` is where the result will stand in
// the file; it enters the sector numbers and the non-resident table's position, which count from
// the start of the file, while the other table offsets count from the NE header.
Bytes Linker::ne(std::uint32_t at, const std::string& modname) const {
    const NeEntry& e = neentry_;
    auto counted = [](Bytes& b, const std::string& name) {
        omf::putname(b, name);  // modulename() keeps it to 255
        b.push_back(0);         // ordinal 0: the module's own name
        b.push_back(0);
    };
    Bytes out(ne::headersize + nesegs_.size() * ne::segmententry, 0);
    const std::size_t segtab = ne::headersize, restab = out.size();
    counted(out, modname);
    out.push_back(0);
    const std::size_t modtab = out.size();
    for (std::uint16_t m : modtab_) addword(out, m);
    const std::size_t imptab = out.size();
    out.insert(out.end(), imptab_.begin(), imptab_.end());
    const std::size_t enttab = out.size();
    out.push_back(0);  // no entry points: the bundle count 0 ends the table
    const std::size_t nrestab = out.size();
    counted(out, modname);  // the description
    out.push_back(0);
    // This has to be tested before segments are appended: it covers the tables, whose
    // header-relative offsets are 16 bits wide.
    if (out.size() > 0xFFFF) fail("tables of the OS/2 program too large");
    out[ne::ne_magic] = 'N';
    out[ne::ne_magic + 1] = 'E';
    out[ne::ne_ver] = 5;
    out[ne::ne_rev] = 1;
    setword(out, ne::ne_enttab, enttab);
    setword(out, ne::ne_cbenttab, nrestab - enttab);
    setword(out, ne::ne_flags, e.autodata ? ne::multipledata | ne::windowcompat : ne::windowcompat);
    setword(out, ne::ne_autodata, e.autodata);
    setword(out, ne::ne_heap, 0);
    setword(out, ne::ne_stack, e.stack);
    setword(out, ne::ne_csip, e.ip);
    setword(out, ne::ne_csip + 2, e.cs);
    setword(out, ne::ne_sssp, e.sp);
    setword(out, ne::ne_sssp + 2, e.ss);
    setword(out, ne::ne_cseg, static_cast<std::uint32_t>(nesegs_.size()));
    setword(out, ne::ne_cmod, static_cast<std::uint32_t>(modtab_.size()));
    // Right only while out ends with the non-resident table, so it must stay ahead of the segment
    // loop.
    setword(out, ne::ne_cbnrestab, out.size() - nrestab);
    setword(out, ne::ne_segtab, segtab);
    setword(out, ne::ne_rsrctab, restab);  // empty: it ends where the next begins
    setword(out, ne::ne_restab, restab);
    setword(out, ne::ne_modtab, modtab);
    setword(out, ne::ne_imptab, imptab);
    const std::uint64_t nres = std::uint64_t(at) + nrestab;
    setword(out, ne::ne_nrestab, nres & 0xFFFF);
    setword(out, ne::ne_nrestab + 2, nres >> 16);
    setword(out, ne::ne_align, neshift);
    out[ne::ne_exetyp] = ne::exeos2;
    for (std::size_t k = 0; k < nesegs_.size(); ++k) {
        const NeSegment& ns = nesegs_[k];
        const std::uint32_t alloc = std::max(ns.end, ns.fileend) - ns.base, length = ns.fileend - ns.base;
        const std::size_t entry = segtab + k * ne::segmententry;
        std::uint16_t flags = static_cast<std::uint16_t>(ne::segdpl3 | (ns.code ? 0 : ne::segdata));
        if (!ns.relocs.empty()) flags |= ne::segreloc;
        setword(out, entry + ne::ns_flags, flags);
        setword(out, entry + ne::ns_minalloc, alloc & 0xFFFF);  // 0: 64K
        // The sector and length stay 0 from the zero-filled table, which marks a segment without
        // file data.
        if (length == 0 && ns.relocs.empty()) continue;     // nothing in the file
        // The padding aligns the position in the file, not in out. With neshift 4, at 410h and
        // out.size() 123h, 533h is rounded up to 540h and out grows to 130h bytes.
        out.resize((at + out.size() + (1u << neshift) - 1) / (1u << neshift) * (1u << neshift) - at, 0);
        const std::uint64_t sector = (std::uint64_t(at) + out.size()) >> neshift;
        if (sector > 0xFFFF) fail("program too large for a bound file");
        setword(out, entry + ne::ns_sector, static_cast<std::uint32_t>(sector));
        setword(out, entry + ne::ns_cbseg, length & 0xFFFF);
        out.insert(out.end(), image_.begin() + ns.base, image_.begin() + ns.fileend);
        if (ns.relocs.empty()) continue;
        // The relocation count and records follow directly on the segment's bytes, where the
        // loader looks for them when segreloc is set.
        addword(out, static_cast<std::uint32_t>(ns.relocs.size()));
        for (const NeReloc& r : ns.relocs) {
            const std::size_t pos = out.size();
            out.resize(pos + ne::relocentry, 0);
            out[pos + ne::nr_stype] = r.source;
            out[pos + ne::nr_flags] = r.flags;
            setword(out, pos + ne::nr_soff, r.offset);
            setword(out, pos + ne::nr_target1, r.target1);
            setword(out, pos + ne::nr_target2, r.target2);
        }
    }
    if (std::uint64_t(at) + out.size() > maxbound) fail("program too large for a bound file");
    return out;
}

std::string Linker::nemap(std::uint32_t at) const {
    const NeEntry& e = neentry_;
    std::string m = "\nOS/2 half: new executable header at " + hex(at, 5) + "H\n\n Seg  Length Alloc  Flags Relocs Name\n\n";
    for (std::size_t k = 0; k < nesegs_.size(); ++k) {
        const NeSegment& ns = nesegs_[k];
        // Length is what the file holds and Alloc what memory takes; uninitialised data at the end
        // makes Alloc larger.
        m += common::format(" %04X %05XH %05XH %s %6u %s\n", static_cast<unsigned>(k + 1), ns.fileend - ns.base,
                            std::max(ns.end, ns.fileend) - ns.base, ns.code ? "CODE" : "DATA", static_cast<unsigned>(ns.relocs.size()), ns.name.c_str());
    }
    if (!imports_.empty()) m += "\n  Import           Entry\n\n";
    for (const auto& [key, imp] : imports_) m += common::format(" %-17s %s\n", imp.name.c_str(), importname(imp).c_str());
    return m + common::format("\nProgram entry point at %04X:%04X, stack at %04X:%04X (%04XH bytes)\n", e.cs, e.ip, e.ss,
                              e.sp, e.stack);
}

std::string modulename(const std::string& objname) {
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole string is kept. The
    // name ends at its first dot: dir/hello.obj gives HELLO, a.b.obj gives A, and .obj gives
    // PROGRAM.
    std::string name = objname.substr(objname.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    if (name.empty()) name = "PROGRAM";
    return omf::upper(name.substr(0, 255));
}

}  // namespace linker::internal
