// The linker's stages around one state, the Linker: reading modules and
// resolving names through the libraries (modules.cpp), segment order, group
// and NE segment layout and the addresses in it (layout.cpp), fixups
// (fixups.cpp), the MZ file with its map (mz.cpp) and the OS/2 half's NE
// file with its map (ne.cpp); link.cpp runs them, once for a DOS program
// and twice for a bound one.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/text.h"
#include "formats/exe.h"
#include "formats/omf.h"
#include "linker/linker.h"
#include "linker/omf.h"

namespace linker::internal {

using omf::Align;
using omf::Combine;
using omf::Ref;
using omf::addword;
using omf::setword;
using common::hex;
namespace mz = formats::mz;
namespace ne = formats::ne;

// DOS cannot load more than conventional memory, far less with DOS in it.
constexpr std::uint32_t maxprogram = 0xA0000;
// A program without a stack segment gets this much above its image.
constexpr std::uint32_t defaultstack = 0x200;
// The library holding the DOS implementation of the OS/2 functions, linked
// into the DOS half of a bound program before any other library is asked.
constexpr const char* dosbinding = "os2dos.lib";
// The bound file's segment offsets are 16-bit counts of 16-byte units.
constexpr unsigned neshift = 4;
constexpr std::uint64_t maxbound = std::uint64_t(0x10000) << neshift;

// What one link makes: a DOS program, or one half of a bound program.
enum class Half : std::uint8_t { plain, dos, os2 };

// An address of the image: its linear offset from the load address and the
// linear base of the frame it is reached through.
struct Address {
    std::int64_t linear;
    std::int64_t frame;
    bool absolute;  // a fixed frame number: no relocation
};

struct Piece {
    int module, segment;  // the module's own SEGDEF
    std::uint32_t offset;  // within the combined segment
};

struct Segment {
    std::string name, cls;
    Combine combine;
    std::uint32_t align = 1;
    std::uint32_t length = 0;
    std::uint32_t start = 0;
    bool hasdata = false;
    std::vector<Piece> pieces;
    int group = -1;  // the one group it may be in
};

struct Group {
    std::string name;
    std::vector<int> segments;  // global segment indexes
    std::uint32_t base = 0;
};

struct Loaded {
    omf::Module m;
    std::string from;             // where it came from, for messages
    std::vector<int> segmap;      // module segment -> global segment
    std::vector<std::uint32_t> pieceoffset;  // module segment -> offset in it
    std::vector<int> grpmap;      // module group -> global group
    std::map<std::string, int> locals;  // local publics by upper-cased name
    bool fromlibrary;
};

struct Symbol {
    int module, pub;
};

// A relocation record of the OS/2 half.
struct NeReloc {
    std::uint8_t source, flags;
    std::uint16_t offset, target1, target2;
};

// A segment of the OS/2 half: a group, or a segment in no group.
struct NeSegment {
    int group = -1, segment = -1;  // what it is made of
    std::string name;
    std::uint32_t base = 0;    // linear start: the frame of its members
    std::uint32_t end = 0;     // end of its members but the stack
    std::uint32_t fileend = 0; // end of the bytes some data record wrote
    bool code = false;
    int stack = -1;            // the stack segment at its end
    std::vector<NeReloc> relocs;
};

// Where the OS/2 half starts its program: the segment numbers and offsets
// of the header, and the stack the loader adds.
struct NeEntry {
    std::uint16_t cs, ip, ss, sp, stack, autodata;
};

class Linker {
public:
    Linker(std::string objname, const LibraryFinder& finder, Half half)
        : objname_(std::move(objname)), finder_(finder), half_(half) {
        if (half_ == Half::dos) libnames_.push_back(dosbinding);
    }

    // Reads the object and pulls in the library modules it needs.
    void load(const Bytes& object);

    bool importing() const { return !imports_.empty(); }

    // Loading is the same for a plain program and the OS/2 half, so one load
    // tells which it is before the layout, which differs.
    void os2half() { half_ = Half::os2; }

    // Lays the program out and applies its fixups.
    void build();

private:
    std::string objname_;
    const LibraryFinder& finder_;
    Half half_;
    std::map<std::string, omf::Import> imports_;  // by upper-cased internal name
    std::vector<NeSegment> nesegs_;
    std::vector<int> neseg_;  // global segment -> its NE segment
    std::map<std::int64_t, int> neframes_;  // frame base -> its NE segment
    NeEntry neentry_{};
    Bytes imptab_{0};         // imported-names table, as it grows
    std::vector<std::uint16_t> modtab_;  // module references: offsets in imptab_
    std::vector<Loaded> modules_;
    std::vector<Segment> segments_;
    std::vector<Group> groups_;
    std::map<std::pair<std::string, std::string>, int> combined_;  // upper-cased name and class -> non-private segment
    std::map<std::string, int> groupnamed_;  // upper-cased name -> group
    std::vector<int> order_;  // segments in image order
    std::map<std::string, Symbol> publics_;
    std::vector<std::string> libnames_;
    std::map<std::string, omf::Library> libraries_;  // loaded, by upper-cased name
    std::set<std::pair<std::string, std::uint32_t>> taken_;  // library modules linked
    std::pair<std::size_t, std::size_t> checked_{0, 0};  // module, external: all before it are defined
    bool dosseg_ = false;
    std::uint64_t total_ = 0;  // lengths of every module's segments
    int startup_ = -1;  // library module holding a start address
    std::optional<Address> mainstart_;
    Bytes image_;
    std::uint32_t memsize_ = 0, filesize_ = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> relocs_;  // offset, segment
    std::uint16_t cs_ = 0, ip_ = 0, ss_ = 0, sp_ = 0;
    std::uint32_t extrastack_ = 0;

    [[noreturn]] void fail(const std::string& what) const {
        throw common::Failure(common::printable(objname_ + ": error: " + what) + "\n");
    }

    // ---- reading modules and resolution (modules.cpp) -----------------

    void addmodule(omf::Module m, std::string from, bool library);
    bool defined(const Loaded& l, const std::string& key) const;
    static std::string importname(const omf::Import& imp);

    // The import an external of `l` names, if it is one (a local or public
    // definition comes first).
    const omf::Import* importof(const Loaded& l, int ext) const;

    // The first external of any module that nothing defines, in link order.
    // A name once defined stays defined, so each search goes on from where
    // the last one stopped.
    std::optional<std::pair<std::string, std::string>> unresolved();
    omf::Library& library(const std::string& name);

    // Pulls library modules in until every external is defined or no
    // library defines the one left.
    void resolve();

    // ---- segment order and layout (layout.cpp) ------------------------

    static bool endswith(const std::string& s, const char* tail);
    void order();
    void layout();

    // The segments of the OS/2 half: each group, and each segment in no
    // group, in image order. A group's stack segment stands last and is
    // left out of its extent: the loader adds the stack.
    void nesegments();

    // The NE segment whose frame is `frame`, or -1.
    int neframe(std::int64_t frame) const;
    void place(int mi);

    // ---- addresses in the layout (layout.cpp) -------------------------

    std::int64_t segframe(int globalseg) const { return segments_[globalseg].start & ~15u; }

    Address segaddress(const Loaded& l, int s) const;
    Address symbol(const Loaded& l, const std::string& name) const;
    Address target(const Loaded& l, Ref kind, int index) const;

    // The frame of a fixup or start address: its linear base, and whether it
    // is a fixed paragraph.
    std::pair<std::int64_t, bool> frame(const Loaded& l, Ref kind, int index, const Address& t, int locseg) const;

    // ---- fixups (fixups.cpp) ------------------------------------------

    void put(std::uint32_t at, std::uint64_t v, int size);
    std::uint64_t get(std::uint32_t at, int size) const;

    // A word holding a paragraph: the value, and a relocation entry unless
    // the frame is a fixed one.
    // The word is the frame number alone: offsets add to what the data
    // holds, but some assemblers leave the offset in a base word as well.
    // The relocation entry names the word through the frame of its own
    // segment, as a reader of the table expects.
    void base(std::uint32_t at, std::int64_t frame, bool absolute, int locseg);

    // A location for messages, named by the first module whose piece of
    // the segment holds it (common pieces overlap).
    std::string where(int locseg, std::uint32_t at) const;

    // The segment number (from 1) of the OS/2 half's segment at `frame`.
    std::uint16_t nesegnumber(std::int64_t frame, std::uint32_t at, int locseg) const;

    // One relocation record of the OS/2 half. The site holds the end of its
    // chain; each record has a chain of its own.
    void nereloc(int locseg, std::uint32_t at, std::uint8_t source, std::uint8_t target, std::uint16_t t1, std::uint16_t t2);
    std::uint16_t impname(const std::string& name);

    // A fixup whose target is an import: a record naming the module and
    // the ordinal (or the entry name); the loader writes the address.
    void importfixup(const omf::Fixup& f, std::uint32_t at, int locseg, const omf::Import& imp);
    void fixups(int mi);

    // ---- entry and stack ------------------------------------------------

    // A module's start address (layout.cpp).
    Address startof(const Loaded& l) const;

    // The entry: a start-up module's start (it goes on to MAINSTART), else
    // the main module's.
    Address programstart() const { return startup_ >= 0 ? startof(modules_[startup_]) : *mainstart_; }

    // The DOS program's entry and stack (mz.cpp).
    void entry();
    void stack();

    // The OS/2 half's entry and stack, as segment numbers of its own (ne.cpp).
    NeEntry neentry() const;

public:
    // ---- the files (mz.cpp, ne.cpp) ------------------------------------

    // The MZ file; the DOS half of a bound program announces a new header
    // (relocations at 40h, the double word at 3Ch left for its offset).
    Bytes exe() const;
    // The map: segments, groups, publics and the entry.
    std::string map() const;

    // The OS/2 half, to stand at file offset `at` of the bound file.
    Bytes ne(std::uint32_t at, const std::string& modname) const;
    // The OS/2 half in the map: its segments, imports and entry.
    std::string nemap(std::uint32_t at) const;
};

// The module name of the OS/2 half: the object's file name without folder
// and extension, in upper case.
std::string modulename(const std::string& objname);

}  // namespace linker::internal
