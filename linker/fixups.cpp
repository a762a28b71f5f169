// Fixups: each module's fixups applied to the image, a DOS relocation entry
// for every paragraph word, and for the OS/2 half relocation records,
// imported names and module references instead.
#include <algorithm>

#include "linker/internal.h"

namespace linker::internal {

// Stores the low size bytes of v, lowest first, and drops the rest. A negative value cast to
// unsigned thus lands as two's complement, and a sum that outgrows its field wraps. There is no
// bounds check: at + size must lie within image_.
void Linker::put(std::uint32_t at, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) image_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads what put() writes and zero-extends it. A caller that needs a signed value narrows the
// result itself, as the self-relative branch of fixups() does.
std::uint64_t Linker::get(std::uint32_t at, int size) const {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(image_[at + i]) << (8 * i);
    return v;
}

void Linker::base(std::uint32_t at, std::int64_t frame, bool absolute, int locseg) {
    put(at, static_cast<std::uint64_t>(frame >> 4), 2);
    // A fixed paragraph does not move with the program, so it gets no record in either format.
    if (absolute) return;
    if (half_ == Half::os2) return nereloc(locseg, at, ne::srcselector, ne::internalref, nesegnumber(frame, at, locseg), 0);
    if (relocs_.size() == 0xFFFF) fail("too many relocations");
    std::uint32_t seg = static_cast<std::uint32_t>(segframe(locseg));
    // Past 64K from its segment's frame the word no longer has a 16-bit offset there, so the entry
    // uses the word's own paragraph. With seg 1000h and at 11008h the distance is 10008h, and the
    // entry becomes offset 8 in paragraph 1100h.
    if (at - seg > 0xFFFF) seg = at & ~15u;
    relocs_.emplace_back(static_cast<std::uint16_t>(at - seg), static_cast<std::uint16_t>(seg >> 4));
}

std::string Linker::where(int locseg, std::uint32_t at) const {
    const Segment& seg = segments_[locseg];
    const std::string place = seg.name + ":" + hex(at - seg.start, 4) + "h";
    for (const Piece& p : seg.pieces) {
        const std::uint32_t start = seg.start + p.offset;
        if (at >= start && at - start < modules_[p.module].m.segments[p.segment].length)
            return modules_[p.module].from + " " + place;
    }
    // No piece covers the address, as in a gap between pieces, so the message names the segment
    // alone.
    return place;
}

// neframe() counts from 0 and gives -1 for an unknown frame. locseg and at serve only the message,
// and fixups() also calls this just for the check.
std::uint16_t Linker::nesegnumber(std::int64_t frame, std::uint32_t at, int locseg) const {
    const int n = neframe(frame);
    if (n < 0) fail("fixup at " + where(locseg, at) + ": its frame is no segment of the OS/2 program");
    return static_cast<std::uint16_t>(n + 1);
}

void Linker::nereloc(int locseg, std::uint32_t at, std::uint8_t source, std::uint8_t target, std::uint16_t t1, std::uint16_t t2) {
    NeSegment& ns = nesegs_[neseg_[locseg]];
    if (ns.relocs.size() == 0xFFFF) fail("too many relocations in segment " + ns.name);
    // This overwrites the site, so an offset stored there must be read before the call and passed
    // in t2.
    put(at, ne::chainend, 2);
    if (source == ne::srcfarptr) put(at + 2, 0, 2);
    ns.relocs.push_back({source, target, static_cast<std::uint16_t>(at - ns.base), t1, t2});
}

std::uint16_t Linker::impname(const std::string& name) {
    // Offset 0 holds the table's initial zero byte, so names start at 1, each a length byte and
    // its characters. A two-letter first name sits at 1 and the next at 4. Module and entry names
    // share the table, and a repeated name gets its first offset back.
    for (std::size_t at = 1; at < imptab_.size(); at += 1 + imptab_[at])
        if (std::string(imptab_.begin() + static_cast<std::ptrdiff_t>(at) + 1, imptab_.begin() + static_cast<std::ptrdiff_t>(at) + 1 + imptab_[at]) == name)
            return static_cast<std::uint16_t>(at);
    // The length must fit one byte, and offsets into the table 16 bits.
    if (name.size() > 255 || imptab_.size() + 1 + name.size() > 0xFFFF) fail("imported names table too large");
    const std::uint16_t at = static_cast<std::uint16_t>(imptab_.size());
    omf::putname(imptab_, name);
    return at;
}

void Linker::importfixup(const omf::Fixup& f, std::uint32_t at, int locseg, const omf::Import& imp) {
    // Named only on failure: where() is a search.
    auto what = [&] { return " to the import " + imp.name + " at " + where(locseg, at); };
    if (!f.segrelative) fail("self-relative fixup" + what());
    // The record's two target words are taken by the module and the ordinal or name, which leaves
    // no place for a displacement.
    if (f.displacement != 0) fail("fixup with a displacement" + what());
    std::uint8_t source;
    switch (f.loctype) {
    case formats::omf::locpointer: source = ne::srcfarptr; break;
    case formats::omf::locbase: source = ne::srcselector; break;
    case formats::omf::locoffset:
    case formats::omf::locloader: source = ne::srcoffset; break;
    default: fail("fixup of location type " + std::to_string(f.loctype) + what());
    }
    // Equal module names give equal offsets, so comparing offsets in modtab_ is enough to find a
    // module already referenced. Its number is its position there, counted from 1.
    const std::uint16_t name = impname(imp.module);
    auto mod = std::find(modtab_.begin(), modtab_.end(), name);
    if (mod == modtab_.end()) mod = modtab_.insert(modtab_.end(), name);
    const auto module = static_cast<std::uint16_t>(mod - modtab_.begin() + 1);
    if (imp.byordinal) nereloc(locseg, at, source, ne::importordinal, module, imp.ordinal);
    else nereloc(locseg, at, source, ne::importname, module, impname(imp.entry.empty() ? imp.name : imp.entry));
}

void Linker::fixups(int mi) {
    using enum formats::omf::Location;
    const Loaded& l = modules_[mi];
    for (const omf::Fixup& f : l.m.fixups) {
        const int locseg = l.segmap[f.segment];
        // A segment starting at 120h, this module's piece at 10h in it and a fixup at 5 give 135h.
        const std::uint32_t at = segments_[locseg].start + l.pieceoffset[f.segment] + f.offset;
        // The frame of a call to an import does not matter (the generated
        // programs declare the function inside their code segment).
        if (f.target == Ref::external)
            if (const omf::Import* imp = importof(l, f.targetindex)) {
                importfixup(f, at, locseg, *imp);
                continue;
            }
        auto overflow = [&](const char* why) { fail("fixup overflow at " + where(locseg, at) + ": " + why); };
        if (f.frame == Ref::external && importof(l, f.frameindex))
            fail("fixup at " + where(locseg, at) + " framed by the import " + l.m.externals[f.frameindex].name);
        Address t = target(l, f.target, f.targetindex);
        const auto [fr, fixed] = frame(l, f.frame, f.frameindex, t, locseg);
        // The range checks below test the target without its displacement, which enters only
        // through tl.
        const std::int64_t inframe = t.linear - fr;  // the target's offset in the frame
        const std::int64_t tl = t.linear + f.displacement;
        if (!f.segrelative) {
            const int size = formats::omf::relativesize(f.loctype);
            if (size == 0) fail("self-relative fixup of location type " + std::to_string(f.loctype) + " at " + where(locseg, at));
            // Both ends are measured from the same frame, since a 16-bit jump changes only the
            // offset. Four-byte fields skip this test.
            const std::int64_t lin = static_cast<std::int64_t>(at) - fr;
            if (size < 4 && (inframe < 0 || inframe > 0xFFFF || lin < 0 || lin > 0xFFFF))
                overflow("target and location are not in one 64K frame");
            // Segments of the OS/2 half lie apart: a jump cannot leave its own.
            if (half_ == Half::os2) {
                const NeSegment& ns = nesegs_[neseg_[locseg]];
                if (t.linear < ns.base || t.linear > std::max(ns.end, ns.fileend)) overflow("target in another segment of the OS/2 program");
            }
            // The distance counts from the byte after the field, plus the signed value already
            // stored. A word at 100h holding 0, with its target at 180h, gets 180h - 102h = 7Eh.
            const std::int64_t rel = tl - (static_cast<std::int64_t>(at) + size) + static_cast<std::int64_t>(
                size == 1 ? static_cast<std::int8_t>(get(at, 1)) : size == 2 ? static_cast<std::int16_t>(get(at, 2)) : static_cast<std::int32_t>(get(at, 4)));
            // Only the short form needs this check. A word may wrap within the 64K frame: from
            // FFF0h to 10h it gets 1Eh, and FFF2h + 1Eh comes round to 10h.
            if (size == 1 && (rel < -128 || rel > 127)) overflow("short displacement beyond 127 bytes");
            put(at, static_cast<std::uint64_t>(rel), size);
            continue;
        }
        const bool wide = f.loctype == locoffset32 || f.loctype == locpointer48 || f.loctype == locloader32;
        // A base word holds the frame alone; every other kind an offset in it.
        if (f.loctype != locbase && (inframe < 0 || inframe > (wide ? 0xFFFFFFFFll : 0xFFFFll)))
            overflow("target outside its frame");
        // An offset means something under OS/2 only within a segment of
        // the program.
        if (half_ == Half::os2 && !fixed && f.loctype != locbase) nesegnumber(fr, at, locseg);
        // This is added to what the field holds: a target at 10h in its frame, displacement 4 and
        // a stored 2 give 16h.
        const std::uint64_t off = static_cast<std::uint64_t>(tl - fr);
        switch (f.loctype) {
        case loclowbyte: put(at, get(at, 1) + off, 1); break;
        case lochighbyte: put(at, get(at, 1) + (off >> 8), 1); break;
        case locoffset:
        case locloader: put(at, get(at, 2) + off, 2); break;
        case locoffset32:
        case locloader32: put(at, get(at, 4) + off, 4); break;
        case locbase: base(at, fr, fixed, locseg); break;
        case locpointer:
            // One record covers both words here, with get() evaluated before nereloc() overwrites
            // them. A fixed frame takes the plain path below, where base() adds no record.
            if (half_ == Half::os2 && !fixed) {
                const std::uint16_t n = nesegnumber(fr, at, locseg);
                nereloc(locseg, at, ne::srcfarptr, ne::internalref, n, static_cast<std::uint16_t>(get(at, 2) + off));
                break;
            }
            put(at, get(at, 2) + off, 2);
            // The paragraph word follows the offset, so the relocation must name at + 2, or at + 4
            // after a 32-bit offset.
            base(at + 2, fr, fixed, locseg);
            break;
        case locpointer48:
            if (half_ == Half::os2 && !fixed) fail("48-bit pointer at " + where(locseg, at) + " in the OS/2 program");
            put(at, get(at, 4) + off, 4);
            base(at + 4, fr, fixed, locseg);
            break;
        default: fail("location type " + std::to_string(f.loctype) + " at " + where(locseg, at));
        }
    }
}

}  // namespace linker::internal
