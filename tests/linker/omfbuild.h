// Hand-made OMF-86 records for the linker tests: each call appends one
// record with its length and checksum, so a test states exactly the bytes a
// module holds, independent of any assembler.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace omfbuild {

using Bytes = std::vector<std::uint8_t>;

// Fixup field bytes.
inline constexpr std::uint8_t F_SEG = 0x00, F_GRP = 0x10, F_EXT = 0x20, F_LOC = 0x40, F_TARGET = 0x50;
// These codes go into the low bits of the byte whose high bits hold the frame code. All three
// leave bit 2 clear, which announces a displacement word.
inline constexpr std::uint8_t T_SEG = 0, T_GRP = 1, T_EXT = 2;
inline constexpr int L_LOBYTE = 0, L_OFFSET = 1, L_BASE = 2, L_POINTER = 3;

// Builds a module in memory; record calls return the module itself, so they chain, and their order
// is the order in the file. Nothing is validated, which lets tests write malformed modules on
// purpose.
class Module {
public:
    Bytes bytes;

    Module& record(std::uint8_t type, const Bytes& body) {
        const std::size_t start = bytes.size();
        bytes.push_back(type);
        // The length counts the checksum byte as well, hence the + 1.
        bytes.push_back(static_cast<std::uint8_t>((body.size() + 1) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((body.size() + 1) >> 8));
        bytes.insert(bytes.end(), body.begin(), body.end());
        std::uint8_t sum = 0;
        for (std::size_t i = start; i < bytes.size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
        // The checksum makes all bytes of the record add up to 0 modulo 256. A plain MODEND is 8Ah
        // 02h 00h 00h, sum 8Ch, so 74h follows.
        bytes.push_back(static_cast<std::uint8_t>(-sum));
        return *this;
    }
    static void name(Bytes& b, const std::string& s) {
        // The length is one byte, so a name may have at most 255 characters.
        b.push_back(static_cast<std::uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    static void word(Bytes& b, unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }

    Module& theadr(const std::string& n) {
        Bytes b;
        name(b, n);
        return record(0x80, b);
    }
    Module& coment(std::uint8_t cls, const std::string& text = "") {
        Bytes b{0, cls};
        b.insert(b.end(), text.begin(), text.end());
        return record(0x88, b);
    }
    Module& lnames(std::initializer_list<std::string> names) {
        Bytes b;
        for (const auto& n : names) name(b, n);
        return record(0x96, b);
    }
    // acbp: alignment << 5 | combine << 2; names are LNAMES indexes.
    Module& segdef(std::uint8_t acbp, unsigned length, int segname, int clsname) {
        Bytes b{acbp};
        // Only 16 bits fit, so a 64K segment is given as length 0 with bit 1 set in acbp, as in
        // 62h.
        word(b, length);
        // Indexes are written as one byte, the form that holds up to 127.
        b.push_back(static_cast<std::uint8_t>(segname));
        b.push_back(static_cast<std::uint8_t>(clsname));
        // The overlay name is name 1, which is why the name lists in the tests begin with an empty
        // string.
        b.push_back(1);
        return record(0x98, b);
    }
    Module& grpdef(int grpname, std::initializer_list<int> segs) {
        Bytes b{static_cast<std::uint8_t>(grpname)};
        for (int s : segs) {
            b.push_back(0xFF);
            b.push_back(static_cast<std::uint8_t>(s));
        }
        return record(0x9A, b);
    }
    Module& pubdef(int group, int seg, std::initializer_list<std::pair<std::string, unsigned>> names) {
        Bytes b{static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(seg)};
        // A frame number follows only when there is no base segment.
        if (seg == 0) word(b, 0);
        for (const auto& [n, off] : names) {
            name(b, n);
            word(b, off);
            b.push_back(0);
        }
        return record(0x90, b);
    }
    Module& extdef(std::initializer_list<std::string> names) {
        Bytes b;
        for (const auto& n : names) {
            name(b, n);
            b.push_back(0);
        }
        return record(0x8C, b);
    }
    Module& ledata(int seg, unsigned offset, const Bytes& data) {
        Bytes b{static_cast<std::uint8_t>(seg)};
        word(b, offset);
        b.insert(b.end(), data.begin(), data.end());
        return record(0xA0, b);
    }
    // One explicit fixup subrecord: frame and target with their indexes
    // (a frame of F_LOC or F_TARGET has none) and a 16-bit displacement.
    static void fixup(Bytes& b, bool segrel, int loc, unsigned at, std::uint8_t frame, int frameindex,
                      std::uint8_t target, int targetindex, unsigned disp) {
        // The top bit marks a fixup rather than a thread, and the location is 10 bits split over
        // two bytes, counted from the start of the preceding data record. A segment-relative
        // offset at 10h gives C4h 10h.
        b.push_back(static_cast<std::uint8_t>(0x80 | (segrel ? 0x40 : 0) | (loc << 2) | ((at >> 8) & 3)));
        b.push_back(static_cast<std::uint8_t>(at & 0xFF));
        b.push_back(static_cast<std::uint8_t>(frame | target));
        if (frame < F_LOC) b.push_back(static_cast<std::uint8_t>(frameindex));
        b.push_back(static_cast<std::uint8_t>(targetindex));
        word(b, disp);
    }
    Module& fixupp(const Bytes& subrecords) { return record(0x9C, subrecords); }
    Module& modend(int seg = -1, unsigned offset = 0) {
        if (seg < 0) return record(0x8A, {0x00});
        // C1h marks a main module with a start address; the segment serves as both frame and
        // target. Segment 1, offset 2 gives C1h 00h 01h 01h 02h 00h.
        Bytes b{0xC1, 0x00, static_cast<std::uint8_t>(seg), static_cast<std::uint8_t>(seg)};
        word(b, offset);
        return record(0x8A, b);
    }
};

}  // namespace omfbuild
