// Internal to the linker: object modules and libraries as read from OMF-86
// records. The reader checks every length, index and checksum, so the link
// itself works on consistent data only.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace linker::omf {

using Bytes = std::vector<std::uint8_t>;

// Segment attributes of a SEGDEF.
enum class Align : std::uint8_t { absolute, byte, word, para, page, dword, page4k };
enum class Combine : std::uint8_t { priv, pub, stack, common };

struct Segdef {
    std::string name, cls;  // segment and class names
    Align align;
    Combine combine;
    std::uint32_t length;
    std::uint16_t frame;  // absolute segments only
    Bytes data;           // LEDATA/LIDATA contents, `length` bytes
    std::vector<bool> filled;  // which bytes some data record wrote
};

struct Grpdef {
    std::string name;
    std::vector<int> segments;  // module segment indexes (0-based)
};

// A fixup target or frame: what it names and how.
enum class Ref : std::uint8_t { segment, group, external, frameno, location, target };

struct Fixup {
    int segment;           // module segment holding the location (0-based)
    std::uint32_t offset;  // location within that segment
    bool segrelative;      // M bit: false = self-relative
    int loctype;           // location type 0..15
    Ref frame;
    int frameindex;        // 0-based index for segment/group/external; frame number for frameno
    Ref target;            // segment, group, external or frameno
    int targetindex;
    std::int64_t displacement;
};

struct Public {
    std::string name;
    int segment;  // 0-based, -1 for an absolute symbol
    int group;    // 0-based, -1 when none
    std::uint16_t frame;  // absolute symbols only
    std::uint32_t offset;
    bool local;
};

struct External {
    std::string name;
    bool local;
};

struct StartAddress {
    Ref frame;
    int frameindex;
    Ref target;
    int targetindex;
    std::uint32_t displacement;
};

// An import definition (COMENT A0h, subtype 01h): the name modules call
// it by, and where the loader finds it.
struct Import {
    std::string name;        // internal name
    std::string module;      // e.g. DOSCALLS
    bool byordinal = true;
    std::uint16_t ordinal = 0;
    std::string entry;       // by name: the entry name (empty: the internal name)
};

struct Module {
    std::string name;  // THEADR name
    std::vector<Segdef> segments;
    std::vector<Grpdef> groups;
    std::vector<Public> publics;
    std::vector<External> externals;
    std::vector<Fixup> fixups;
    std::vector<std::string> libraries;  // COMENT 9Fh, in order
    std::vector<Import> imports;         // COMENT A0h 01h
    bool dosseg = false;
    bool main = false;
    std::optional<StartAddress> start;
};

// Reads one module starting at `pos` of `bytes`; afterwards `pos` is just past
// its MODEND. Throws ReadError with a description (no file name).
Module readmodule(const Bytes& bytes, std::size_t& pos);

struct ReadError {
    std::string what;
};

// A library: its modules' offsets and the public names of its dictionary.
struct Library {
    std::string name;
    Bytes bytes;
    std::uint32_t pagesize = 0;
    std::map<std::string, std::uint32_t> dictionary;  // upper-cased name -> module offset
    std::vector<std::uint32_t> modules;               // module offsets in file order
};

bool islibrary(const Bytes& bytes);
Library readlibrary(std::string name, Bytes bytes);

// The library writer used by our librarian: modules on pages of `pagesize`
// bytes, the end record, and a dictionary of every public name.
Bytes writelibrary(const std::vector<Bytes>& modules, std::uint32_t pagesize = 16);

// One module of an import library: THEADR, the import definition, MODEND.
Bytes importmodule(const Import& import);

// Appends a name as OMF records and NE tables hold it: its length in a
// byte, then its characters. Throws ReadError for more than 255.
void putname(Bytes& out, std::string_view name);
// Words of both formats are little-endian: one set at `at`, one appended.
void setword(Bytes& b, std::size_t at, std::uint32_t v);
void addword(Bytes& b, std::uint32_t v);

// Dictionary hashing of the library format: block, bucket and their steps.
struct Hash {
    unsigned block, blockdelta, bucket, bucketdelta;
};
Hash dicthash(std::string_view name, unsigned blocks);

using common::upper;

}  // namespace linker::omf
