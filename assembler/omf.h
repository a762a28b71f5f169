// The OMF-86 object writer of tasm.
//
// Conventions of the modules we write (what tlink relies on):
// - Records in this order: THEADR (the source file name), COMENT class 9Eh
//   (attribute 80h, no text) when `dosseg` was given, one COMENT class 9Fh
//   per `includelib` (attribute 00h, then the library name as written, as
//   the rest of the record, no length byte), LNAMES, SEGDEF, GRPDEF, EXTDEF, PUBDEF, then LEDATA records each
//   followed by the FIXUPP for it, and MODEND.
// - LNAMES: 1 "" (the overlay name of every SEGDEF), then DGROUP, _TEXT,
//   CODE, _DATA, DATA, STACK (segment and class share that name).
// - SEGDEF 1 _TEXT class CODE, word aligned, public; SEGDEF 2 _DATA class
//   DATA, word aligned, public; SEGDEF 3 STACK class STACK, paragraph
//   aligned, combine type stack, only when `.stack` was given (its length is
//   the stack size and it has no LEDATA). Lengths are exact byte counts.
// - GRPDEF DGROUP = _DATA and STACK (when present).
// - EXTDEF and PUBDEF names are upper case (names are case-insensitive).
//   PUBDEF records go one per segment: base group DGROUP for _DATA symbols,
//   none for _TEXT; absolute constants have segment 0 and frame 0.
// - LEDATA hold at most 1024 bytes; no fixup location straddles two records.
//   Uninitialised data (`?`) is written as zero bytes.
// - Every FIXUPP subrecord is explicit (no threads) and always carries a
//   target displacement (P = 0); the bytes at the location are zero, so the
//   whole value is in the fixup. Locations: 1 offset, 2 segment base,
//   3 far pointer; M = 1 (segment relative) except for near jumps and calls
//   to externals (M = 0, self relative). Targets: T0 segment, T1 group
//   (`@data`, `seg` of data), T2 external. Frames: F1 DGROUP for offsets of
//   data in DGROUP and of data externals (byte/word/dword), F5 (the
//   target's own frame) for everything else.
// - MODEND: with `end label` the type byte is C1h (main module with a
//   start address) and the start is frame F0 / target T0 on the label's
//   segment with its offset (end data 00h); a plain `end` gives 00h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace assembler::omf {

struct Fixup {
    std::uint32_t offset;  // of the location within its segment
    int location;          // 1 offset, 2 base, 3 pointer
    bool selfrelative;
    int frame;             // 1 (group index in framedatum) or 5
    int framedatum;
    int target;            // 0 segment, 1 group, 2 external
    int targetdatum;       // 1-based index
    std::int64_t displacement;
};

struct Segment {
    std::string name, classname;
    int align;    // 2 word, 3 paragraph
    int combine;  // 2 public, 5 stack
    std::uint32_t length;
    bool hasdata;
    std::vector<std::uint8_t> data;
    std::vector<Fixup> fixups;
};

struct Public {
    std::string name;
    int segment;  // 1-based, 0 absolute
    int group;    // 1-based, 0 none
    std::uint32_t offset;
};

struct Module {
    std::string sourcename;
    bool dosseg = false;
    std::vector<std::string> libraries;
    std::vector<Segment> segments;
    std::string groupname;              // empty: no group
    std::vector<int> groupsegments;     // 1-based segment indices
    std::vector<std::string> externs;
    std::vector<Public> publics;
    bool hasstart = false;
    int startsegment = 0;
    std::uint32_t startoffset = 0;
};

std::vector<std::uint8_t> write(const Module& module);

}  // namespace assembler::omf
