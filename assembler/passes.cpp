// The passes: each statement laid out (and in the last pass emitted) in turn,
// the directives and the data they define.
#include "assembler/internal.h"

#include <algorithm>

#include "formats/omf.h"

namespace assembler::internal {

// Lays out the statements in order, giving symbols their addresses, and in the final pass also
// fills the segments' bytes and fixups. pass resets the per-pass state and hands each statement to
// statement, which carries out directives and sends data to emititem and code to instruction; both
// end in emit, which moves the segment's location forward. Symbols, grown jumps and the extern
// list survive between passes, so forward references can settle, and changed_ records that
// something moved. A failure abandons the line with a LineError that pass catches. curseg_ is -1
// until .data or .code, so requiresegment must precede its use as an index.
void Assembler::requiresegment() const {
    if (curseg_ < 0) fail("code or data outside a segment (.code or .data missing)");
}

// Places a symbol at the current location. The same statement defines it again in each pass, so a
// duplicate is told by a different statement index, not by the symbol being defined already. A
// kind, segment or value that differs from the last pass sets changed_, since other lines may have
// used the old address.
void Assembler::define(const std::string& name, SymKind kind, int size, Dist dist, std::size_t index) {
    requiresegment();
    Symbol& s = syms_[static_cast<std::size_t>(symbol(name))];
    if (s.defstmt >= 0 && s.defstmt != static_cast<int>(index)) fail("duplicate symbol '" + name + "'");
    if (s.kind == SymKind::external || s.kind == SymKind::group) fail("duplicate symbol '" + name + "'");
    const std::int64_t loc = segs_[curseg_].loc;
    if (s.kind != kind || s.seg != curseg_ || s.value != loc) changed_ = true;
    s.kind = kind;
    s.seg = curseg_;
    s.value = loc;
    s.size = size;
    s.dist = dist;
    s.defstmt = static_cast<int>(index);
}

// Throws either way: the first call for a segment carries the message, later ones an empty one,
// which pass drops.
void Assembler::overflow() {
    // Said once: every later line of the segment would repeat it.
    Segstate& seg = segs_[curseg_];
    if (seg.overflowed) fail({});
    seg.overflowed = true;
    fail("segment larger than 64K");
}

// Moves the location in every pass but stores bytes only in the final one. The limit is tested
// before anything changes, so a block that does not fit leaves loc and data as they were, while
// one ending exactly at maxsegment is accepted.
void Assembler::emit(const std::vector<std::uint8_t>& bytes) {
    Segstate& seg = segs_[curseg_];
    if (seg.overflowed) return;  // reported once; the object is refused anyway
    if (seg.loc + static_cast<std::int64_t>(bytes.size()) > maxsegment) overflow();
    if (final_) {
        const auto end = static_cast<std::size_t>(seg.loc) + bytes.size();
        if (seg.data.size() < end) seg.data.resize(end);
        std::copy(bytes.begin(), bytes.end(), seg.data.begin() + seg.loc);
    }
    seg.loc += static_cast<std::int64_t>(bytes.size());
    seg.length = std::max(seg.length, seg.loc);
}

// Turns a symbol reference into an OMF fixup whose target follows the symbol's kind: group,
// external or segment. OMF indices are 1-based, so extindex 0 becomes external 1 and segment 0
// becomes segment 1.
void Assembler::fixup(std::int64_t at, encoding::FixKind kind, const Value& v) {
    if (!final_) return;
    const Symbol& s = syms_[static_cast<std::size_t>(v.sym)];
    omf::Fixup f{};
    f.offset = static_cast<std::uint32_t>(at);
    f.location = kind == encoding::FixKind::base16 ? formats::omf::locbase : kind == encoding::FixKind::pointer32 ? formats::omf::locpointer : formats::omf::locoffset;
    f.selfrelative = kind == encoding::FixKind::relative16;
    f.frame = formats::omf::frametarget;
    if (s.kind == SymKind::group) {
        if (kind != encoding::FixKind::base16) fail("a group has no offset");
        f.target = formats::omf::targetgroup;
        f.targetdatum = 1;
    } else if (s.kind == SymKind::external) {
        f.target = formats::omf::targetexternal;
        f.targetdatum = s.extindex + 1;
        f.displacement = v.num;
        // A nonzero size marks an external as data, whose offset is counted from the group. Code
        // externals have size 0 and keep the target's own frame, as does everything external when
        // no .model was given.
        if (s.size && model_ && kind != encoding::FixKind::base16) {
            f.frame = formats::omf::framegroup;
            f.framedatum = 1;
        }
    } else {
        // The base of grouped data must be the group's base, because its offsets are framed by the
        // group below; a base taken from the segment itself would not match those offsets.
        if (ingroup(s.seg) && (kind == encoding::FixKind::base16)) {
            f.target = formats::omf::targetgroup;
            f.targetdatum = 1;
        } else {
            f.target = formats::omf::targetsegment;
            f.targetdatum = s.seg + 1;
            f.displacement = s.value + v.num;
            if (ingroup(s.seg)) {
                f.frame = formats::omf::framegroup;
                f.framedatum = 1;
            }
        }
    }
    // Both the signed and the unsigned reading of 16 bits are accepted, and the mask below folds
    // them together: -2 becomes 65534, and 65534 stays as it is.
    if (kind != encoding::FixKind::base16 && (f.displacement < -32768 || f.displacement > 65535))
        fail("address out of range");
    f.displacement &= 0xFFFF;
    segs_[curseg_].fixups.push_back(f);
}

void Assembler::instruction(Stmt& s) {
    requiresegment();
    std::string mnemonic = s.op;
    // A far procedure is entered with CS on the stack too, so a plain RET inside it has to become
    // RETF. The innermost open procedure decides; outside any procedure RET stays near.
    if (mnemonic == "RET" && !procs_.empty() &&
        syms_[static_cast<std::size_t>(procs_.back().first)].dist == Dist::farjump)
        mnemonic = "RETF";
    encoding::Request r;
    r.mnemonic = mnemonic;
    r.allow186 = allow186_;
    r.longjump = s.longjump;
    const bool jump = encoding::isjump(mnemonic);
    for (int node : s.operands) r.operands.push_back(operand(node, jump));
    std::vector<std::uint8_t> bytes;
    for (const auto& p : s.prefixes) {
        encoding::Request pr;
        pr.mnemonic = p;
        const auto e = encoding::encode(pr);
        bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    }
    // The instruction proper starts after its prefixes, and fix positions count from there: with
    // loc 100 and one prefix byte, location is 101 and a fix at pos 2 lands at 103.
    r.location = segs_[curseg_].loc + static_cast<std::int64_t>(bytes.size());
    const auto e = encoding::encode(r);
    if (!e.error.empty()) {
        // A jump out of range keeps its size, so the error names the true distance.
        bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
        emit(bytes);
        fail(e.error == "unknown instruction" ? e.error : e.error + " for " + upper(s.op));
    }
    // The flag stays on the statement, so the next pass asks for the long form at once, and
    // nothing here clears it, which keeps sizes from swinging back and forth. In the final pass
    // addresses are already in use, so growth is an error.
    if (e.grow) {
        if (final_) fail("jump sizes did not settle");
        s.longjump = true;
        changed_ = true;
    }
    const std::int64_t at = r.location;
    bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    for (const auto& f : e.fixes) fixup(at + f.pos, f.kind, f.value);
    emit(bytes);
}

// Counts the bytes emititem would write, without writing them. In a dw, `10 dup (1, 2)` has an
// inner size of 4 and a total of 40; a string counts its characters in db but one unit elsewhere.
std::int64_t Assembler::itemsize(const Item& item, int unit) {
    switch (item.kind) {
    case Item::Kind::string: return unit == 1 ? static_cast<std::int64_t>(item.text.size()) : unit;
    case Item::Kind::dup: {
        const std::int64_t count = constant(item.expr, "dup count");
        if (count < 0) fail("negative dup count");
        std::int64_t inner = 0;
        // Capping at maxsegment + 1 keeps sums small while still comparing as too large for a
        // segment.
        for (const auto& i : item.items) inner = std::min(inner + itemsize(i, unit), maxsegment + 1);
        return std::min(count * inner, maxsegment + 1);
    }
    default: return unit;
    }
}

// Writes one item at the current location, calling itself for the contents of a dup. Every path
// has to produce as many bytes as itemsize promises, as the check before a dup relies on it.
void Assembler::emititem(const Item& item, int unit) {
    const std::int64_t at = segs_[curseg_].loc;
    switch (item.kind) {
    case Item::Kind::string:
        if (unit == 1) {
            emit(std::vector<std::uint8_t>(item.text.begin(), item.text.end()));
            return;
        }
        if (item.text.size() > static_cast<std::size_t>(unit)) fail("string too long for dw");
        {
            std::int64_t v = 0;
            // The first character ends up in the high byte and the low byte is written first, so
            // dw 'AB' is 4142h, stored as 42h 41h; dw 'A' is stored as 41h 00h.
            for (char c : item.text) v = (v << 8) | static_cast<unsigned char>(c);
            std::vector<std::uint8_t> b;
            for (int i = 0; i < unit; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
            emit(b);
        }
        return;
    case Item::Kind::undef: emit(std::vector<std::uint8_t>(static_cast<std::size_t>(unit), 0)); return;
    case Item::Kind::dup: {
        const std::int64_t count = constant(item.expr, "dup count");
        // The whole repetition is measured first, so one that is too large fails before any of it
        // is written.
        if (segs_[curseg_].loc + itemsize(item, unit) > maxsegment) overflow();
        for (std::int64_t k = 0; k < count; ++k)
            for (const auto& i : item.items) emititem(i, unit);
        return;
    }
    case Item::Kind::expr: break;
    }
    const Term t = eval(item.expr);
    if (t.nregs || t.bracket) fail("data must be a constant or an address");
    std::vector<std::uint8_t> b(static_cast<std::size_t>(unit), 0);
    if (t.sym >= 0) {
        if (unit == 1) fail("an address does not fit in a byte");
        // A dw holds either the segment base or the offset of an address, a dd holds the far
        // pointer. The bytes in b stay zero, because the value travels in the fixup.
        if (unit == 2) fixup(at, t.seg ? encoding::FixKind::base16 : encoding::FixKind::offset16,
                             Value{t.num, t.sym, t.seg, t.known});
        else if (t.seg) fail("seg value in dd");
        else fixup(at, encoding::FixKind::pointer32, Value{t.num, t.sym, false, t.known});
    } else {
        // The range spans signed and unsigned values, so db takes both -1 and 255 and stores FFh
        // for each. A value not known yet skips the test but still fills its unit, so the
        // addresses after it hold.
        const std::int64_t lo = unit == 1 ? -128 : unit == 2 ? -32768 : -2147483648LL;
        const std::int64_t hi = unit == 1 ? 255 : unit == 2 ? 65535 : 4294967295LL;
        if (t.known && (t.num < lo || t.num > hi)) fail("value out of range");
        for (int i = 0; i < unit; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((t.num >> (8 * i)) & 0xFF);
    }
    emit(b);
}

void Assembler::datadirective(Stmt& s) {
    requiresegment();
    const int unit = s.dir == Dir::db ? 1 : s.dir == Dir::dw ? 2 : 4;
    for (const auto& item : s.data) emititem(item, unit);
}

void Assembler::statement(std::size_t index, Stmt& s) {
    // `$` is set once per statement, before the label and any data, so in a list such as `dw 1, $`
    // it means the start of the line, not of the item.
    if (curseg_ >= 0) {
        Symbol& d = syms_[static_cast<std::size_t>(dollar_)];
        d.seg = curseg_;
        d.value = segs_[curseg_].loc;
    }
    if (!s.label.empty()) define(s.label, SymKind::label, 0, Dist::nearjump, index);
    if (s.op.empty()) return;
    switch (s.dir) {
    case Dir::db: case Dir::dw: case Dir::dd:
        if (!s.name.empty())
            define(s.name, SymKind::var, s.dir == Dir::db ? 1 : s.dir == Dir::dw ? 2 : 4, Dist::none, index);
        datadirective(s);
        break;
    case Dir::equ: case Dir::assign: {
        Symbol& sym = syms_[static_cast<std::size_t>(symbol(s.name))];
        // Another statement may give the name a new value only when both it and the earlier one
        // use `=`; any mix with equ is a duplicate. defstmt keeps the first statement, so
        // redefinable is what lets later `=` lines through.
        if (sym.defstmt >= 0 && sym.defstmt != static_cast<int>(index) &&
            !(s.dir == Dir::assign && sym.redefinable && sym.kind == SymKind::constant))
            fail("duplicate symbol '" + s.name + "'");
        if (sym.kind != SymKind::undefined && sym.kind != SymKind::constant) fail("duplicate symbol '" + s.name + "'");
        const Term t = eval(s.operands[0]);
        if (final_ && !t.known) fail("value of '" + s.name + "' cannot be determined");
        // A `=` symbol may take several values in one pass; only equ can move.
        if (s.dir == Dir::equ && (t.num != sym.term.num || t.known != sym.term.known)) changed_ = true;
        sym.kind = SymKind::constant;
        sym.term = t;
        sym.redefinable = s.dir == Dir::assign;
        if (sym.defstmt < 0) sym.defstmt = static_cast<int>(index);
        break;
    }
    case Dir::proc:
        define(s.name, SymKind::proc, 0, s.raw.empty() ? Dist::nearjump : findtype(s.raw)->dist, index);
        procs_.emplace_back(symbol(s.name), index);
        break;
    case Dir::endp: {
        if (procs_.empty()) fail("endp without proc");
        const std::string& open = syms_[static_cast<std::size_t>(procs_.back().first)].name;
        // Procedures close innermost first; on a mismatch the open one stays open, and still
        // decides how RET is encoded.
        if (open != s.name) fail("endp " + s.name + " does not close the open procedure " + open);
        procs_.pop_back();
        break;
    }
    case Dir::label: {
        const TypeName& t = *findtype(s.raw);
        if (t.dist != Dist::none)
            define(s.name, SymKind::label, 0, t.dist, index);
        else
            define(s.name, SymKind::var, t.size, Dist::none, index);
        break;
    }
    case Dir::dosseg: dosseg_ = true; break;
    case Dir::model:
        if (model_) fail(".model given twice");
        model_ = true;
        break;
    case Dir::stack: {
        if (!model_) fail(".stack needs .model");
        const std::int64_t n = s.operands.empty() ? 1024 : constant(s.operands[0], "stack size");
        if (n <= 0 || n > maxsegment) fail("stack size out of range");
        stacksize_ = n;
        break;
    }
    case Dir::data: case Dir::code:
        if (!model_) fail(s.op + " needs .model");
        // Each segment keeps its own location, so switching back to .data continues after the data
        // already there.
        curseg_ = s.dir == Dir::data ? dataseg : textseg;
        break;
    case Dir::cpu8086: allow186_ = false; break;
    case Dir::cpu186: allow186_ = true; break;
    case Dir::extrn:
        for (const auto& [name, type] : s.names) {
            const int id = symbol(name);
            Symbol& sym = syms_[static_cast<std::size_t>(id)];
            const TypeName* t = findtype(type);  // none for PROC, a near procedure
            const int size = t ? t->size : 0;
            const Dist dist = t ? t->dist : Dist::nearjump;
            // externs_ is not cleared between passes, so from the second pass on each name arrives
            // here and keeps its extindex. A repeated declaration is accepted if size and distance
            // agree.
            if (sym.kind == SymKind::external) {
                if (sym.size != size || sym.dist != dist) fail("external '" + name + "' declared with another type");
                continue;
            }
            if (sym.kind != SymKind::undefined) fail("duplicate symbol '" + name + "'");
            sym.kind = SymKind::external;
            sym.size = size;
            sym.dist = dist;
            sym.extindex = static_cast<int>(externs_.size());
            externs_.push_back(id);
        }
        break;
    case Dir::publicdir:
        for (const auto& nt : s.names) {
            Symbol& sym = syms_[static_cast<std::size_t>(symbol(nt.first))];
            // The symbol may still be undefined here; only the first statement that makes it
            // public is remembered.
            if (sym.publicstmt < 0) sym.publicstmt = static_cast<int>(index);
        }
        break;
    case Dir::includelib: libraries_.push_back(s.raw); break;
    case Dir::include: break;  // read in place by the reader
    case Dir::end:
        if (!s.operands.empty()) {
            const Term t = eval(s.operands[0]);
            const Symbol* sym = t.sym >= 0 ? &syms_[static_cast<std::size_t>(t.sym)] : nullptr;
            if (!sym && !t.known) return;
            // Only a bare label or procedure in the code segment will do: `start+2` fails on its
            // nonzero num, and a data label on its segment.
            if (!sym || t.nregs || t.bracket || t.seg || t.num != 0 ||
                (sym->kind != SymKind::label && sym->kind != SymKind::proc) || sym->seg != textseg)
                fail("start address must be a code label");
            startsym_ = t.sym;
        }
        break;
    case Dir::even:
        requiresegment();
        // At most one byte is needed: location 7 becomes 8, and 8 stays. Code is padded with a NOP
        // since execution may run through it, data with zero.
        if (segs_[curseg_].loc % 2) emit({static_cast<std::uint8_t>(curseg_ == textseg ? 0x90 : 0)});
        break;
    case Dir::instruction: instruction(s); break;
    }
}

// Runs all statements once from a clean layout. What is reset here is rebuilt by the directives,
// so leaving out a reset would, for example, make .model fail as given twice or list the libraries
// again.
void Assembler::pass(bool final) {
    final_ = final;
    changed_ = false;
    model_ = dosseg_ = allow186_ = false;
    stacksize_ = -1;
    curseg_ = -1;
    for (auto& seg : segs_) seg = Segstate{};
    procs_.clear();
    libraries_.clear();
    startsym_ = -1;
    for (std::size_t i = 0; i < stmts_.size(); ++i) {
        Stmt& s = stmts_[i];
        if (!s.error.empty()) {
            if (final) error(i, s.error);
            // Its label still counts, so the lines using it are not blamed too.
            if (!s.label.empty() && curseg_ >= 0) try {
                    define(s.label, SymKind::label, 0, Dist::nearjump, i);
                } catch (const LineError&) {
                }
            continue;
        }
        try {
            statement(i, s);
        } catch (const LineError& e) {
            // Errors of earlier passes are dropped, as they may come from addresses that have not
            // settled; real ones turn up again in the final pass.
            if (final && !e.message.empty()) error(i, e.message);
        }
    }
}

}  // namespace assembler::internal
