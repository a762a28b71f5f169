// The vocabulary of OMF-86 object modules and libraries, shared by the
// writer in tasm and the reader in tlink: record types, COMENT classes and
// the fixup location, frame and target methods. (The tests read objects
// with a reader of their own on purpose, so it does not use this header.)
#pragma once
#include <cstdint>

namespace formats::omf {

// Record types; the odd ones are the 32-bit forms.
enum Record : std::uint8_t {
    THEADR = 0x80, LHEADR = 0x82, COMENT = 0x88, MODEND = 0x8A, MODEND32 = 0x8B,
    EXTDEF = 0x8C, TYPDEF = 0x8E, PUBDEF = 0x90, PUBDEF32 = 0x91, LINNUM = 0x94,
    LINNUM32 = 0x95, LNAMES = 0x96, SEGDEF = 0x98, SEGDEF32 = 0x99, GRPDEF = 0x9A,
    FIXUPP = 0x9C, FIXUPP32 = 0x9D, LEDATA = 0xA0, LEDATA32 = 0xA1, LIDATA = 0xA2,
    LIDATA32 = 0xA3, LEXTDEF = 0xB4, LEXTDEF2 = 0xB5, LPUBDEF = 0xB6, LPUBDEF32 = 0xB7,
    LINSYM = 0xC4, LINSYM32 = 0xC5, LLNAMES = 0xCA, LIBHDR = 0xF0, LIBEND = 0xF1,
};

// COMENT classes (the second byte of the record).
enum Coment : std::uint8_t {
    comentdosseg = 0x9E,   // order the segments the DOS way
    comentlibrary = 0x9F,  // default library, named by the rest of the record
    comentomfext = 0xA0,   // extensions: the next byte is the subtype
};
// Subtype of an extension COMENT: an import definition (internal name,
// module name, and an ordinal or an entry name).
inline constexpr std::uint8_t omfextimport = 0x01;

// Fixup location types: what the patched bytes hold.
enum Location : int {
    loclowbyte = 0,   // an 8-bit offset
    locoffset = 1,    // a 16-bit offset
    locbase = 2,      // a 16-bit segment base (a selector)
    locpointer = 3,   // a 32-bit far pointer: offset, then base
    lochighbyte = 4,  // the high byte of an offset
    locloader = 5,    // a 16-bit offset the loader resolves
    locoffset32 = 9,
    locpointer48 = 11,
    locloader32 = 13,
};

// The bytes a self-relative fixup patches at a location of this type; 0
// where it cannot be self-relative.
constexpr int relativesize(int loctype) {
    switch (loctype) {
    case loclowbyte: return 1;
    case locoffset:
    case locloader: return 2;
    case locoffset32:
    case locloader32: return 4;
    default: return 0;
    }
}

// Fixup frame methods (F0 to F5).
enum Frame : int { framesegment = 0, framegroup = 1, frameexternal = 2, frameno = 3, framelocation = 4, frametarget = 5 };

// Fixup target methods (T0 to T3; T4 to T7 are the same without a
// displacement).
enum Target : int { targetsegment = 0, targetgroup = 1, targetexternal = 2, targetframeno = 3 };

}  // namespace formats::omf
