// tasm's front end and passes: lines are read (with their includes) into
// statements once; then passes over the statements lay out every segment
// until no label moves and no jump grows, and a last pass emits the bytes,
// the fixups and every error of the file, in source order. This file runs
// them and builds the module; the parts are in the files internal.h names.
#include "assembler/assembler.h"

#include <algorithm>
#include <filesystem>

#include "assembler/internal.h"
#include "common/basename.h"
#include "common/failure.h"
#include "common/outfile.h"
#include "common/programdir.h"
#include "common/text.h"
#include "common/textfile.h"

namespace assembler {
namespace internal {

// Returns the index of the name in syms_, adding an entry of kind undefined the first time the
// name is seen, so a forward reference has a slot before its definition. Keep the index rather
// than a reference to the Symbol: a later call may grow the vector and move its elements.
int Assembler::symbol(const std::string& name) {
    auto [it, inserted] = symindex_.try_emplace(name, static_cast<int>(syms_.size()));
    if (inserted) {
        syms_.emplace_back();
        syms_.back().name = name;
    }
    return it->second;
}

// The statement index is stored beside the text because run sorts on it. It must be a valid index
// into stmts_, which supplies the file and line.
void Assembler::error(std::size_t stmt, const std::string& message) {
    const Stmt& s = stmts_[stmt];
    // The line may quote the source, or a file name from it: its bytes are
    // shown printable.
    errors_.emplace_back(stmt, common::printable(files_[static_cast<std::size_t>(s.file)] + ":" + std::to_string(s.line) +
                                                 ": error: " + message));
}

Result Assembler::run(const std::string& path, const std::string& text) {
    readfile(path, text, 0);
    // These names are entered before the first pass so that they already have a kind when
    // statements use them. As groups, @DATA and DGROUP are also refused by the public check below.
    dollar_ = symbol("$");
    syms_[static_cast<std::size_t>(dollar_)].kind = SymKind::label;
    syms_[static_cast<std::size_t>(symbol("@DATA"))].kind = SymKind::group;
    syms_[static_cast<std::size_t>(symbol("DGROUP"))].kind = SymKind::group;
    bool settled = false;
    for (int p = 0; p < maxpasses && !settled; ++p) {
        pass(false);
        // The first pass is never accepted, even if it changes nothing, so at least two layout
        // passes run. After that, one pass that leaves changed_ false ends the loop.
        settled = !changed_ && p > 0;
    }
    pass(true);
    Result result;
    // Reported only when the final pass found nothing else.
    if (!settled && errors_.empty()) error(stmts_.size() - 1, "code sizes did not settle");
    for (auto& [sym, stmt] : procs_)
        error(stmt, "procedure " + syms_[static_cast<std::size_t>(sym)].name + " has no endp");
    for (const auto& sym : syms_) {
        if (sym.publicstmt < 0) continue;
        const auto s = static_cast<std::size_t>(sym.publicstmt);
        // A constant can be public only if it is a plain number: one with a relocatable symbol,
        // registers, a segment part or brackets is refused.
        if (sym.kind == SymKind::undefined) error(s, "public symbol '" + sym.name + "' is not defined");
        else if (sym.kind == SymKind::external || sym.kind == SymKind::group ||
                 (sym.kind == SymKind::constant && (!sym.term.pure() || sym.term.bracket)))
            error(s, "'" + sym.name + "' cannot be public");
    }
    // Returning here leaves result.object empty, so a caller gets either errors or a module.
    if (!errors_.empty()) {
        // Source order: the end-of-file checks name earlier lines.
        std::stable_sort(errors_.begin(), errors_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& e : errors_) result.errors.push_back(std::move(e.second));
        return result;
    }

    omf::Module m;
    m.sourcename = std::filesystem::path(path).filename().string();
    m.dosseg = dosseg_;
    m.libraries = libraries_;
    if (model_) {
        // The order of these pushes fixes the 1-based segment numbers: _TEXT is 1 and _DATA is 2,
        // which is what sym.seg + 1 gives for publics below.
        m.segments.push_back({"_TEXT", "CODE", 2, 2, static_cast<std::uint32_t>(segs_[textseg].length), true,
                              segs_[textseg].data, segs_[textseg].fixups});
        m.segments.push_back({"_DATA", "DATA", 2, 2, static_cast<std::uint32_t>(segs_[dataseg].length), true,
                              segs_[dataseg].data, segs_[dataseg].fixups});
        m.groupname = "DGROUP";
        m.groupsegments = {2};
        if (stacksize_ > 0) {
            // The stack has a length but no bytes, and as the third segment it joins the group as
            // number 3.
            m.segments.push_back({"STACK", "STACK", 3, 5, static_cast<std::uint32_t>(stacksize_), false, {}, {}});
            m.groupsegments.push_back(3);
        }
    }
    for (int id : externs_) m.externs.push_back(syms_[static_cast<std::size_t>(id)].name);
    for (const auto& sym : syms_) {
        if (sym.publicstmt < 0) continue;
        // Constants go out as absolute, with segment and group 0, cut to 16 bits: -1 becomes
        // 65535.
        if (sym.kind == SymKind::constant)
            m.publics.push_back({sym.name, 0, 0, static_cast<std::uint32_t>(sym.term.num & 0xFFFF)});
        else
            m.publics.push_back({sym.name, sym.seg + 1, ingroup(sym.seg) ? 1 : 0,
                                 static_cast<std::uint32_t>(sym.value)});
    }
    if (startsym_ >= 0) {
        m.hasstart = true;
        m.startsegment = textseg + 1;
        m.startoffset = static_cast<std::uint32_t>(syms_[static_cast<std::size_t>(startsym_)].value);
    }
    result.object = omf::write(m);
    return result;
}

}  // namespace internal

Result assemble(const std::string& path, const std::string& text, const Options& options) {
    // The assembler keeps a reference to options, and a new one is made per call, so no symbols or
    // errors carry over.
    internal::Assembler a(options);
    return a.run(path, text);
}

void run(const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() != 2) throw common::Failure("Usage: tasm NAME[.asm]\n");
    const std::string base = common::stagebase(args[1]);
    const std::string asmname = base + ".asm", objname = base + ".obj";
    out << "tasm: assembling " << common::printable(asmname) << "\n";
    auto text = common::readfile(asmname);
    if (!text) throw common::Failure(common::printable(asmname + ": error: cannot open file") + "\n");
    Options options;
    if (auto lib = common::libraryfolder(); !lib.empty()) options.includedirs.push_back(lib);
    const Result r = assemble(asmname, *text, options);
    // With an error code, remove does not throw, and a missing object file is no failure.
    std::error_code ec;
    if (!r.errors.empty()) {
        std::filesystem::remove(objname, ec);  // an old object must not pass for this one
        std::string message;
        for (const auto& e : r.errors) message += e + "\n";
        throw common::Failure(message);
    }
    if (!common::writefile(objname, std::string_view(reinterpret_cast<const char*>(r.object.data()), r.object.size()))) {
        // A failed write may leave a partial object, which is removed before the failure is
        // thrown.
        std::filesystem::remove(objname, ec);
        throw common::Failure(common::printable(objname + ": error: cannot write file") + "\n");
    }
}

}  // namespace assembler
