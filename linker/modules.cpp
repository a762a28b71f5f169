// Reading modules and resolving names: each module's segments combined
// with those of the same name and class, its groups, publics, imports and
// libraries taken in; then library modules pulled in until every external
// is defined.
#include <algorithm>

#include "linker/internal.h"

namespace linker::internal {

namespace {

// Takes modules in one at a time until no external is left open. load() passes the object's
// modules to addmodule() and then calls resolve(), which asks unresolved() for the next undefined
// name, searches the libraries that library() opens, and feeds the module it finds back to
// addmodule(). That module may bring externals and library names of its own, so the loop goes on.
// Names are matched in upper case, and each module's own segment and group numbers are mapped to
// indices in segments_ and groups_.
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

}  // namespace

void Linker::addmodule(omf::Module m, std::string from, bool library) {
    Loaded l;
    l.fromlibrary = library;
    // The object's first module is the object; further ones and library
    // modules are named by their THEADR.
    l.from = library || !modules_.empty() ? from + "(" + m.name + ")" : from;
    // The index this module will have once it is pushed at the end; pieces and publics record it
    // before then.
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
        // A private segment neither looks in combined_ nor enters it, so no later segment can join
        // it.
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
        // Common pieces all lie at offset 0 and the longest sets the length: 10 and 6 bytes give
        // 10. Others are appended after rounding up: a word-aligned piece of 3 bytes after 5
        // starts at 6 and makes the length 9.
        if (s.combine == Combine::common) {
            seg.length = std::max(seg.length, s.length);
        } else {
            at = (seg.length + a - 1) / a * a;
            seg.length = at + s.length;
        }
        if (seg.length > maxprogram) fail("segment " + seg.name + " is too large");
        // Adds up the lengths as the modules state them, with overlaid common pieces counted each
        // time and padding left out; layout() checks the real size again.
        total_ += s.length;
        if (total_ > maxprogram) fail("program too large for DOS (more than " + std::to_string(maxprogram) + " bytes)");
        seg.hasdata = seg.hasdata || std::find(s.filled.begin(), s.filled.end(), true) != s.filled.end();
        seg.pieces.push_back({me, static_cast<int>(i), at});
        // One entry for each segment of the module, in its order, so that segmap and pieceoffset
        // can be indexed by the module's own segment number.
        l.segmap.push_back(g);
        l.pieceoffset.push_back(at);
    }
    for (const omf::Grpdef& gd : m.groups) {
        // When the name is known, emplace changes nothing and returns the existing entry, so
        // groups of one name in several modules become one.
        const auto [named, fresh] = groupnamed_.emplace(omf::upper(gd.name), static_cast<int>(groups_.size()));
        const int g = named->second;
        if (fresh) groups_.push_back({gd.name, {}, 0});
        for (int s : gd.segments) {
            const int gs = l.segmap[s];
            const int had = segments_[gs].group;
            if (had >= 0 && had != g) fail("segment " + segments_[gs].name + " is in groups " + groups_[had].name + " and " + gd.name);
            // A segment already in this group is not added again, which keeps each index once in
            // the group's list.
            if (had == g) continue;
            segments_[gs].group = g;
            groups_[g].segments.push_back(gs);
        }
        // Pushed for a known group too, so that grpmap stays in step with the module's own group
        // numbers.
        l.grpmap.push_back(g);
    }
    for (std::size_t i = 0; i < m.publics.size(); ++i) {
        const omf::Public& p = m.publics[i];
        const std::string key = omf::upper(p.name);
        // Locals stay with their module and skip the checks below, so two modules may each have a
        // local of the same name.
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
    // The test of me comes first because modules_ is still empty while the first module is read.
    if (!library && m.start && me > 0 && modules_[0].m.start) fail("more than one start address in " + objname_);
    // Moved only here, since the loops above hold references into m.
    l.m = std::move(m);
    modules_.push_back(std::move(l));
}

// MAINSTART counts as defined only once a start-up module has been loaded.
bool Linker::defined(const Loaded& l, const std::string& key) const {
    return l.locals.count(key) || publics_.count(key) || imports_.count(key) || (key == mainstart && startup_ >= 0);
}

// Ordinal 5 of module MOD gives MOD.5; without an ordinal the entry name is used, or the import's
// own name when the entry is empty.
std::string Linker::importname(const omf::Import& imp) {
    return imp.module + "." + (imp.byordinal ? std::to_string(imp.ordinal) : imp.entry.empty() ? imp.name : imp.entry);
}

// Returns null when a local or a public defines the name, so a module's local wins over an import.
const omf::Import* Linker::importof(const Loaded& l, int ext) const {
    const std::string key = omf::upper(l.m.externals[ext].name);
    if (l.locals.count(key) || publics_.count(key)) return nullptr;
    const auto it = imports_.find(key);
    return it == imports_.end() ? nullptr : &it->second;
}

// checked_ remembers the module and external reached so far. Defined names stay defined, so
// earlier ones need no second look. It does not step past an undefined name, so the next call
// tests that one again.
std::optional<std::pair<std::string, std::string>> Linker::unresolved() {
    for (; checked_.first < modules_.size(); ++checked_.first, checked_.second = 0) {
        const Loaded& l = modules_[checked_.first];
        for (; checked_.second < l.m.externals.size(); ++checked_.second) {
            const omf::External& e = l.m.externals[checked_.second];
            if (!defined(l, omf::upper(e.name))) return std::make_pair(e.name, l.from);
        }
    }
    return std::nullopt;
}

omf::Library& Linker::library(const std::string& name) {
    std::string file = name;
    const auto slash = file.find_last_of('/');
    // Only the part after the last slash is searched for a dot, so ../lib/os2 still gets its .lib.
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

void Linker::resolve() {
    for (;;) {
        const auto missing = unresolved();
        if (!missing) return;
        const std::string key = omf::upper(missing->first);
        bool found = false;
        // The first library in libnames_ that lists the name wins. Libraries are opened only as
        // the search reaches them, so one that is absent fails the link only then.
        for (std::size_t i = 0; i < libnames_.size() && !found; ++i) {
            omf::Library& lib = library(libnames_[i]);
            const auto hit = lib.dictionary.find(key);
            if (hit == lib.dictionary.end()) continue;
            found = true;
            // Taking the same module twice means that it did not define the name the first time;
            // without this check the loop would load it forever.
            if (!taken_.emplace(lib.name, hit->second).second)
                fail(lib.name + " names " + missing->first + " in a module that does not define it");
            std::size_t pos = hit->second;
            try {
                // This may append to libnames_, which the loop tolerates because it goes by index
                // and stops once found is set.
                addmodule(omf::readmodule(lib.bytes, pos), lib.name, true);
            } catch (const omf::ReadError& e) {
                fail(lib.name + ": " + e.what);
            }
        }
        if (!found) fail("unresolved external " + missing->first + " in " + missing->second);
    }
}

}  // namespace linker::internal
