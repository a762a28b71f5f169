// The link proper: modules in, segments combined and ordered, groups formed,
// names resolved through the libraries, fixups applied, and the MZ image with
// its relocation table and map written out. A program that calls imports
// (OS/2 functions) is linked twice into one bound file: a DOS half with our
// DOS implementation of those functions, and after it the OS/2 half, a
// segmented NE executable whose relocation records name the imports.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "common/failure.h"
#include "formats/exe.h"
#include "common/text.h"
#include "formats/omf.h"
#include "linker/linker.h"
#include "linker/omf.h"

namespace linker {
namespace {

using omf::Align;
using omf::Combine;
using omf::Ref;
using omf::addword;
using omf::setword;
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

std::uint32_t alignment(Align a) {
    switch (a) {
    case Align::byte: return 1;
    case Align::word: return 2;
    case Align::dword: return 4;
    case Align::para: return 16;
    case Align::page: return 256;
    case Align::page4k: return 4096;
    case Align::absolute: return 16;
    }
    return 1;
}

using common::hex;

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
    void load(const Bytes& object) {
        try {
            std::size_t pos = 0;
            addmodule(omf::readmodule(object, pos), objname_, false);
            while (!std::all_of(object.begin() + static_cast<std::ptrdiff_t>(pos), object.end(), [](std::uint8_t b) { return b == 0; }))
                addmodule(omf::readmodule(object, pos), objname_, false);
        } catch (const omf::ReadError& e) {
            fail(e.what);
        }
        resolve();
    }

    bool importing() const { return !imports_.empty(); }

    // Loading is the same for a plain program and the OS/2 half, so one load
    // tells which it is before the layout, which differs.
    void os2half() { half_ = Half::os2; }

    // Lays the program out and applies its fixups.
    void build() {
        order();
        layout();
        if (half_ == Half::os2) nesegments();
        if (modules_[0].m.start) mainstart_ = startof(modules_[0]);
        else fail("no start address (the program has no \"end label\")");
        image_.assign(memsize_, 0);
        for (std::size_t i = 0; i < modules_.size(); ++i) place(static_cast<int>(i));
        for (std::size_t i = 0; i < modules_.size(); ++i) fixups(static_cast<int>(i));
        entry();
        stack();
        // Both the header and the map of the OS/2 half show it.
        if (half_ == Half::os2) neentry_ = neentry();
    }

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

    // ---- modules -------------------------------------------------------

    void addmodule(omf::Module m, std::string from, bool library) {
        Loaded l;
        l.fromlibrary = library;
        // The object's first module is the object; further ones and library
        // modules are named by their THEADR.
        l.from = library || !modules_.empty() ? from + "(" + m.name + ")" : from;
        const int me = static_cast<int>(modules_.size());
        // A name may meet one of this very module's, which is not in
        // modules_ until the end.
        auto origin = [&](int module) -> const std::string& { return module == me ? l.from : modules_[module].from; };
        for (std::size_t i = 0; i < m.segments.size(); ++i) {
            const omf::Segdef& s = m.segments[i];
            if (s.align == Align::absolute) fail(l.from + ": absolute segment " + s.name + " is not supported");
            // Segments of one name and class combine, unless private.
            int g = -1;
            const auto key = std::make_pair(omf::upper(s.name), omf::upper(s.cls));
            if (s.combine != Combine::priv) {
                const auto it = combined_.find(key);
                if (it != combined_.end()) g = it->second;
            }
            if (g < 0) {
                g = static_cast<int>(segments_.size());
                segments_.push_back({s.name, s.cls, s.combine, 1, 0, 0, false, {}, -1});
                if (s.combine != Combine::priv) combined_.emplace(key, g);
            }
            Segment& seg = segments_[g];
            const std::uint32_t a = alignment(s.align);
            seg.align = std::max(seg.align, a);
            std::uint32_t at = 0;
            if (s.combine == Combine::common) {
                seg.length = std::max(seg.length, s.length);
            } else {
                at = (seg.length + a - 1) / a * a;
                seg.length = at + s.length;
            }
            if (seg.length > maxprogram) fail("segment " + seg.name + " is too large");
            total_ += s.length;
            if (total_ > maxprogram) fail("program too large for DOS (more than " + std::to_string(maxprogram) + " bytes)");
            seg.hasdata = seg.hasdata || std::find(s.filled.begin(), s.filled.end(), true) != s.filled.end();
            seg.pieces.push_back({me, static_cast<int>(i), at});
            l.segmap.push_back(g);
            l.pieceoffset.push_back(at);
        }
        for (const omf::Grpdef& gd : m.groups) {
            const auto [named, fresh] = groupnamed_.emplace(omf::upper(gd.name), static_cast<int>(groups_.size()));
            const int g = named->second;
            if (fresh) groups_.push_back({gd.name, {}, 0});
            for (int s : gd.segments) {
                const int gs = l.segmap[s];
                const int had = segments_[gs].group;
                if (had >= 0 && had != g) fail("segment " + segments_[gs].name + " is in groups " + groups_[had].name + " and " + gd.name);
                if (had == g) continue;
                segments_[gs].group = g;
                groups_[g].segments.push_back(gs);
            }
            l.grpmap.push_back(g);
        }
        for (std::size_t i = 0; i < m.publics.size(); ++i) {
            const omf::Public& p = m.publics[i];
            const std::string key = omf::upper(p.name);
            if (p.local) {
                l.locals.emplace(key, static_cast<int>(i));
                continue;
            }
            if (key == mainstart) fail(l.from + ": public " + p.name + " is a name the linker defines");
            if (imports_.count(key)) fail("public " + p.name + " in " + l.from + " is also an import");
            const auto [it, fresh] = publics_.emplace(key, Symbol{me, static_cast<int>(i)});
            if (!fresh) fail("duplicate public " + p.name + " in " + origin(it->second.module) + " and " + l.from);
        }
        for (const omf::Import& imp : m.imports) {
            // The DOS half has no loader to resolve an import: what it
            // calls must come from the DOS implementation.
            if (half_ == Half::dos)
                fail(imp.name + " (" + importname(imp) + ", from " + l.from + ") has no DOS implementation in " + dosbinding);
            const std::string key = omf::upper(imp.name);
            if (publics_.count(key)) fail("import " + imp.name + " in " + l.from + " is also a public of " + origin(publics_.at(key).module));
            imports_.emplace(key, imp);
        }
        for (const std::string& lib : m.libraries)
            if (std::none_of(libnames_.begin(), libnames_.end(), [&](const std::string& n) { return omf::upper(n) == omf::upper(lib); }))
                libnames_.push_back(lib);
        dosseg_ = dosseg_ || m.dosseg;
        if (library && m.start) {
            if (startup_ >= 0) fail("start-up modules " + modules_[startup_].from + " and " + l.from);
            startup_ = me;
        }
        if (!library && m.start && me > 0 && modules_[0].m.start) fail("more than one start address in " + objname_);
        l.m = std::move(m);
        modules_.push_back(std::move(l));
    }

    bool defined(const Loaded& l, const std::string& key) const {
        return l.locals.count(key) || publics_.count(key) || imports_.count(key) || (key == mainstart && startup_ >= 0);
    }

    static std::string importname(const omf::Import& imp) {
        return imp.module + "." + (imp.byordinal ? std::to_string(imp.ordinal) : imp.entry.empty() ? imp.name : imp.entry);
    }

    // The import an external of `l` names, if it is one (a local or public
    // definition comes first).
    const omf::Import* importof(const Loaded& l, int ext) const {
        const std::string key = omf::upper(l.m.externals[ext].name);
        if (l.locals.count(key) || publics_.count(key)) return nullptr;
        const auto it = imports_.find(key);
        return it == imports_.end() ? nullptr : &it->second;
    }

    // The first external of any module that nothing defines, in link order.
    // A name once defined stays defined, so each search goes on from where
    // the last one stopped.
    std::optional<std::pair<std::string, std::string>> unresolved() {
        for (; checked_.first < modules_.size(); ++checked_.first, checked_.second = 0) {
            const Loaded& l = modules_[checked_.first];
            for (; checked_.second < l.m.externals.size(); ++checked_.second) {
                const omf::External& e = l.m.externals[checked_.second];
                if (!defined(l, omf::upper(e.name))) return std::make_pair(e.name, l.from);
            }
        }
        return std::nullopt;
    }

    omf::Library& library(const std::string& name) {
        std::string file = name;
        const auto slash = file.find_last_of('/');
        if (file.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) file += ".lib";
        const std::string key = omf::upper(file);
        auto it = libraries_.find(key);
        if (it != libraries_.end()) return it->second;
        std::optional<Bytes> bytes = finder_(file);
        if (!bytes) fail("cannot find library " + file);
        if (!omf::islibrary(*bytes)) fail(file + " is not a library");
        try {
            return libraries_.emplace(key, omf::readlibrary(file, std::move(*bytes))).first->second;
        } catch (const omf::ReadError& e) {
            fail(file + ": " + e.what);
        }
    }

    // Pulls library modules in until every external is defined or no
    // library defines the one left.
    void resolve() {
        for (;;) {
            const auto missing = unresolved();
            if (!missing) return;
            const std::string key = omf::upper(missing->first);
            bool found = false;
            for (std::size_t i = 0; i < libnames_.size() && !found; ++i) {
                omf::Library& lib = library(libnames_[i]);
                const auto hit = lib.dictionary.find(key);
                if (hit == lib.dictionary.end()) continue;
                found = true;
                if (!taken_.emplace(lib.name, hit->second).second)
                    fail(lib.name + " names " + missing->first + " in a module that does not define it");
                std::size_t pos = hit->second;
                try {
                    addmodule(omf::readmodule(lib.bytes, pos), lib.name, true);
                } catch (const omf::ReadError& e) {
                    fail(lib.name + ": " + e.what);
                }
            }
            if (!found) fail("unresolved external " + missing->first + " in " + missing->second);
        }
    }

    // ---- segment order and layout ----------------------------------------

    static bool endswith(const std::string& s, const char* tail) {
        const std::string u = omf::upper(s), t = tail;
        return u.size() >= t.size() && u.compare(u.size() - t.size(), t.size(), t) == 0;
    }

    void order() {
        const int n = static_cast<int>(segments_.size());
        if (dosseg_) {
            // Code, then other segments outside DGROUP, then DGROUP: BEGDATA,
            // other data, BSS, and the stack last.
            int dgroup = -1;
            for (std::size_t g = 0; g < groups_.size(); ++g)
                if (omf::upper(groups_[g].name) == "DGROUP") dgroup = static_cast<int>(g);
            auto rank = [&](int s) {
                const Segment& seg = segments_[s];
                if (endswith(seg.cls, "CODE")) return 0;
                if (seg.group != dgroup || dgroup < 0) return 1;
                if (omf::upper(seg.cls) == "BEGDATA") return 2;
                if (omf::upper(seg.cls) == "BSS") return 4;
                if (omf::upper(seg.cls) == "STACK" || seg.combine == Combine::stack) return 5;
                return 3;
            };
            for (int r = 0; r <= 5; ++r)
                for (int s = 0; s < n; ++s)
                    if (rank(s) == r) order_.push_back(s);
            return;
        }
        // Segments of one class together, classes in order of appearance.
        std::vector<bool> done(n, false);
        for (int s = 0; s < n; ++s) {
            if (done[s]) continue;
            for (int t = s; t < n; ++t)
                if (!done[t] && omf::upper(segments_[t].cls) == omf::upper(segments_[s].cls)) {
                    order_.push_back(t);
                    done[t] = true;
                }
        }
    }

    void layout() {
        std::uint32_t at = 0;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            const int s = order_[i];
            Segment& seg = segments_[s];
            // Each segment of the OS/2 half starts on a paragraph, so that
            // its frame is its first byte.
            const int g = seg.group;
            const bool first = g < 0 || i == 0 || segments_[order_[i - 1]].group != g;
            const std::uint32_t align = half_ == Half::os2 && first ? std::max<std::uint32_t>(seg.align, 16) : seg.align;
            at = (at + align - 1) / align * align;
            seg.start = at;
            at += seg.length;
            if (at > maxprogram) fail("program too large for DOS (" + std::to_string(at) + " bytes)");
            if (seg.hasdata) filesize_ = at;
        }
        memsize_ = at;
        for (Group& g : groups_) {
            if (g.segments.empty()) continue;
            std::uint32_t lo = UINT32_MAX, hi = 0;
            for (int s : g.segments) {
                lo = std::min(lo, segments_[s].start);
                hi = std::max(hi, segments_[s].start + segments_[s].length);
            }
            g.base = lo & ~15u;
            if (hi - g.base > 0x10000) fail("group " + g.name + " is larger than 64K (" + std::to_string(hi - g.base) + " bytes)");
        }
    }

    // The segments of the OS/2 half: each group, and each segment in no
    // group, in image order. A group's stack segment stands last and is
    // left out of its extent: the loader adds the stack.
    void nesegments() {
        neseg_.assign(segments_.size(), -1);
        std::vector<int> ofgroup(groups_.size(), -1);  // group -> its NE segment
        for (std::size_t i = 0; i < order_.size(); ++i) {
            const int s = order_[i];
            const Segment& seg = segments_[s];
            const int g = seg.group;
            int n = g >= 0 ? ofgroup[g] : -1;
            if (n >= 0 && segments_[order_[i - 1]].group != g) fail("group " + groups_[g].name + " is not contiguous (segment " + segments_[order_[i - 1]].name + " lies inside it)");
            if (n < 0) {
                n = static_cast<int>(nesegs_.size());
                NeSegment ns;
                ns.group = g;
                ns.segment = g < 0 ? s : -1;
                ns.name = g < 0 ? seg.name : groups_[g].name;
                ns.base = g < 0 ? seg.start : groups_[g].base;
                ns.end = ns.fileend = ns.base;
                nesegs_.push_back(ns);
                if (g >= 0) ofgroup[g] = n;
            }
            NeSegment& ns = nesegs_[n];
            neseg_[s] = n;
            if (ns.stack >= 0) fail("stack segment " + segments_[ns.stack].name + " is not the last of group " + ns.name);
            // The padding before a stack belongs to the data, so that the
            // stack the loader adds begins where the header's SP expects.
            if (g >= 0 && seg.combine == Combine::stack) {
                ns.stack = s;
                ns.end = seg.start;
            } else {
                ns.end = seg.start + seg.length;
            }
            if (seg.hasdata) ns.fileend = seg.start + seg.length;
            ns.code = ns.code || endswith(seg.cls, "CODE");
            if (ns.end - ns.base > 0x10000) fail("segment " + ns.name + " is larger than 64K");
        }
        if (nesegs_.size() > 254) fail("more than 254 segments");
        // Empty segments may share a base: the first one owns the frame.
        for (std::size_t k = 0; k < nesegs_.size(); ++k) neframes_.emplace(nesegs_[k].base, static_cast<int>(k));
    }

    // The NE segment whose frame is `frame`, or -1.
    int neframe(std::int64_t frame) const {
        const auto it = neframes_.find(frame);
        return it == neframes_.end() ? -1 : it->second;
    }

    void place(int mi) {
        const Loaded& l = modules_[mi];
        for (std::size_t i = 0; i < l.m.segments.size(); ++i) {
            const omf::Segdef& s = l.m.segments[i];
            const std::uint32_t at = segments_[l.segmap[i]].start + l.pieceoffset[i];
            for (std::size_t k = 0; k < s.data.size(); ++k)
                if (s.filled[k]) image_[at + k] = s.data[k];
        }
    }

    // ---- addresses -------------------------------------------------------

    std::int64_t segframe(int globalseg) const { return segments_[globalseg].start & ~15u; }

    Address segaddress(const Loaded& l, int s) const {
        const int g = l.segmap[s];
        return {segments_[g].start + l.pieceoffset[s], segframe(g), false};
    }

    Address symbol(const Loaded& l, const std::string& name) const {
        const std::string key = omf::upper(name);
        if (key == mainstart && startup_ >= 0 && !l.locals.count(key) && !publics_.count(key)) return *mainstart_;
        const auto loc = l.locals.find(key);
        const Loaded& owner = loc != l.locals.end() ? l : modules_[publics_.at(key).module];
        const omf::Public& p = owner.m.publics[loc != l.locals.end() ? loc->second : publics_.at(key).pub];
        if (p.segment < 0) {
            const std::int64_t f = static_cast<std::int64_t>(p.frame) * 16;
            return {f + p.offset, f, true};
        }
        Address a = segaddress(owner, p.segment);
        a.linear += p.offset;
        if (p.group >= 0) a.frame = groups_[owner.grpmap[p.group]].base;
        return a;
    }

    Address target(const Loaded& l, Ref kind, int index) const {
        switch (kind) {
        case Ref::segment: return segaddress(l, index);
        case Ref::group: {
            const std::int64_t b = groups_[l.grpmap[index]].base;
            return {b, b, false};
        }
        case Ref::external: return symbol(l, l.m.externals[index].name);
        default: {
            const std::int64_t f = static_cast<std::int64_t>(index) * 16;
            return {f, f, true};
        }
        }
    }

    // The frame of a fixup or start address: its linear base, and whether it
    // is a fixed paragraph.
    std::pair<std::int64_t, bool> frame(const Loaded& l, Ref kind, int index, const Address& t, int locseg) const {
        switch (kind) {
        case Ref::segment: return {segframe(l.segmap[index]), false};
        case Ref::group: return {groups_[l.grpmap[index]].base, false};
        case Ref::external: {
            const Address a = symbol(l, l.m.externals[index].name);
            return {a.frame, a.absolute};
        }
        case Ref::frameno: return {static_cast<std::int64_t>(index) * 16, true};
        case Ref::location: return {segframe(locseg), false};
        case Ref::target: return {t.frame, t.absolute};
        }
        return {0, true};
    }

    // ---- fixups ---------------------------------------------------------

    void put(std::uint32_t at, std::uint64_t v, int size) {
        for (int i = 0; i < size; ++i) image_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::uint64_t get(std::uint32_t at, int size) const {
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(image_[at + i]) << (8 * i);
        return v;
    }

    // A word holding a paragraph: the value, and a relocation entry unless
    // the frame is a fixed one.
    // The word is the frame number alone: offsets add to what the data
    // holds, but some assemblers leave the offset in a base word as well.
    // The relocation entry names the word through the frame of its own
    // segment, as a reader of the table expects.
    void base(std::uint32_t at, std::int64_t frame, bool absolute, int locseg) {
        put(at, static_cast<std::uint64_t>(frame >> 4), 2);
        if (absolute) return;
        if (half_ == Half::os2) return nereloc(locseg, at, ne::srcselector, ne::internalref, nesegnumber(frame, at, locseg), 0);
        if (relocs_.size() == 0xFFFF) fail("too many relocations");
        std::uint32_t seg = static_cast<std::uint32_t>(segframe(locseg));
        if (at - seg > 0xFFFF) seg = at & ~15u;
        relocs_.emplace_back(static_cast<std::uint16_t>(at - seg), static_cast<std::uint16_t>(seg >> 4));
    }

    // A location for messages, named by the first module whose piece of
    // the segment holds it (common pieces overlap).
    std::string where(int locseg, std::uint32_t at) const {
        const Segment& seg = segments_[locseg];
        const std::string place = seg.name + ":" + hex(at - seg.start, 4) + "h";
        for (const Piece& p : seg.pieces) {
            const std::uint32_t start = seg.start + p.offset;
            if (at >= start && at - start < modules_[p.module].m.segments[p.segment].length)
                return modules_[p.module].from + " " + place;
        }
        return place;
    }

    // The segment number (from 1) of the OS/2 half's segment at `frame`.
    std::uint16_t nesegnumber(std::int64_t frame, std::uint32_t at, int locseg) const {
        const int n = neframe(frame);
        if (n < 0) fail("fixup at " + where(locseg, at) + ": its frame is no segment of the OS/2 program");
        return static_cast<std::uint16_t>(n + 1);
    }

    // One relocation record of the OS/2 half. The site holds the end of its
    // chain; each record has a chain of its own.
    void nereloc(int locseg, std::uint32_t at, std::uint8_t source, std::uint8_t target, std::uint16_t t1, std::uint16_t t2) {
        NeSegment& ns = nesegs_[neseg_[locseg]];
        if (ns.relocs.size() == 0xFFFF) fail("too many relocations in segment " + ns.name);
        put(at, ne::chainend, 2);
        if (source == ne::srcfarptr) put(at + 2, 0, 2);
        ns.relocs.push_back({source, target, static_cast<std::uint16_t>(at - ns.base), t1, t2});
    }

    std::uint16_t impname(const std::string& name) {
        for (std::size_t at = 1; at < imptab_.size(); at += 1 + imptab_[at])
            if (std::string(imptab_.begin() + static_cast<std::ptrdiff_t>(at) + 1, imptab_.begin() + static_cast<std::ptrdiff_t>(at) + 1 + imptab_[at]) == name)
                return static_cast<std::uint16_t>(at);
        if (name.size() > 255 || imptab_.size() + 1 + name.size() > 0xFFFF) fail("imported names table too large");
        const std::uint16_t at = static_cast<std::uint16_t>(imptab_.size());
        omf::putname(imptab_, name);
        return at;
    }

    // A fixup whose target is an import: a record naming the module and
    // the ordinal (or the entry name); the loader writes the address.
    void importfixup(const omf::Fixup& f, std::uint32_t at, int locseg, const omf::Import& imp) {
        // Named only on failure: where() is a search.
        auto what = [&] { return " to the import " + imp.name + " at " + where(locseg, at); };
        if (!f.segrelative) fail("self-relative fixup" + what());
        if (f.displacement != 0) fail("fixup with a displacement" + what());
        std::uint8_t source;
        switch (f.loctype) {
        case formats::omf::locpointer: source = ne::srcfarptr; break;
        case formats::omf::locbase: source = ne::srcselector; break;
        case formats::omf::locoffset:
        case formats::omf::locloader: source = ne::srcoffset; break;
        default: fail("fixup of location type " + std::to_string(f.loctype) + what());
        }
        const std::uint16_t name = impname(imp.module);
        auto mod = std::find(modtab_.begin(), modtab_.end(), name);
        if (mod == modtab_.end()) mod = modtab_.insert(modtab_.end(), name);
        const auto module = static_cast<std::uint16_t>(mod - modtab_.begin() + 1);
        if (imp.byordinal) nereloc(locseg, at, source, ne::importordinal, module, imp.ordinal);
        else nereloc(locseg, at, source, ne::importname, module, impname(imp.entry.empty() ? imp.name : imp.entry));
    }

    void fixups(int mi) {
        using enum formats::omf::Location;
        const Loaded& l = modules_[mi];
        for (const omf::Fixup& f : l.m.fixups) {
            const int locseg = l.segmap[f.segment];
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
            const std::int64_t inframe = t.linear - fr;  // the target's offset in the frame
            const std::int64_t tl = t.linear + f.displacement;
            if (!f.segrelative) {
                int size = f.loctype == loclowbyte                               ? 1
                           : f.loctype == locoffset || f.loctype == locloader     ? 2
                           : f.loctype == locoffset32 || f.loctype == locloader32 ? 4
                                                                                  : 0;
                if (size == 0) fail("self-relative fixup of location type " + std::to_string(f.loctype) + " at " + where(locseg, at));
                const std::int64_t lin = static_cast<std::int64_t>(at) - fr;
                if (size < 4 && (inframe < 0 || inframe > 0xFFFF || lin < 0 || lin > 0xFFFF))
                    overflow("target and location are not in one 64K frame");
                // Segments of the OS/2 half lie apart: a jump cannot leave its own.
                if (half_ == Half::os2) {
                    const NeSegment& ns = nesegs_[neseg_[locseg]];
                    if (t.linear < ns.base || t.linear > std::max(ns.end, ns.fileend)) overflow("target in another segment of the OS/2 program");
                }
                const std::int64_t rel = tl - (static_cast<std::int64_t>(at) + size) + static_cast<std::int64_t>(
                    size == 1 ? static_cast<std::int8_t>(get(at, 1)) : size == 2 ? static_cast<std::int16_t>(get(at, 2)) : static_cast<std::int32_t>(get(at, 4)));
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
                if (half_ == Half::os2 && !fixed) {
                    const std::uint16_t n = nesegnumber(fr, at, locseg);
                    nereloc(locseg, at, ne::srcfarptr, ne::internalref, n, static_cast<std::uint16_t>(get(at, 2) + off));
                    break;
                }
                put(at, get(at, 2) + off, 2);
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

    // ---- entry, stack and the file ---------------------------------------

    Address startof(const Loaded& l) const {
        const omf::StartAddress& s = *l.m.start;
        Address t = target(l, s.target, s.targetindex);
        const auto [fr, fixed] = frame(l, s.frame, s.frameindex, t, -1);
        t.linear += s.displacement;
        t.frame = fr;
        t.absolute = fixed;
        return t;
    }

    // The entry: a start-up module's start (it goes on to MAINSTART), else
    // the main module's.
    Address programstart() const { return startup_ >= 0 ? startof(modules_[startup_]) : *mainstart_; }

    void entry() {
        const Address a = programstart();
        if (a.linear - a.frame < 0 || a.linear - a.frame > 0xFFFF) fail("start address outside its frame");
        cs_ = static_cast<std::uint16_t>(a.frame >> 4);
        ip_ = static_cast<std::uint16_t>(a.linear - a.frame);
    }

    void stack() {
        for (int s : order_) {
            const Segment& seg = segments_[s];
            if (seg.combine != Combine::stack) continue;
            const int g = seg.group;
            // In a group (DGROUP) SS is the group's frame, so SS = DS.
            const std::uint32_t fr = g >= 0 ? groups_[g].base : seg.start & ~15u;
            const std::uint32_t top = seg.start + seg.length - fr;
            if (top > 0x10000) fail("stack segment " + seg.name + " outside its 64K frame");
            ss_ = static_cast<std::uint16_t>(fr >> 4);
            sp_ = static_cast<std::uint16_t>(top & 0xFFFF);
            return;
        }
        const std::uint32_t fr = (memsize_ + 15) & ~15u;
        extrastack_ = fr - memsize_ + defaultstack;
        ss_ = static_cast<std::uint16_t>(fr >> 4);
        sp_ = defaultstack;
    }

    // The OS/2 half's entry and stack, as segment numbers of its own.
    NeEntry neentry() const {
        NeEntry e{};
        const Address start = programstart();
        const int cs = neframe(start.frame);
        if (start.absolute || cs < 0) fail("start address in no segment of the OS/2 program");
        e.cs = static_cast<std::uint16_t>(cs + 1);
        e.ip = static_cast<std::uint16_t>(start.linear - start.frame);
        for (std::size_t k = 0; k < nesegs_.size(); ++k)
            if (nesegs_[k].group >= 0 && omf::upper(groups_[nesegs_[k].group].name) == "DGROUP") e.autodata = static_cast<std::uint16_t>(k + 1);
        std::uint32_t data = 0;  // what the automatic data segment holds before the stack
        if (e.autodata) data = std::max(nesegs_[e.autodata - 1].end, nesegs_[e.autodata - 1].fileend) - nesegs_[e.autodata - 1].base;
        int stackseg = -1;
        for (int s : order_)
            if (segments_[s].combine == Combine::stack && stackseg < 0) stackseg = s;
        if (stackseg < 0) {
            if (!e.autodata) fail("no stack segment and no DGROUP to put a stack in");
            e.ss = e.autodata;
            e.stack = defaultstack;
            e.sp = static_cast<std::uint16_t>(data + defaultstack);
            if (data + defaultstack > 0x10000) fail("DGROUP and its stack are larger than 64K");
            return e;
        }
        const Segment& st = segments_[stackseg];
        const NeSegment& ns = nesegs_[neseg_[stackseg]];
        const std::uint32_t top = st.start + st.length - ns.base;
        if (top > 0x10000) fail("stack segment " + st.name + " outside its 64K segment");
        e.ss = static_cast<std::uint16_t>(neseg_[stackseg] + 1);
        e.sp = static_cast<std::uint16_t>(top & 0xFFFF);
        if (ns.stack == stackseg) {
            if (e.ss != e.autodata) fail("stack segment " + st.name + " is in group " + ns.name + ", not in DGROUP");
            e.stack = static_cast<std::uint16_t>(st.length & 0xFFFF);
            if (top == 0x10000 && st.length == 0) fail("DGROUP and its stack are larger than 64K");
        }
        return e;
    }

public:
    // The MZ file; the DOS half of a bound program announces a new header
    // (relocations at 40h, the double word at 3Ch left for its offset).
    Bytes exe() const {
        const std::uint32_t relocat = half_ == Half::dos ? mz::newrelocs : mz::fixedsize;
        const std::uint32_t header = std::max<std::uint32_t>(half_ == Half::dos ? 64 : 32, (relocat + 4 * static_cast<std::uint32_t>(relocs_.size()) + 15) & ~15u);
        const std::uint32_t total = header + filesize_;
        const std::uint32_t bss = memsize_ - filesize_ + extrastack_;
        Bytes out(header, 0);
        out[0] = 'M';
        out[1] = 'Z';
        setword(out, mz::e_cblp, total % 512);
        setword(out, mz::e_cp, (total + 511) / 512);
        setword(out, mz::e_crlc, static_cast<std::uint32_t>(relocs_.size()));
        setword(out, mz::e_cparhdr, header / 16);
        setword(out, mz::e_minalloc, (bss + 15) / 16);  // BSS and stack
        setword(out, mz::e_maxalloc, 0xFFFF);
        setword(out, mz::e_ss, ss_);
        setword(out, mz::e_sp, sp_);
        setword(out, mz::e_csum, 0);  // unused by DOS
        setword(out, mz::e_ip, ip_);
        setword(out, mz::e_cs, cs_);
        setword(out, mz::e_lfarlc, relocat);
        setword(out, mz::e_ovno, 0);
        for (std::size_t i = 0; i < relocs_.size(); ++i) {
            setword(out, relocat + 4 * i, relocs_[i].first);
            setword(out, relocat + 4 * i + 2, relocs_[i].second);
        }
        out.insert(out.end(), image_.begin(), image_.begin() + filesize_);
        return out;
    }

    // The OS/2 half, to stand at file offset `at` of the bound file.
    Bytes ne(std::uint32_t at, const std::string& modname) const {
        const NeEntry& e = neentry_;
        auto counted = [](Bytes& b, const std::string& name) {
            omf::putname(b, name);  // modulename() keeps it to 255
            b.push_back(0);         // ordinal 0: the module's own name
            b.push_back(0);
        };
        Bytes out(ne::headersize + nesegs_.size() * ne::segmententry, 0);
        const std::size_t segtab = ne::headersize, restab = out.size();
        counted(out, modname);
        out.push_back(0);
        const std::size_t modtab = out.size();
        for (std::uint16_t m : modtab_) addword(out, m);
        const std::size_t imptab = out.size();
        out.insert(out.end(), imptab_.begin(), imptab_.end());
        const std::size_t enttab = out.size();
        out.push_back(0);  // no entry points: the bundle count 0 ends the table
        const std::size_t nrestab = out.size();
        counted(out, modname);  // the description
        out.push_back(0);
        if (out.size() > 0xFFFF) fail("tables of the OS/2 program too large");
        out[ne::ne_magic] = 'N';
        out[ne::ne_magic + 1] = 'E';
        out[ne::ne_ver] = 5;
        out[ne::ne_rev] = 1;
        setword(out, ne::ne_enttab, enttab);
        setword(out, ne::ne_cbenttab, nrestab - enttab);
        setword(out, ne::ne_flags, e.autodata ? ne::multipledata | ne::windowcompat : ne::windowcompat);
        setword(out, ne::ne_autodata, e.autodata);
        setword(out, ne::ne_heap, 0);
        setword(out, ne::ne_stack, e.stack);
        setword(out, ne::ne_csip, e.ip);
        setword(out, ne::ne_csip + 2, e.cs);
        setword(out, ne::ne_sssp, e.sp);
        setword(out, ne::ne_sssp + 2, e.ss);
        setword(out, ne::ne_cseg, static_cast<std::uint32_t>(nesegs_.size()));
        setword(out, ne::ne_cmod, static_cast<std::uint32_t>(modtab_.size()));
        setword(out, ne::ne_cbnrestab, out.size() - nrestab);
        setword(out, ne::ne_segtab, segtab);
        setword(out, ne::ne_rsrctab, restab);  // empty: it ends where the next begins
        setword(out, ne::ne_restab, restab);
        setword(out, ne::ne_modtab, modtab);
        setword(out, ne::ne_imptab, imptab);
        const std::uint64_t nres = std::uint64_t(at) + nrestab;
        setword(out, ne::ne_nrestab, nres & 0xFFFF);
        setword(out, ne::ne_nrestab + 2, nres >> 16);
        setword(out, ne::ne_align, neshift);
        out[ne::ne_exetyp] = ne::exeos2;
        for (std::size_t k = 0; k < nesegs_.size(); ++k) {
            const NeSegment& ns = nesegs_[k];
            const std::uint32_t alloc = std::max(ns.end, ns.fileend) - ns.base, length = ns.fileend - ns.base;
            const std::size_t entry = segtab + k * ne::segmententry;
            std::uint16_t flags = static_cast<std::uint16_t>(ne::segdpl3 | (ns.code ? 0 : ne::segdata));
            if (!ns.relocs.empty()) flags |= ne::segreloc;
            setword(out, entry + ne::ns_flags, flags);
            setword(out, entry + ne::ns_minalloc, alloc & 0xFFFF);  // 0: 64K
            if (length == 0 && ns.relocs.empty()) continue;     // nothing in the file
            out.resize((at + out.size() + (1u << neshift) - 1) / (1u << neshift) * (1u << neshift) - at, 0);
            const std::uint64_t sector = (std::uint64_t(at) + out.size()) >> neshift;
            if (sector > 0xFFFF) fail("program too large for a bound file");
            setword(out, entry + ne::ns_sector, static_cast<std::uint32_t>(sector));
            setword(out, entry + ne::ns_cbseg, length & 0xFFFF);
            out.insert(out.end(), image_.begin() + ns.base, image_.begin() + ns.fileend);
            if (ns.relocs.empty()) continue;
            addword(out, static_cast<std::uint32_t>(ns.relocs.size()));
            for (const NeReloc& r : ns.relocs) {
                const std::size_t pos = out.size();
                out.resize(pos + ne::relocentry, 0);
                out[pos + ne::nr_stype] = r.source;
                out[pos + ne::nr_flags] = r.flags;
                setword(out, pos + ne::nr_soff, r.offset);
                setword(out, pos + ne::nr_target1, r.target1);
                setword(out, pos + ne::nr_target2, r.target2);
            }
        }
        if (std::uint64_t(at) + out.size() > maxbound) fail("program too large for a bound file");
        return out;
    }

    // The OS/2 half in the map: its segments, imports and entry.
    std::string nemap(std::uint32_t at) const {
        const NeEntry& e = neentry_;
        std::string m = "\nOS/2 half: new executable header at " + hex(at, 5) + "H\n\n Seg  Length Alloc  Flags Relocs Name\n\n";
        for (std::size_t k = 0; k < nesegs_.size(); ++k) {
            const NeSegment& ns = nesegs_[k];
            m += common::format(" %04X %05XH %05XH %s %6u %s\n", static_cast<unsigned>(k + 1), ns.fileend - ns.base,
                                std::max(ns.end, ns.fileend) - ns.base, ns.code ? "CODE" : "DATA", static_cast<unsigned>(ns.relocs.size()), ns.name.c_str());
        }
        if (!imports_.empty()) m += "\n  Import           Entry\n\n";
        for (const auto& [key, imp] : imports_) m += common::format(" %-17s %s\n", imp.name.c_str(), importname(imp).c_str());
        return m + common::format("\nProgram entry point at %04X:%04X, stack at %04X:%04X (%04XH bytes)\n", e.cs, e.ip, e.ss,
                                  e.sp, e.stack);
    }

    std::string map() const {
        std::string m = " Start  Stop   Length Name               Class\n\n";
        for (int s : order_) {
            const Segment& seg = segments_[s];
            m += common::format(" %05XH %05XH %05XH %-18s %s\n", seg.start,
                                seg.length ? seg.start + seg.length - 1 : seg.start, seg.length, seg.name.c_str(), seg.cls.c_str());
        }
        for (const Group& g : groups_) m += common::format("\n Origin   Group\n %04X:0   %s\n", g.base >> 4, g.name.c_str());
        m += "\n  Address         Publics by Value\n\n";
        std::vector<std::pair<std::int64_t, std::string>> rows;
        for (const auto& [key, sym] : publics_) {
            const Loaded& l = modules_[sym.module];
            const Address a = symbol(l, l.m.publics[sym.pub].name);
            rows.emplace_back(a.linear, common::format(" %04X:%04X       %s\n", static_cast<unsigned>(a.frame >> 4),
                                                       static_cast<unsigned>((a.linear - a.frame) & 0xFFFF),
                                                       l.m.publics[sym.pub].name.c_str()));
        }
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& r : rows) m += r.second;
        return m + common::format("\nProgram entry point at %04X:%04X\n", cs_, ip_);
    }

};

// The module name of the OS/2 half: the object's file name without folder
// and extension, in upper case.
std::string modulename(const std::string& objname) {
    std::string name = objname.substr(objname.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    if (name.empty()) name = "PROGRAM";
    return omf::upper(name.substr(0, 255));
}

}  // namespace

Output link(const std::string& objname, const Bytes& object, const LibraryFinder& finder) {
    Linker program(objname, finder, Half::plain);
    program.load(object);
    if (!program.importing()) {
        program.build();
        return {program.exe(), program.map()};
    }
    program.os2half();
    // Bound: the DOS half first, then the OS/2 half on a paragraph.
    Linker dos(objname, finder, Half::dos);
    dos.load(object);
    dos.build();
    program.build();
    Output out{dos.exe(), "DOS half\n\n" + dos.map()};
    out.exe.resize((out.exe.size() + 15) & ~std::size_t(15), 0);
    const auto at = static_cast<std::uint32_t>(out.exe.size());
    for (int i = 0; i < 4; ++i) out.exe[formats::mz::e_lfanew + i] = static_cast<std::uint8_t>(at >> (8 * i));
    const Bytes half = program.ne(at, modulename(objname));
    out.exe.insert(out.exe.end(), half.begin(), half.end());
    out.map += program.nemap(at);
    return out;
}

}  // namespace linker
