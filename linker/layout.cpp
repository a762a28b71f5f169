// Segment and group layout: the order of the segments in the image, their
// places, the groups' frames, the segments of the OS/2 half, the modules'
// bytes placed, and the addresses of segments, symbols, fixup targets and
// frames in that layout.
#include <algorithm>
#include <cstdint>

#include "linker/internal.h"

namespace linker::internal {

// Turns the combined segments into addresses. order() fills order_, layout() walks it to give each
// segment a start and each group a base, and for the OS/2 half nesegments() folds the same order
// into NE segments and indexes their frames. place() copies module bytes to those starts. The
// address functions at the end only read these results, so layout() has to come first, and
// symbol() can answer for MAINSTART only after build() has stored the result of startof().
bool Linker::endswith(const std::string& s, const char* tail) {
    const std::string u = omf::upper(s), t = tail;
    return u.size() >= t.size() && u.compare(u.size() - t.size(), t.size(), t) == 0;
}

// Fills order_ with indices into segments_ and leaves segments_ itself alone, because segmap,
// groups and combined_ all hold indices into it.
void Linker::order() {
    const int n = static_cast<int>(segments_.size());
    if (dosseg_) {
        // Code, then other segments outside DGROUP, then DGROUP: BEGDATA,
        // other data, BSS, and the stack last.
        int dgroup = -1;
        for (std::size_t g = 0; g < groups_.size(); ++g)
            if (omf::upper(groups_[g].name) == "DGROUP") dgroup = static_cast<int>(g);
        // The tests run top down, so a class ending in CODE ranks 0 even inside DGROUP. Without a
        // DGROUP, dgroup stays -1, which would equal the group of an ungrouped segment; the second
        // half of the test sends those to 1 as well.
        auto rank = [&](int s) {
            const Segment& seg = segments_[s];
            if (endswith(seg.cls, "CODE")) return 0;
            if (seg.group != dgroup || dgroup < 0) return 1;
            if (omf::upper(seg.cls) == "BEGDATA") return 2;
            if (omf::upper(seg.cls) == "BSS") return 4;
            if (omf::upper(seg.cls) == "STACK" || seg.combine == Combine::stack) return 5;
            return 3;
        };
        // One pass per rank keeps segments of equal rank in their order of appearance.
        for (int r = 0; r <= 5; ++r)
            for (int s = 0; s < n; ++s)
                if (rank(s) == r) order_.push_back(s);
        return;
    }
    // Segments of one class together, classes in order of appearance.
    std::vector<bool> done(n, false);
    for (int s = 0; s < n; ++s) {
        if (done[s]) continue;
        // Classes CODE, DATA, code at indices 0, 1, 2 give the order 0, 2, 1.
        for (int t = s; t < n; ++t)
            if (!done[t] && omf::upper(segments_[t].cls) == omf::upper(segments_[s].cls)) {
                order_.push_back(t);
                done[t] = true;
            }
    }
}

void Linker::layout() {
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const int s = order_[i];
        Segment& seg = segments_[s];
        // Each segment of the OS/2 half starts on a paragraph, so that
        // its frame is its first byte.
        const int g = seg.group;
        const bool first = g < 0 || i == 0 || segments_[order_[i - 1]].group != g;
        const std::uint32_t align = half_ == Half::os2 && first ? std::max<std::uint32_t>(seg.align, 16) : seg.align;
        // Rounds up: at 0x123 with align 16 becomes 0x130. The division needs align to be at least
        // 1, which addmodule() ensures by starting each segment at 1.
        at = (at + align - 1) / align * align;
        seg.start = at;
        at += seg.length;
        if (at > maxprogram) fail("program too large for DOS (" + std::to_string(at) + " bytes)");
        // Ends up as the end of the last segment with data. If data ends at 0x200 and BSS at
        // 0x500, filesize_ is 0x200 and memsize_ 0x500.
        if (seg.hasdata) filesize_ = at;
    }
    memsize_ = at;
    for (Group& g : groups_) {
        if (g.segments.empty()) continue;
        std::uint32_t lo = UINT32_MAX, hi = 0;
        for (int s : g.segments) {
            lo = std::min(lo, segments_[s].start);
            hi = std::max(hi, segments_[s].start + segments_[s].length);
        }
        // A frame is a multiple of 16, so a group whose lowest segment starts at 0x128 gets base
        // 0x120 and its first byte has offset 8. The span is measured from this base, and exactly
        // 0x10000 still fits, since the last offset is then 0xFFFF.
        g.base = lo & ~15u;
        if (hi - g.base > 0x10000) fail("group " + g.name + " is larger than 64K (" + std::to_string(hi - g.base) + " bytes)");
    }
}

void Linker::nesegments() {
    neseg_.assign(segments_.size(), -1);
    std::vector<int> ofgroup(groups_.size(), -1);  // group -> its NE segment
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const int s = order_[i];
        const Segment& seg = segments_[s];
        const int g = seg.group;
        int n = g >= 0 ? ofgroup[g] : -1;
        // ofgroup is set only by an earlier segment of the group, so i is at least 1 here and the
        // look back is in range.
        if (n >= 0 && segments_[order_[i - 1]].group != g) fail("group " + groups_[g].name + " is not contiguous (segment " + segments_[order_[i - 1]].name + " lies inside it)");
        if (n < 0) {
            n = static_cast<int>(nesegs_.size());
            NeSegment ns;
            ns.group = g;
            // A grouped NE segment stands for the whole group and has no single segment; an
            // ungrouped segment gets an NE segment to itself.
            ns.segment = g < 0 ? s : -1;
            ns.name = g < 0 ? seg.name : groups_[g].name;
            ns.base = g < 0 ? seg.start : groups_[g].base;
            ns.end = ns.fileend = ns.base;
            nesegs_.push_back(ns);
            if (g >= 0) ofgroup[g] = n;
        }
        // Taken only now, because the push_back above may move the elements of nesegs_.
        NeSegment& ns = nesegs_[n];
        neseg_[s] = n;
        // Once a group has its stack, any further segment of that group fails, a second stack
        // included.
        if (ns.stack >= 0) fail("stack segment " + segments_[ns.stack].name + " is not the last of group " + ns.name);
        // The padding before a stack belongs to the data, so that the
        // stack the loader adds begins where the header's SP expects.
        if (g >= 0 && seg.combine == Combine::stack) {
            ns.stack = s;
            ns.end = seg.start;
        } else {
            ns.end = seg.start + seg.length;
        }
        if (seg.hasdata) ns.fileend = seg.start + seg.length;
        ns.code = ns.code || endswith(seg.cls, "CODE");
        if (ns.end - ns.base > 0x10000) fail("segment " + ns.name + " is larger than 64K");
    }
    if (nesegs_.size() > 254) fail("more than 254 segments");
    // Empty segments may share a base: the first one owns the frame.
    for (std::size_t k = 0; k < nesegs_.size(); ++k) neframes_.emplace(nesegs_[k].base, static_cast<int>(k));
}

// The lookup is exact: the key is the linear address of an NE segment's base, not a paragraph
// number, and -1 means that no NE segment begins there.
int Linker::neframe(std::int64_t frame) const {
    const auto it = neframes_.find(frame);
    return it == neframes_.end() ? -1 : it->second;
}

void Linker::place(int mi) {
    const Loaded& l = modules_[mi];
    for (std::size_t i = 0; i < l.m.segments.size(); ++i) {
        const omf::Segdef& s = l.m.segments[i];
        const std::uint32_t at = segments_[l.segmap[i]].start + l.pieceoffset[i];
        // Bytes the module did not fill are skipped. They keep the zero from build(), or, where
        // common pieces overlay each other, what another module put there.
        for (std::size_t k = 0; k < s.data.size(); ++k)
            if (s.filled[k]) image_[at + k] = s.data[k];
    }
}

// s counts within the module; segmap turns it into the combined segment, and pieceoffset adds
// where this module's piece begins in it.
Address Linker::segaddress(const Loaded& l, int s) const {
    const int g = l.segmap[s];
    return {segments_[g].start + l.pieceoffset[s], segframe(g), false};
}

// The module's own locals hide publics of the same name. The name must be a local, a public or
// MAINSTART: for an import, publics_.at() would throw, so callers have to sort imports out first.
Address Linker::symbol(const Loaded& l, const std::string& name) const {
    const std::string key = omf::upper(name);
    if (key == mainstart && startup_ >= 0 && !l.locals.count(key) && !publics_.count(key)) return *mainstart_;
    const auto loc = l.locals.find(key);
    const Loaded& owner = loc != l.locals.end() ? l : modules_[publics_.at(key).module];
    const omf::Public& p = owner.m.publics[loc != l.locals.end() ? loc->second : publics_.at(key).pub];
    // An absolute public carries a paragraph number: frame 0x40 with offset 0x17 gives linear
    // 0x417 and frame 0x400.
    if (p.segment < 0) {
        const std::int64_t f = static_cast<std::int64_t>(p.frame) * 16;
        return {f + p.offset, f, true};
    }
    Address a = segaddress(owner, p.segment);
    a.linear += p.offset;
    // Only the frame changes, not the place. With linear 0x134 and a group base of 0x100, the
    // offset seen from the frame is 0x34.
    if (p.group >= 0) a.frame = groups_[owner.grpmap[p.group]].base;
    return a;
}

Address Linker::target(const Loaded& l, Ref kind, int index) const {
    switch (kind) {
    case Ref::segment: return segaddress(l, index);
    case Ref::group: {
        const std::int64_t b = groups_[l.grpmap[index]].base;
        return {b, b, false};
    }
    case Ref::external: return symbol(l, l.m.externals[index].name);
    // Here index is itself a paragraph number and not an index into a table, hence the
    // multiplication by 16 and the absolute mark.
    default: {
        const std::int64_t f = static_cast<std::int64_t>(index) * 16;
        return {f, f, true};
    }
    }
}

// Returns the frame as a linear address, and whether it is absolute rather than relative to the
// image.
std::pair<std::int64_t, bool> Linker::frame(const Loaded& l, Ref kind, int index, const Address& t, int locseg) const {
    switch (kind) {
    case Ref::segment: return {segframe(l.segmap[index]), false};
    case Ref::group: return {groups_[l.grpmap[index]].base, false};
    case Ref::external: {
        const Address a = symbol(l, l.m.externals[index].name);
        return {a.frame, a.absolute};
    }
    case Ref::frameno: return {static_cast<std::int64_t>(index) * 16, true};
    // locseg already indexes segments_, while index in the cases above counts within the module
    // and goes through its maps.
    case Ref::location: return {segframe(locseg), false};
    case Ref::target: return {t.frame, t.absolute};
    }
    return {0, true};
}

// The module must have a start address; build() tests for it first. The target is found before the
// frame because the frame may be the target's own. The displacement moves only the linear address.
Address Linker::startof(const Loaded& l) const {
    const omf::StartAddress& s = *l.m.start;
    Address t = target(l, s.target, s.targetindex);
    const auto [fr, fixed] = frame(l, s.frame, s.frameindex, t, -1);
    t.linear += s.displacement;
    t.frame = fr;
    t.absolute = fixed;
    return t;
}

}  // namespace linker::internal
