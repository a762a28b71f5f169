// Serialises a module into OMF-86 records with their checksums.
#include "assembler/omf.h"

#include <algorithm>

#include "formats/omf.h"

namespace assembler::omf {
namespace {

using namespace formats::omf;  // record types and fixup methods

// Turns a finished module into the bytes of an object file. write emits the names first, then
// segments, group, externals, publics, data and the end record, because later records refer to
// earlier ones by 1-based index. A Record collects a body, and appendto frames it with type,
// length and checksum. writedata cuts a segment's bytes into blocks and follows a block with the
// fixups that fall inside it.
constexpr std::size_t maxledata = 1024;  // data bytes per LEDATA

class Record {
public:
    explicit Record(std::uint8_t type) : type_(type) {}
    void byte(int v) { body_.push_back(static_cast<std::uint8_t>(v & 0xFF)); }
    void word(std::int64_t v) { byte(static_cast<int>(v & 0xFF)); byte(static_cast<int>((v >> 8) & 0xFF)); }
    void index(int v) {  // one byte below 128, else two with the high bit set
        if (v < 128) {
            byte(v);
        } else {
            // 300 is 0x12C and becomes 0x81, 0x2C. Seven high bits remain, so the largest index is
            // 0x7FFF.
            byte(0x80 | (v >> 8));
            byte(v & 0xFF);
        }
    }
    void name(const std::string& s) {
        // The length goes into one byte, so longer names are cut at 255.
        const std::size_t n = std::min<std::size_t>(s.size(), 255);
        byte(static_cast<int>(n));
        body_.insert(body_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void bytes(const std::uint8_t* p, std::size_t n) { body_.insert(body_.end(), p, p + n); }
    std::size_t size() const { return body_.size(); }
    void appendto(std::vector<std::uint8_t>& out) const {
        // The length counts the body and the checksum byte, but not the type or the length field
        // itself. It has 16 bits, so callers must keep bodies below 64K.
        const std::size_t len = body_.size() + 1;
        out.push_back(type_);
        out.push_back(static_cast<std::uint8_t>(len & 0xFF));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.insert(out.end(), body_.begin(), body_.end());
        unsigned sum = type_ + (len & 0xFF) + (len >> 8);
        for (auto b : body_) sum += b;
        // Chosen so that the record's bytes add up to 0 modulo 256: a sum of 0x1F4 gives 0x0C. The
        // outer mask turns 256 into 0 when the sum is already a multiple.
        out.push_back(static_cast<std::uint8_t>((256 - (sum & 0xFF)) & 0xFF));
    }

private:
    std::uint8_t type_;
    std::vector<std::uint8_t> body_;
};

// Returns the 1-based index of `s`, adding it only if it is new, so equal segment, class or group
// names share an entry.
int lname(std::vector<std::string>& names, const std::string& s) {
    auto it = std::find(names.begin(), names.end(), s);
    if (it != names.end()) return static_cast<int>(it - names.begin()) + 1;
    names.push_back(s);
    return static_cast<int>(names.size());
}

void writedata(const Segment& seg, int segindex, std::vector<std::uint8_t>& out) {
    // Sorted in a copy, since the segment is const. `next` moves through the list once, which
    // works only in offset order.
    std::vector<Fixup> fixups = seg.fixups;
    std::sort(fixups.begin(), fixups.end(),
              [](const Fixup& a, const Fixup& b) { return a.offset < b.offset; });
    auto width = [](const Fixup& f) { return f.location == locpointer ? 4u : 2u; };
    std::size_t start = 0, next = 0;
    while (start < seg.data.size()) {
        std::size_t end = std::min(seg.data.size(), start + maxledata);
        for (const auto& f : fixups)  // never split a location
            if (f.offset < end && f.offset + width(f) > end) end = f.offset;
        Record led(LEDATA);
        led.index(segindex);
        led.word(static_cast<std::int64_t>(start));
        led.bytes(seg.data.data() + start, end - start);
        led.appendto(out);
        Record fix(FIXUPP);
        while (next < fixups.size() && fixups[next].offset < end) {
            const Fixup& f = fixups[next++];
            // Relative to the block, hence below 1024 and 10 bits wide: 1000 is 0x3E8, so 3 goes
            // into the first byte and 0xE8 into the second.
            const unsigned off = f.offset - static_cast<unsigned>(start);
            fix.byte(0x80 | (f.selfrelative ? 0 : 0x40) | (f.location << 2) | (off >> 8));
            fix.byte(static_cast<int>(off & 0xFF));
            fix.byte((f.frame << 4) | f.target);
            // Frame methods from `frameno` up take no datum, so writing one would shift the fields
            // that follow.
            if (f.frame < frameno) fix.index(f.framedatum);
            fix.index(f.targetdatum);
            fix.word(f.displacement);
        }
        // A block without fixups gets no FIXUPP record.
        if (fix.size() > 0) fix.appendto(out);
        start = end;
    }
}

}  // namespace

std::vector<std::uint8_t> write(const Module& m) {
    std::vector<std::uint8_t> out;
    Record th(THEADR);
    th.name(m.sourcename);
    th.appendto(out);
    if (m.dosseg) {
        Record c(COMENT);
        c.byte(0x80);
        c.byte(comentdosseg);
        c.appendto(out);
    }
    for (const auto& lib : m.libraries) {
        Record c(COMENT);
        c.byte(0x00);
        c.byte(comentlibrary);
        c.bytes(reinterpret_cast<const std::uint8_t*>(lib.data()), lib.size());
        c.appendto(out);
    }
    std::vector<std::string> names;
    // Puts the empty name at index 1, which the segment definitions below rely on when they write
    // a fixed 1 as their third name.
    lname(names, "");
    const int groupname = m.groupname.empty() ? 0 : lname(names, m.groupname);
    std::vector<std::pair<int, int>> segnames;
    for (const auto& s : m.segments) {
        const int n = lname(names, s.name);
        segnames.emplace_back(n, lname(names, s.classname));
    }
    Record ln(LNAMES);
    for (const auto& n : names) ln.name(n);
    ln.appendto(out);
    for (std::size_t i = 0; i < m.segments.size(); ++i) {
        const auto& s = m.segments[i];
        Record sd(SEGDEF);
        // A full 64K does not fit the 16-bit length, so it is written as 0 together with a flag
        // bit.
        const bool big = s.length == 0x10000;
        sd.byte((s.align << 5) | (s.combine << 2) | (big ? 2 : 0));
        sd.word(big ? 0 : s.length);
        sd.index(segnames[i].first);
        sd.index(segnames[i].second);
        sd.index(1);
        sd.appendto(out);
    }
    if (groupname) {
        Record gd(GRPDEF);
        gd.index(groupname);
        for (int s : m.groupsegments) {
            gd.byte(0xFF);
            gd.index(s);
        }
        gd.appendto(out);
    }
    // EXTDEF and PUBDEF are split well below the 64K record limit.
    for (std::size_t i = 0; i < m.externs.size();) {
        Record ed(EXTDEF);
        // The size is tested before adding, so one more name of up to 257 bytes with its length
        // and index may follow: at most 899 + 257 = 1156.
        for (; i < m.externs.size() && ed.size() < 900; ++i) {
            ed.name(m.externs[i]);
            ed.index(0);
        }
        ed.appendto(out);
    }
    // Segment numbers start at 1, so the loop includes the segment count itself; 0 gathers the
    // publics that belong to no segment.
    for (std::size_t segi = 0; segi <= m.segments.size(); ++segi) {
        std::vector<const Public*> list;
        for (const auto& p : m.publics)
            if (p.segment == static_cast<int>(segi)) list.push_back(&p);
        for (std::size_t i = 0; i < list.size();) {
            Record pd(PUBDEF);
            // Group and segment are stated once per record, from its first entry, so publics of
            // one segment must share a group.
            pd.index(list[i]->group);
            pd.index(list[i]->segment);
            // With segment 0 the format expects a frame number in addition.
            if (list[i]->segment == 0) pd.word(0);
            for (; i < list.size() && pd.size() < 900; ++i) {
                pd.name(list[i]->name);
                pd.word(list[i]->offset);
                pd.index(0);
            }
            pd.appendto(out);
        }
    }
    for (std::size_t i = 0; i < m.segments.size(); ++i)
        if (m.segments[i].hasdata) writedata(m.segments[i], static_cast<int>(i) + 1, out);
    Record me(MODEND);
    if (m.hasstart) {
        me.byte(0xC1);
        me.byte(0x00);
        // Written twice: once as the frame and once as the target of the start address.
        me.index(m.startsegment);
        me.index(m.startsegment);
        me.word(m.startoffset);
    } else {
        me.byte(0x00);
    }
    me.appendto(out);
    return out;
}

}  // namespace assembler::omf
