// OMF-86 object modules and libraries: records, checksums, indexes, names,
// segment and group definitions, publics, externals, data and fixups.
#include "linker/omf.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text.h"
#include "formats/omf.h"

namespace linker::omf {
namespace {

using namespace formats::omf;  // record types and fixup methods

// Segments beyond this never fit a real-mode program; refusing them early
// keeps a corrupt length from allocating gigabytes.
constexpr std::uint32_t maxsegment = 0x100000;
// Iterated data nests blocks; real modules nest two or three deep.
constexpr int maxnesting = 16;

[[noreturn]] void fail(const std::string& what) { throw ReadError{what}; }

// Record names for messages.
struct RecordName {
    std::uint8_t type;
    const char* name;
};
constexpr std::array<RecordName, 30> recordnames{{
    {THEADR, "THEADR"}, {LHEADR, "LHEADR"}, {COMENT, "COMENT"}, {MODEND, "MODEND"}, {MODEND32, "MODEND"},
    {EXTDEF, "EXTDEF"}, {TYPDEF, "TYPDEF"}, {PUBDEF, "PUBDEF"}, {PUBDEF32, "PUBDEF"}, {LINNUM, "LINNUM"},
    {LINNUM32, "LINNUM"}, {LNAMES, "LNAMES"}, {SEGDEF, "SEGDEF"}, {SEGDEF32, "SEGDEF"}, {GRPDEF, "GRPDEF"},
    {FIXUPP, "FIXUPP"}, {FIXUPP32, "FIXUPP"}, {LEDATA, "LEDATA"}, {LEDATA32, "LEDATA"}, {LIDATA, "LIDATA"},
    {LIDATA32, "LIDATA"}, {LEXTDEF, "LEXTDEF"}, {LEXTDEF2, "LEXTDEF"}, {LPUBDEF, "LPUBDEF"}, {LPUBDEF32, "LPUBDEF"},
    {LINSYM, "LINSYM"}, {LINSYM32, "LINSYM"}, {LLNAMES, "LLNAMES"}, {LIBHDR, "library header"}, {LIBEND, "library end"},
}};

using common::hex;

// "SEGDEF record (98h) at offset 0016h", or "record C2h at ..." for types
// without a name.
std::string recordat(std::uint8_t type, std::size_t at) {
    const std::string where = " at offset " + hex(static_cast<std::uint32_t>(at), 4) + "h";
    for (const RecordName& r : recordnames)
        if (r.type == type) return std::string(r.name) + " record (" + hex(type, 2) + "h)" + where;
    return "record " + hex(type, 2) + "h" + where;
}

// The contents of one record, read field by field with bounds checks.
class Record {
public:
    // Keeps a pointer into the caller's bytes without owning them, so the buffer must outlive the
    // record. n is the number of content bytes, without the checksum.
    Record(std::uint8_t type, const std::uint8_t* p, std::size_t n, std::size_t at)
        : type(type), at(at), p_(p), n_(n) {}
    const std::uint8_t type;
    const std::size_t at;  // file offset, for messages

    bool done() const { return pos_ >= n_; }
    std::size_t left() const { return n_ - pos_; }
    // The low bit of the type tells the two forms of a record apart: 98h has 16-bit offsets, 99h
    // 32-bit ones.
    bool is32() const { return (type & 1) != 0; }

    std::uint8_t byte() {
        need(1);
        return p_[pos_++];
    }
    std::uint16_t word() {
        need(2);
        const std::uint16_t v = static_cast<std::uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    std::uint32_t dword() {
        const std::uint32_t lo = word();
        return lo | (static_cast<std::uint32_t>(word()) << 16);
    }
    std::uint32_t offset() { return is32() ? dword() : word(); }
    // An index: one byte below 80h, else two bytes with the high bit cleared.
    int index() {
        // Example: 25h is index 37, and 81h 05h is index 105h. The two-byte form puts the high
        // part first, unlike word().
        const std::uint8_t b = byte();
        if (b < 0x80) return b;
        return ((b & 0x7F) << 8) | byte();
    }
    std::string name() {
        const std::uint8_t len = byte();
        need(len);
        std::string s(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len;
        return s;
    }
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(p_ + pos_), n_ - pos_);
        pos_ = n_;
        return s;
    }
    const std::uint8_t* here() const { return p_ + pos_; }
    void skip(std::size_t k) {
        need(k);
        pos_ += k;
    }
    [[noreturn]] void bad(const std::string& why) const { fail(describe() + ": " + why); }
    std::string describe() const { return "malformed " + recordat(type, at); }

private:
    void need(std::size_t k) const {
        if (k > n_ - pos_) bad("truncated");
    }
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// Splits the input at `pos` into one record and checks its checksum (a zero
// checksum byte means "not computed", as several writers leave it).
Record nextrecord(const Bytes& bytes, std::size_t& pos) {
    // The caller must pass a pos within bytes, or this subtraction wraps. Three bytes are the type
    // and the length word.
    if (bytes.size() - pos < 3) fail("truncated record at offset " + hex(static_cast<std::uint32_t>(pos), 4) + "h");
    const std::uint8_t type = bytes[pos];
    // The length counts the contents and the checksum byte, but not the three bytes before them,
    // so it is at least 1.
    const std::size_t len = bytes[pos + 1] | (bytes[pos + 2] << 8);
    if (len == 0 || len > bytes.size() - pos - 3)
        fail(recordat(type, pos) + " overruns the file");
    const std::uint8_t* body = bytes.data() + pos + 3;
    if (body[len - 1] != 0) {
        std::uint8_t sum = 0;
        // Type, length, contents and checksum add up to 0 modulo 256: 80h 03h 00h 01h 41h sum to
        // C5h, so the checksum is 3Bh.
        for (std::size_t i = 0; i < len + 3; ++i) sum = static_cast<std::uint8_t>(sum + bytes[pos + i]);
        if (sum != 0) fail("bad checksum in " + recordat(type, pos));
    }
    Record r(type, body, len - 1, pos);
    pos += len + 3;
    return r;
}

// ---- one module -------------------------------------------------------------

class ModuleReader {
public:
    // Filled record by record and moved out by readmodule() at the end. Records refer to earlier
    // ones by position, so the order of segments, groups and externals here must stay that of the
    // file.
    Module m;

    // Records are taken in file order: a SEGDEF needs its LNAMES first, and a fixup needs its data
    // record. A type not listed is refused, because skipping it could silently lose part of the
    // program.
    void record(Record& r) {
        switch (r.type) {
        case THEADR:
        case LHEADR: m.name = r.name(); break;
        case COMENT: coment(r); break;
        case LNAMES:
        case LLNAMES:
            while (!r.done()) names_.push_back(r.name());
            break;
        case SEGDEF:
        case SEGDEF32: segdef(r); break;
        case GRPDEF: grpdef(r); break;
        case EXTDEF:
        case LEXTDEF:
        case LEXTDEF2:
            while (!r.done()) {
                std::string n = r.name();
                r.index();  // type index, unused
                m.externals.push_back({std::move(n), r.type != EXTDEF});
            }
            break;
        case PUBDEF:
        case PUBDEF32:
        case LPUBDEF:
        case LPUBDEF32: pubdef(r); break;
        case LEDATA:
        case LEDATA32: ledata(r); break;
        case LIDATA:
        case LIDATA32: lidata(r); break;
        case FIXUPP:
        case FIXUPP32: fixupp(r); break;
        case MODEND:
        case MODEND32: modend(r); break;
        case TYPDEF:
        case LINNUM:
        case LINNUM32:
        case LINSYM:
        case LINSYM32: break;  // debugging information: not needed for the image
        default: fail("unsupported " + recordat(r.type, r.at));
        }
    }

private:
    std::vector<std::string> names_;  // LNAMES, 0-based (index 1 is names_[0])
    std::uint64_t total_ = 0;         // lengths of all segments so far
    // The last data record, which FIXUPP records refer to.
    int lastseg_ = -1;
    // Where the last data record landed in its segment, set by ledata() and lidata(). store()
    // writes to this range and fixupp() checks locations against it.
    std::uint32_t lastoffset_ = 0, lastlength_ = 0;
    bool lastiterated_ = false;
    // FIXUPP threads: four frame and four target threads.
    struct Thread {
        bool set = false;
        int method = 0;
        int index = 0;
    };
    Thread frames_[4], targets_[4];

    const std::string& lname(Record& r, int i) {
        if (i < 1 || i > static_cast<int>(names_.size())) r.bad("name index " + std::to_string(i) + " out of range");
        return names_[i - 1];
    }
    // Turns an OMF index, counted from 1, into a position in m.segments. Index 0 is refused, so
    // callers that allow "none", such as pubdef(), must test for 0 first.
    int segindex(Record& r, int i) {
        if (i < 1 || i > static_cast<int>(m.segments.size())) r.bad("segment index " + std::to_string(i) + " out of range");
        return i - 1;
    }
    int grpindex(Record& r, int i) {
        if (i < 1 || i > static_cast<int>(m.groups.size())) r.bad("group index " + std::to_string(i) + " out of range");
        return i - 1;
    }
    int extindex(Record& r, int i) {
        if (i < 1 || i > static_cast<int>(m.externals.size())) r.bad("external index " + std::to_string(i) + " out of range");
        return i - 1;
    }

    void coment(Record& r) {
        r.byte();  // comment type flags
        if (r.done()) return;
        const std::uint8_t cls = r.byte();
        if (cls == comentdosseg) m.dosseg = true;
        if (cls == comentlibrary) {
            // Default library: the rest of the record, or a counted string.
            std::string lib = r.rest();
            // The first byte is taken for a count when it equals the number of bytes after it: 05h
            // followed by SLIBC gives SLIBC. A name without a count is kept whole.
            if (!lib.empty() && static_cast<unsigned char>(lib[0]) == lib.size() - 1) lib.erase(0, 1);
            if (lib.empty()) r.bad("empty library name");
            m.libraries.push_back(lib);
        }
        // Reads the fields importmodule() writes, in the same order: the ordinal flag, the name,
        // the module, then an ordinal or an entry name.
        if (cls == comentomfext && !r.done() && r.byte() == omfextimport) {
            Import imp;
            imp.byordinal = r.byte() != 0;
            imp.name = r.name();
            imp.module = r.name();
            if (imp.byordinal) imp.ordinal = r.word();
            else imp.entry = r.name();
            if (imp.name.empty() || imp.module.empty()) r.bad("import definition without a name or module");
            m.imports.push_back(std::move(imp));
        }
    }

    void segdef(Record& r) {
        const std::uint8_t acbp = r.byte();
        // Bits 7-5 hold the alignment, 4-2 the combine type, and bit 1 marks a big segment.
        // Example: 74h gives a = 3 and c = 5, a stack segment, not big.
        const int a = acbp >> 5, c = (acbp >> 2) & 7;
        Segdef s;
        if (a > 6) r.bad("unknown alignment " + std::to_string(a));
        s.align = static_cast<Align>(a);
        s.frame = 0;
        if (a == 0) {
            s.frame = r.word();
            r.byte();  // offset within the frame, unused
        }
        s.length = r.offset();
        if (acbp & 2) {  // "big": exactly 64K (or 4G)
            if (s.length != 0) r.bad("big segment with nonzero length");
            // A 16-bit length field cannot hold 10000h, so the flag stands for it with a zero
            // length. The 32-bit value is above maxsegment and is refused just below.
            s.length = r.is32() ? 0xFFFFFFFFu : 0x10000;
        }
        if (s.length > maxsegment) r.bad("segment larger than 1 MiB");
        // Together, too: no real-mode program holds more, and the reader
        // allocates what the lengths promise.
        total_ += s.length;
        // The check precedes the assign() calls, so the limit also bounds the memory taken for the
        // segments of a module.
        if (total_ > maxsegment) r.bad("segments of more than 1 MiB in all");
        // Types 2, 4 and 7 become pub. Types 1 and 3 do so as well for a moment, but the next line
        // refuses them.
        s.combine = c == 0 ? Combine::priv : c == 5 ? Combine::stack : c == 6 ? Combine::common : Combine::pub;
        if (c == 1 || c == 3) r.bad("unknown combine type " + std::to_string(c));
        s.name = lname(r, r.index());
        s.cls = lname(r, r.index());
        if (!r.done()) r.index();  // overlay name, unused
        s.data.assign(s.length, 0);
        s.filled.assign(s.length, false);
        m.segments.push_back(std::move(s));
    }

    void grpdef(Record& r) {
        Grpdef g;
        g.name = lname(r, r.index());
        while (!r.done()) {
            const std::uint8_t kind = r.byte();
            if (kind != 0xFF) r.bad("group component of kind " + hex(kind, 2) + "h");
            // segindex() refuses segments not yet defined, so a group must follow the SEGDEFs it
            // lists.
            g.segments.push_back(segindex(r, r.index()));
        }
        m.groups.push_back(std::move(g));
    }

    void pubdef(Record& r) {
        const int gi = r.index(), si = r.index();
        std::uint16_t frame = 0;
        // A segment index of 0 means an absolute public, and just then a frame number stands here.
        // It must be read before the names, or they would start two bytes early.
        if (si == 0) frame = r.word();
        const bool local = r.type == LPUBDEF || r.type == LPUBDEF32;
        const int group = gi == 0 ? -1 : grpindex(r, gi);
        const int seg = si == 0 ? -1 : segindex(r, si);
        while (!r.done()) {
            Public p;
            p.name = r.name();
            p.offset = r.offset();
            r.index();  // type index
            p.segment = seg;
            p.group = group;
            p.frame = frame;
            p.local = local;
            if (p.name.empty()) r.bad("public without a name");
            m.publics.push_back(std::move(p));
        }
    }

    // The last data record's bytes into its segment, marked as written.
    void store(Record& r, const std::uint8_t* bytes) {
        Segdef& s = m.segments[lastseg_];
        if (s.align == Align::absolute) r.bad("data in an absolute segment");
        // Comparing with s.length - lastoffset_ avoids the overflow that lastoffset_ + lastlength_
        // could have with a 32-bit offset. The first test keeps the subtraction from wrapping.
        if (lastoffset_ > s.length || lastlength_ > s.length - lastoffset_) r.bad("data beyond the end of segment " + s.name);
        std::copy(bytes, bytes + lastlength_, s.data.begin() + lastoffset_);
        std::fill(s.filled.begin() + lastoffset_, s.filled.begin() + lastoffset_ + lastlength_, true);
    }

    void ledata(Record& r) {
        lastseg_ = segindex(r, r.index());
        lastoffset_ = r.offset();
        lastlength_ = static_cast<std::uint32_t>(r.left());
        lastiterated_ = false;
        store(r, r.here());
        r.skip(lastlength_);
    }

    // One iterated data block, expanded into `out` (bounded by the segment).
    void block(Record& r, Bytes& out, std::size_t limit, int depth) {
        if (depth > maxnesting) r.bad("iterated data nested too deeply");
        const std::uint32_t repeat = r.is32() ? r.dword() : r.word();
        const std::uint16_t blocks = r.word();
        // With no nested blocks this is a leaf: a count byte and that many data bytes. Repeat 3
        // with the bytes 41h 42h gives ABABAB; an outer block of repeat 2 around it gives 12
        // bytes.
        if (blocks == 0) {
            const std::uint8_t n = r.byte();
            const std::uint8_t* p = r.here();
            r.skip(n);
            for (std::uint32_t i = 0; i < repeat; ++i) {
                // out.size() stays at or below limit, so the subtraction cannot wrap, and the test
                // precedes each insert, so a large repeat count stops at the segment's end.
                if (n > limit - out.size()) r.bad("iterated data beyond the end of its segment");
                out.insert(out.end(), p, p + n);
                // An empty block adds nothing, and leaving at once avoids up to 4G idle rounds
                // with a 32-bit repeat count.
                if (n == 0) break;
            }
            return;
        }
        // The nested blocks are read once and then repeated.
        Bytes once;
        for (std::uint16_t b = 0; b < blocks; ++b) block(r, once, limit, depth + 1);
        for (std::uint32_t i = 0; i < repeat; ++i) {
            if (once.size() > limit - out.size()) r.bad("iterated data beyond the end of its segment");
            out.insert(out.end(), once.begin(), once.end());
            if (once.empty()) break;
        }
    }

    void lidata(Record& r) {
        lastseg_ = segindex(r, r.index());
        lastoffset_ = r.offset();
        lastiterated_ = true;
        const Segdef& seg = m.segments[lastseg_];
        // Must come before the loop: the room passed to block() is seg.length - lastoffset_, which
        // would wrap for an offset beyond the end.
        if (lastoffset_ > seg.length) r.bad("data beyond the end of segment " + seg.name);
        Bytes out;
        while (!r.done()) block(r, out, seg.length - lastoffset_, 0);
        lastlength_ = static_cast<std::uint32_t>(out.size());
        store(r, out.data());
    }

    // Frame and target methods as the fixup subrecords and threads give them.
    Ref framemethod(Record& r, int method, int& index) {
        // index is changed in place: segment, group and external indexes go from counting from 1
        // to positions in m, and a frame number stays as it is. Calling this twice on one index
        // would shift it twice.
        switch (method) {
        case framesegment: index = segindex(r, index); return Ref::segment;
        case framegroup: index = grpindex(r, index); return Ref::group;
        case frameexternal: index = extindex(r, index); return Ref::external;
        case frameno: return Ref::frameno;
        case framelocation: return Ref::location;
        case frametarget: return Ref::target;
        default: r.bad("unknown frame method " + std::to_string(method));
        }
    }
    // The datum after an explicit frame or target method: an index, a frame
    // number, or nothing.
    static int framedatum(Record& r, int method) { return method < 3 ? r.index() : method == 3 ? r.word() : 0; }
    // The low two bits choose the kind of target; bit 2 says that no displacement follows. Methods
    // 2 and 6 thus both name an external.
    static int targetdatum(Record& r, int method) { return (method & 3) == 3 ? r.word() : r.index(); }
    Ref targetmethod(Record& r, int method, int& index) {
        switch (method & 3) {
        case targetsegment: index = segindex(r, index); return Ref::segment;
        case targetgroup: index = grpindex(r, index); return Ref::group;
        case targetexternal: index = extindex(r, index); return Ref::external;
        default: return Ref::frameno;
        }
    }

    void fixupp(Record& r) {
        while (!r.done()) {
            const std::uint8_t b = r.byte();
            if (!(b & 0x80)) {  // THREAD subrecord
                // Example: 45h defines frame thread 1 with method 1, a group, and its index
                // follows.
                const int method = (b >> 2) & 7, thread = b & 3;
                Thread& t = (b & 0x40) ? frames_[thread] : targets_[thread];
                t.set = true;
                t.method = method;
                // Frame methods above 2 take no index in a THREAD subrecord, so none is read.
                // Reading one would swallow the start of the next subrecord.
                t.index = ((b & 0x40) && method > 2) ? 0 : r.index();
                // Check the index now; a thread may never be used.
                int probe = t.index;
                // The check converts its argument, so it gets the copy. t.index must stay as read,
                // because each fixup that uses the thread converts it again below.
                if (b & 0x40) framemethod(r, method, probe);
                else targetmethod(r, method, probe);
                continue;
            }
            Fixup f;
            // The location is two bytes with the high one first: C4h 12h is segment-relative,
            // location type 1, offset 12h. Ten bits of offset reach 1023 bytes into the data
            // record.
            const std::uint8_t lo = r.byte();
            f.segrelative = (b & 0x40) != 0;
            f.loctype = (b >> 2) & 0x0F;
            f.offset = static_cast<std::uint32_t>(((b & 3) << 8) | lo);
            if (lastseg_ < 0) r.bad("fixup without a preceding data record");
            if (lastiterated_) r.bad("fixups in iterated data are not supported");
            f.segment = lastseg_;
            static constexpr int locsize[16] = {1, 2, 2, 4, 1, 2, 0, 0, 0, 4, 0, 6, 0, 4, 0, 0};
            if (locsize[f.loctype] == 0) r.bad("unknown location type " + std::to_string(f.loctype));
            if (f.offset + locsize[f.loctype] > lastlength_) r.bad("fixup location outside its data record");
            // The offset has been relative to the data record so far, as the range check needs;
            // from here on it is relative to the segment.
            f.offset += lastoffset_;
            const std::uint8_t fix = r.byte();
            int fmethod, findex = 0;
            if (fix & 0x80) {
                const Thread& t = frames_[(fix >> 4) & 3];
                if (!t.set) r.bad("fixup uses an undefined frame thread");
                fmethod = t.method;
                findex = t.index;
            } else {
                fmethod = (fix >> 4) & 7;
                findex = framedatum(r, fmethod);
            }
            int tmethod, tindex;
            if (fix & 0x08) {
                const Thread& t = targets_[fix & 3];
                if (!t.set) r.bad("fixup uses an undefined target thread");
                // A thread holds just the kind of target; whether a displacement follows comes
                // from this fixup. Thread method 2 with bit 2 set in fix gives 6: an external
                // without displacement.
                tmethod = (t.method & 3) | (fix & 4);
                tindex = t.index;
            } else {
                tmethod = fix & 7;
                tindex = targetdatum(r, tmethod);
            }
            f.frame = framemethod(r, fmethod, findex);
            f.frameindex = findex;
            f.target = targetmethod(r, tmethod, tindex);
            f.targetindex = tindex;
            f.displacement = (tmethod & 4) ? 0 : static_cast<std::int64_t>(r.offset());
            // 16-bit displacements are signed here, so FFFEh becomes -2; 32-bit ones keep their
            // unsigned value.
            if (!r.is32() && !(tmethod & 4)) f.displacement = static_cast<std::int16_t>(f.displacement);
            m.fixups.push_back(f);
        }
    }

    void modend(Record& r) {
        // Bit 7 marks a main module and bit 6 says that a start address follows. Without bit 6,
        // m.start is left as it was.
        const std::uint8_t type = r.byte();
        m.main = (type & 0x80) != 0;
        if (!(type & 0x40)) return;
        const std::uint8_t fix = r.byte();
        if (fix & 0x88) r.bad("start address through a thread");
        StartAddress s;
        const int fmethod = (fix >> 4) & 7;
        int findex = framedatum(r, fmethod);
        const int tmethod = fix & 7;
        int tindex = targetdatum(r, tmethod);
        s.frame = framemethod(r, fmethod, findex);
        s.frameindex = findex;
        s.target = targetmethod(r, tmethod, tindex);
        s.targetindex = tindex;
        s.displacement = (tmethod & 4) ? 0 : r.offset();
        if (s.frame == Ref::location) r.bad("start address framed by a location");
        m.start = s;
    }
};

}  // namespace

// Reads one module from pos and leaves pos just after its MODEND, where readlibrary() continues.
// Errors are thrown as ReadError, by which time pos may have moved.
Module readmodule(const Bytes& bytes, std::size_t& pos) {
    ModuleReader reader;
    bool first = true;
    for (;;) {
        if (pos >= bytes.size()) fail("module ends without a MODEND record");
        Record r = nextrecord(bytes, pos);
        if (first && r.type != THEADR && r.type != LHEADR) fail("module does not begin with a THEADR record");
        if (!first && (r.type == THEADR || r.type == LHEADR)) fail("module header inside a module at offset " + hex(static_cast<std::uint32_t>(r.at), 4) + "h");
        first = false;
        reader.record(r);
        if (r.type == MODEND || r.type == MODEND32) break;
    }
    return std::move(reader.m);
}

// ---- libraries ------------------------------------------------------------

namespace {

// A dictionary block is 512 bytes: 37 bucket bytes, a byte with the place of the free space, then
// the entries.
constexpr unsigned buckets = 37;
constexpr std::size_t dictblock = 512;

std::uint16_t rotl(std::uint16_t v, unsigned k) { return static_cast<std::uint16_t>((v << k) | (v >> (16 - k))); }
std::uint16_t rotr(std::uint16_t v, unsigned k) { return static_cast<std::uint16_t>((v >> k) | (v << (16 - k))); }

}  // namespace

bool islibrary(const Bytes& bytes) { return !bytes.empty() && bytes[0] == LIBHDR; }

// The name is hashed from both ends at once, letters folded to lower case.
Hash dicthash(std::string_view name, unsigned blocks) {
    const std::size_t len = name.size();
    // Example with "A" and 2 blocks: the length gives 21h for block and bucketdelta, the letter
    // 61h for blockdelta and bucket. The loop stops before the front character, so h is block 1,
    // blockdelta 1, bucket 23 and bucketdelta 33.
    std::uint16_t block = static_cast<std::uint16_t>(len | 0x20), bucketdelta = block;
    std::uint16_t blockdelta = 0, bucket = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint16_t back = static_cast<std::uint8_t>(name[len - 1 - i]) | 0x20;
        blockdelta = rotl(blockdelta, 2) ^ back;
        bucket = rotr(bucket, 2) ^ back;
        if (i + 1 == len) break;
        const std::uint16_t front = static_cast<std::uint8_t>(name[i]) | 0x20;
        block = rotl(block, 2) ^ front;
        bucketdelta = rotr(bucketdelta, 2) ^ front;
    }
    Hash h{block % blocks, blockdelta % blocks, bucket % buckets, bucketdelta % buckets};
    // A step of 0 would probe the same place again and again. With 37 buckets, a prime, a step
    // from 1 to 36 reaches each bucket once in 37 tries.
    if (h.blockdelta == 0) h.blockdelta = 1;
    if (h.bucketdelta == 0) h.bucketdelta = 1;
    return h;
}

Library readlibrary(std::string name, Bytes bytes) {
    Library lib;
    lib.name = std::move(name);
    lib.bytes = std::move(bytes);
    const Bytes& b = lib.bytes;
    std::size_t pos = 0;
    Record hdr = nextrecord(b, pos);
    if (hdr.type != LIBHDR) fail("not a library");
    lib.pagesize = static_cast<std::uint32_t>(hdr.left()) + 4;  // the record with its header and checksum
    if (lib.pagesize < 16 || (lib.pagesize & (lib.pagesize - 1))) hdr.bad("page size " + std::to_string(lib.pagesize) + " is no power of two");
    const std::uint32_t dictoffset = hdr.dword();
    const std::uint16_t dictblocks = hdr.word();
    // Modules: each starts on a page boundary and ends with its MODEND.
    pos = lib.pagesize;
    while (pos < b.size() && b[pos] != LIBEND) {
        lib.modules.push_back(static_cast<std::uint32_t>(pos));
        std::size_t at = pos;
        // The module is parsed to find its end and to check it; the result is dropped, and
        // lib.modules keeps its offset.
        readmodule(b, at);
        pos = (at + lib.pagesize - 1) / lib.pagesize * lib.pagesize;
    }
    // The dictionary: every name of every bucket of every block, so that a
    // library is read whole whatever hash its writer placed names by.
    if (dictoffset > b.size() || static_cast<std::size_t>(dictblocks) * dictblock > b.size() - dictoffset)
        fail("library dictionary outside the file");
    for (std::uint16_t k = 0; k < dictblocks; ++k) {
        const std::uint8_t* blk = b.data() + dictoffset + k * dictblock;
        for (unsigned i = 0; i < buckets; ++i) {
            if (blk[i] == 0) continue;
            // Entries start at even offsets, so a bucket byte stores half the offset: 13h means
            // byte 38, the first after the bucket table and the free-space byte.
            const std::size_t at = blk[i] * 2u;
            if (at < buckets + 1 || at + 1 > dictblock) fail("library dictionary entry outside its block");
            const std::size_t len = blk[at];
            if (at + 1 + len + 2 > dictblock) fail("library dictionary entry outside its block");
            const std::string sym(reinterpret_cast<const char*>(blk + at + 1), len);
            const std::uint32_t page = blk[at + 1 + len] | (blk[at + 2 + len] << 8);
            const std::uint32_t off = page * lib.pagesize;
            // Pages whose offset is no module's start are refused, so each offset stored in
            // lib.dictionary is also in lib.modules.
            if (std::find(lib.modules.begin(), lib.modules.end(), off) == lib.modules.end())
                fail("library dictionary names " + sym + " at page " + std::to_string(page) + ", where no module starts");
            // Module names ("name!") share the dictionary; they name no public.
            if (!sym.empty() && sym.back() == '!') continue;
            // Keys are upper-cased, so look-ups need upper-case names too.
            lib.dictionary.emplace(upper(sym), off);
        }
    }
    return lib;
}

namespace {

void putrecord(Bytes& out, std::uint8_t type, const Bytes& body) {
    const std::size_t start = out.size();
    out.push_back(type);
    // The length word counts the checksum byte too. body must stay below 65535 bytes, since
    // addword() keeps just the low 16 bits.
    addword(out, static_cast<std::uint32_t>(body.size() + 1));
    out.insert(out.end(), body.begin(), body.end());
    std::uint8_t sum = 0;
    for (std::size_t i = start; i < out.size(); ++i) sum = static_cast<std::uint8_t>(sum + out[i]);
    // The negated sum makes the whole record add up to 0 modulo 256, as nextrecord() checks.
    out.push_back(static_cast<std::uint8_t>(-sum));
}

bool isprime(unsigned n) {
    if (n < 2) return false;
    for (unsigned d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

// Places every name by its hash; false when some block runs out of room.
bool placenames(std::vector<std::uint8_t>& dict, unsigned blocks,
                const std::vector<std::pair<std::string, std::uint16_t>>& names) {
    dict.assign(blocks * dictblock, 0);
    // Free space starts at byte 38, stored as 19, after the 37 buckets and this byte.
    for (unsigned k = 0; k < blocks; ++k) dict[k * dictblock + buckets] = (buckets + 1) / 2;
    for (const auto& [sym, page] : names) {
        const Hash h = dicthash(sym, blocks);
        // Length byte, name and page number, rounded up to an even size so that the next entry has
        // an even offset: names of 4 and 5 characters both take 8 bytes.
        const std::size_t size = (sym.size() + 1 + 2 + 1) / 2 * 2;
        bool placed = false;
        unsigned block = h.block;
        for (unsigned tries = 0; tries < blocks && !placed; ++tries, block = (block + h.blockdelta) % blocks) {
            std::uint8_t* blk = dict.data() + block * dictblock;
            unsigned bucket = h.bucket;
            for (unsigned j = 0; j < buckets; ++j, bucket = (bucket + h.bucketdelta) % buckets) {
                if (blk[bucket] != 0) continue;
                const std::size_t free = blk[buckets] * 2u;
                // The free-space byte is both a place and, as FFh, the mark of a full block. A
                // block is marked even if a shorter name would still fit.
                if (blk[buckets] == 0xFF || free + size > dictblock) {
                    blk[buckets] = 0xFF;  // full: lookups go on to the next block
                    break;
                }
                blk[bucket] = static_cast<std::uint8_t>(free / 2);
                blk[free] = static_cast<std::uint8_t>(sym.size());
                std::copy(sym.begin(), sym.end(), blk + free + 1);
                blk[free + 1 + sym.size()] = static_cast<std::uint8_t>(page & 0xFF);
                blk[free + 2 + sym.size()] = static_cast<std::uint8_t>(page >> 8);
                const std::size_t next = free + size;
                blk[buckets] = next >= dictblock ? 0xFF : static_cast<std::uint8_t>(next / 2);
                placed = true;
                break;
            }
        }
        if (!placed) return false;
    }
    return true;
}

}  // namespace

void setword(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void addword(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void putname(Bytes& out, std::string_view name) {
    if (name.size() > 255) fail("name longer than 255 characters: " + std::string(name.substr(0, 32)) + "...");
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

// Makes a module of three records, THEADR, COMENT and MODEND, that readmodule() turns back into
// the same import. The import's name serves as the module name too. The MODEND byte 00h means no
// main module and no start address.
Bytes importmodule(const Import& import) {
    Bytes out, header, coment{0x00, comentomfext, omfextimport, static_cast<std::uint8_t>(import.byordinal ? 1 : 0)};
    putname(header, import.name);
    putrecord(out, THEADR, header);
    putname(coment, import.name);
    putname(coment, import.module);
    if (import.byordinal) addword(coment, import.ordinal);
    else putname(coment, import.entry);
    putrecord(out, COMENT, coment);
    putrecord(out, MODEND, Bytes{0x00});
    return out;
}

Bytes writelibrary(const std::vector<Bytes>& modules, std::uint32_t pagesize) {
    Bytes out(pagesize, 0);  // the header record is written over this page last
    std::vector<std::pair<std::string, std::uint16_t>> names;
    for (const Bytes& mod : modules) {
        // The header fills page 0, so the first module is on page 1. Dictionary entries hold
        // 16-bit page numbers, which limits modules to pages up to FFFFh.
        const std::size_t page = out.size() / pagesize;
        if (page > 0xFFFF) fail("library too large for its page size");
        std::size_t pos = 0;
        // Reading the module yields its publics and imports for the dictionary and sets pos to its
        // end; bytes after the MODEND are not copied.
        const Module m = readmodule(mod, pos);
        out.insert(out.end(), mod.begin(), mod.begin() + static_cast<std::ptrdiff_t>(pos));
        out.resize((out.size() + pagesize - 1) / pagesize * pagesize, 0);
        for (const Public& p : m.publics)
            if (!p.local) names.emplace_back(p.name, static_cast<std::uint16_t>(page));
        for (const Import& i : m.imports) names.emplace_back(i.name, static_cast<std::uint16_t>(page));
        names.emplace_back(m.name + "!", static_cast<std::uint16_t>(page));
    }
    // The end record pads the file to the dictionary's 512-byte boundary.
    const std::size_t endat = out.size();
    // The 3 + 1 are the end record's header and checksum. With endat 1536, dictat is 2048 and the
    // body 508 bytes, so that the record ends exactly at 2048.
    const std::size_t dictat = (endat + 3 + 1 + dictblock - 1) / dictblock * dictblock;
    putrecord(out, LIBEND, Bytes(dictat - endat - 3 - 1, 0));
    Bytes dict;
    unsigned blocks = 2;
    // Tries 2, 3, 5 and so on up to 251. With a prime number of blocks, the step from dicthash()
    // visits each block before repeating, so a name fails just when no block takes it.
    while (!placenames(dict, blocks, names)) {
        do ++blocks;
        while (!isprime(blocks));
        if (blocks > 251) fail("too many names for a library dictionary");
    }
    out.insert(out.end(), dict.begin(), dict.end());
    // readlibrary() takes the page size from this record's length, so the record must fill its
    // page exactly: the 4 are header and checksum.
    Bytes hdr(pagesize - 4, 0);
    for (int i = 0; i < 4; ++i) hdr[i] = static_cast<std::uint8_t>(dictat >> (8 * i));
    setword(hdr, 4, blocks);
    hdr[6] = 0;  // flags: names are case-insensitive
    Bytes first;
    putrecord(first, LIBHDR, hdr);
    std::copy(first.begin(), first.end(), out.begin());
    return out;
}

}  // namespace linker::omf
