// Decoder of the OMF-86 records described in omfreader.h.
#include "tests/assembler/omfreader.h"

#include <stdexcept>

namespace omftest {
namespace {

// Turns the bytes of an object module into a Module, one record at a time. read checks each
// record's length and checksum, then gives a Cursor the body without the checksum byte; the cursor
// throws when a field runs past the end. Records build on earlier ones: segments and groups look
// up names already listed, data needs its segment, and fixups need the data record just before
// them. Exceptions derived from std::exception end up as text in Module::error, beside whatever
// was decoded until then.
struct Cursor {
    const std::vector<std::uint8_t>& b;
    std::size_t pos, end;
    int byte() {
        if (pos >= end) throw std::runtime_error("record body too short");
        return b[pos++];
    }
    // The low byte is fetched in its own statement because C++ does not fix the order in which the
    // two sides of | are evaluated.
    int word() { int lo = byte(); return lo | (byte() << 8); }
    int index() {
        int v = byte();
        // A set top bit announces a second byte: 80 C8 gives 200, while 05 alone gives 5.
        return v & 0x80 ? ((v & 0x7F) << 8) | byte() : v;
    }
    std::string name() {
        int n = byte();
        std::string s;
        while (n--) s += static_cast<char>(byte());
        return s;
    }
    bool done() const { return pos >= end; }
};

}  // namespace

Module read(const std::vector<std::uint8_t>& b) {
    Module m;
    std::size_t pos = 0;
    // Segment and start offset of the latest LEDATA, kept across records because a FIXUPP gives
    // its locations relative to them.
    int lastseg = 0;
    std::uint32_t lastoffset = 0;
    try {
        while (pos < b.size()) {
            if (pos + 3 > b.size()) throw std::runtime_error("truncated record header");
            const int type = b[pos];
            // Little-endian, and it counts the body plus the checksum byte, so zero is impossible
            // and the whole record takes 3 + len bytes.
            const std::size_t len = b[pos + 1] | (b[pos + 2] << 8);
            if (len == 0 || pos + 3 + len > b.size()) throw std::runtime_error("record length out of bounds");
            unsigned sum = 0;
            for (std::size_t i = pos; i < pos + 3 + len; ++i) sum += b[i];
            // The checksum byte is chosen so that all bytes of the record, header included, add up
            // to 0 modulo 256.
            if (sum & 0xFF) throw std::runtime_error("bad checksum in record " + std::to_string(type));
            m.types.push_back(static_cast<std::uint8_t>(type));
            Cursor c{b, pos + 3, pos + 3 + len - 1};
            switch (type) {
            case 0x80: m.theadr = c.name(); break;
            case 0x88: {
                c.byte();
                const int cls = c.byte();
                std::string text;
                while (!c.done()) text += static_cast<char>(c.byte());
                m.comments.emplace_back(cls, text);
                break;
            }
            case 0x96: while (!c.done()) m.lnames.push_back(c.name()); break;
            case 0x98: {
                Segdef s;
                const int acbp = c.byte();
                // For example 0x48 gives alignment 2 and combine 2, and 0x74 gives alignment 3 and
                // combine 5.
                s.align = acbp >> 5;
                s.combine = (acbp >> 2) & 7;
                s.length = static_cast<std::uint32_t>(c.word());
                // A full 64K does not fit in the length word, so a flag bit stands for it.
                if (acbp & 2) s.length = 0x10000;
                // Index 0 becomes a huge size_t after the subtraction, so at() throws for it just
                // as for a name not yet listed.
                s.name = m.lnames.at(static_cast<std::size_t>(c.index() - 1));
                s.classname = m.lnames.at(static_cast<std::size_t>(c.index() - 1));
                // The overlay name index is unused but must be consumed, or the check after the
                // switch would fail.
                c.index();
                s.image.assign(s.length, 0);
                s.written.assign(s.length, false);
                m.segments.push_back(s);
                break;
            }
            case 0x9A: {
                const std::string name = m.lnames.at(static_cast<std::size_t>(c.index() - 1));
                auto& list = m.groups[name];
                while (!c.done()) {
                    if (c.byte() != 0xFF) throw std::runtime_error("bad group component");
                    list.push_back(c.index());
                }
                break;
            }
            case 0x8C:
                while (!c.done()) {
                    m.externs.push_back(c.name());
                    c.index();
                }
                break;
            case 0x90: {
                const int group = c.index(), seg = c.index();
                // A frame number follows only when the segment index is 0, as for an absolute
                // symbol.
                if (seg == 0) c.word();
                while (!c.done()) {
                    Public p{c.name(), group, seg, 0};
                    p.offset = static_cast<std::uint32_t>(c.word());
                    c.index();
                    m.publics.push_back(p);
                }
                break;
            }
            case 0xA0: {
                lastseg = c.index();
                lastoffset = static_cast<std::uint32_t>(c.word());
                auto& s = m.segments.at(static_cast<std::size_t>(lastseg - 1));
                // Advances on its own so that lastoffset keeps the record's start for the fixups.
                std::uint32_t at = lastoffset;
                if (c.end - c.pos > 1024) throw std::runtime_error("LEDATA longer than 1024 bytes");
                while (!c.done()) {
                    if (at >= s.length) throw std::runtime_error("LEDATA beyond segment length");
                    s.image[at] = static_cast<std::uint8_t>(c.byte());
                    s.written[at++] = true;
                }
                break;
            }
            case 0x9C:
                // The current type is already in the list, so the previous record is the second
                // from the end. Two FIXUPP records in a row are therefore refused.
                if (m.types.size() < 2 || m.types[m.types.size() - 2] != 0xA0)
                    throw std::runtime_error("FIXUPP not after LEDATA");
                while (!c.done()) {
                    const int locat = c.byte();
                    if (!(locat & 0x80)) throw std::runtime_error("thread subrecord");
                    Fixup f;
                    f.segment = lastseg;
                    f.selfrelative = !(locat & 0x40);
                    f.location = (locat >> 2) & 0xF;
                    // The offset has 10 bits, the upper two in locat. Bytes C5 10 give location 1
                    // and 0x110 = 272; with data starting at 1024 the result is 1296.
                    f.offset = lastoffset + static_cast<std::uint32_t>(((locat & 3) << 8) | c.byte());
                    const int fixdat = c.byte();
                    if (fixdat & 0x88) throw std::runtime_error("thread reference in fixup");
                    f.frame = (fixdat >> 4) & 7;
                    f.target = fixdat & 3;
                    // Only frame methods 0 to 2 carry a datum; reading one for method 5 would
                    // swallow the target's index.
                    if (f.frame < 3) f.framedatum = c.index();
                    f.targetdatum = c.index();
                    // The bit is inverted: set means that no displacement follows.
                    f.hasdisplacement = !(fixdat & 4);
                    if (f.hasdisplacement) f.displacement = c.word();
                    m.fixups.push_back(f);
                }
                break;
            case 0x8A:
                m.modtype = c.byte();
                if (m.modtype & 0x40) {
                    const int fixdat = c.byte();
                    m.startframe = (fixdat >> 4) & 7;
                    m.starttarget = fixdat & 3;
                    if (m.startframe < 3) m.startframedatum = c.index();
                    m.starttargetdatum = c.index();
                    if (!(fixdat & 4)) m.startoffset = static_cast<std::uint32_t>(c.word());
                }
                break;
            default: throw std::runtime_error("unexpected record type " + std::to_string(type));
            }
            // Leftover bytes mean the body was not laid out as decoded above.
            if (!c.done()) throw std::runtime_error("record body not consumed, type " + std::to_string(type));
            pos += 3 + len;
        }
        if (m.types.empty() || m.types.front() != 0x80) throw std::runtime_error("no THEADR first");
        if (m.types.back() != 0x8A) throw std::runtime_error("no MODEND last");
    } catch (const std::exception& e) {
        m.error = e.what();
    }
    return m;
}

}  // namespace omftest
