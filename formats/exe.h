// The layouts of our executables, shared by the linker that writes them and
// the runner that loads them: the MZ header of a DOS program, and the NE
// ("new executable") header, tables and records of the OS/2 half of a bound
// program. Offsets are in bytes; every field is little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

namespace formats {

// ---- MZ --------------------------------------------------------------------

namespace mz {

// Fields of the header, each a word.
enum Field : std::size_t {
    e_magic = 0x00,     // "MZ"
    e_cblp = 0x02,      // bytes in the last 512-byte page (0: all of it)
    e_cp = 0x04,        // 512-byte pages in the file, the header included
    e_crlc = 0x06,      // relocation entries
    e_cparhdr = 0x08,   // header size in paragraphs
    e_minalloc = 0x0A,  // paragraphs needed beyond the image
    e_maxalloc = 0x0C,  // paragraphs wanted beyond the image
    e_ss = 0x0E,        // initial SS, relative to the image
    e_sp = 0x10,
    e_csum = 0x12,
    e_ip = 0x14,
    e_cs = 0x16,        // initial CS, relative to the image
    e_lfarlc = 0x18,    // file offset of the relocation table
    e_ovno = 0x1A,
};
inline constexpr std::size_t fixedsize = 0x1C;  // the fields above
inline constexpr std::uint16_t magic = 0x5A4D;         // "MZ" read as a word
inline constexpr std::uint16_t magicswapped = 0x4D5A;  // "ZM", which DOS takes too
inline constexpr std::size_t pagesize = 512;    // what e_cp and e_cblp count
inline constexpr std::size_t paragraph = 16;    // what e_cparhdr, e_minalloc, e_maxalloc count
// A relocation entry: the offset word, then the segment word of the site.
inline constexpr std::size_t relocentry = 4;
// A program with a new header: the relocation table starts at 40h and the
// double word at 3Ch holds the file offset of the new header.
inline constexpr std::size_t e_lfanew = 0x3C;
inline constexpr std::size_t newrelocs = 0x40;

}  // namespace mz

// ---- NE --------------------------------------------------------------------

namespace ne {

// Fields of the header, relative to its start; words unless marked.
enum Field : std::size_t {
    ne_magic = 0x00,      // "NE"
    ne_ver = 0x02,        // byte: linker version
    ne_rev = 0x03,        // byte: linker revision
    ne_enttab = 0x04,     // entry table
    ne_cbenttab = 0x06,   // its length
    ne_crc = 0x08,        // double word
    ne_flags = 0x0C,
    ne_autodata = 0x0E,   // segment number of the automatic data segment
    ne_heap = 0x10,
    ne_stack = 0x12,
    ne_csip = 0x14,       // double word: IP, then a segment number
    ne_sssp = 0x18,       // double word: SP, then a segment number
    ne_cseg = 0x1C,       // segments
    ne_cmod = 0x1E,       // module references
    ne_cbnrestab = 0x20,  // length of the non-resident name table
    ne_segtab = 0x22,
    ne_rsrctab = 0x24,
    ne_restab = 0x26,
    ne_modtab = 0x28,
    ne_imptab = 0x2A,
    ne_nrestab = 0x2C,    // double word, from the start of the file
    ne_cmovent = 0x30,    // movable entries
    ne_align = 0x32,      // shift count of segment offsets
    ne_cres = 0x34,       // resource segments
    ne_exetyp = 0x36,     // byte: target operating system
    ne_flagsothers = 0x37,  // byte; the rest are the Windows fields
    ne_pretthunks = 0x38,
    ne_psegrefbytes = 0x3A,
    ne_swaparea = 0x3C,
    ne_expver = 0x3E,
};
inline constexpr std::size_t headersize = 0x40;

// Program flags.
inline constexpr std::uint16_t multipledata = 0x0002;  // a data segment per instance
inline constexpr std::uint16_t windowcompat = 0x0200;  // runs in a text window
inline constexpr std::uint16_t protectedonly = 0x0008;
inline constexpr std::uint16_t selfloading = 0x0800;
inline constexpr std::uint16_t library = 0x8000;
inline constexpr std::uint8_t exeos2 = 1;  // ne_exetyp

// A segment table entry: four words.
enum SegmentField : std::size_t { ns_sector = 0, ns_cbseg = 2, ns_flags = 4, ns_minalloc = 6 };
inline constexpr std::size_t segmententry = 8;
// ns_cbseg and ns_minalloc: a length of 0 stands for 64K.
constexpr std::uint32_t segmentlength(std::uint32_t field) { return field == 0 ? 0x10000 : field; }
// Segment flags.
inline constexpr std::uint16_t segdata = 0x0001;
inline constexpr std::uint16_t segreloc = 0x0100;  // relocation records follow the data
inline constexpr std::uint16_t segdpl3 = 0x0C00;   // privilege level 3

// A relocation record: source type, flags, the offset of the site, then
// for an internal reference segment number, 0 and offset, for an import
// module index and ordinal (or the offset of its name).
enum RelocField : std::size_t { nr_stype = 0, nr_flags = 1, nr_soff = 2, nr_target1 = 4, nr_target2 = 6 };
inline constexpr std::size_t relocentry = 8;
// Source types: what the site holds.
enum Source : std::uint8_t { srclobyte = 0, srcselector = 2, srcfarptr = 3, srcoffset = 5 };
// The bytes a site of each source type holds; 0 for a type not listed.
constexpr std::size_t sitesize(std::uint8_t source) {
    switch (source) {
    case srclobyte: return 1;
    case srcselector:
    case srcoffset: return 2;
    case srcfarptr: return 4;
    default: return 0;
    }
}
// Target types (the low two bits of the flags) and the additive bit.
enum Targettype : std::uint8_t { internalref = 0, importordinal = 1, importname = 2, osfixup = 3 };
inline constexpr std::uint8_t additive = 0x04;
// A site of a chain holds the offset of the next one; this ends the chain.
inline constexpr std::uint16_t chainend = 0xFFFF;

}  // namespace ne

}  // namespace formats
