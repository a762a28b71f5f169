// The block compiler: a block's way in and its exits, where the guest's
// flags are, the guest's operands and stack, and the choice of each
// instruction's emitter from the instruction table.
#include "dosrun/jit/emitter.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#ifdef DOSRUN_TRANSLATE

namespace dosrun::jit {

// Compiles a run of decoded guest instructions into one host block that charges its whole length
// to the budget on entry. Before translating, deadexits looks past the exits for code that sets
// the flags again, and checksp tests the stack pointer's parity once for the block. Each emitter
// then shares the record of live flags (avail_, dirty_, zero_) and of registers known to be even,
// which must be updated in instruction order. Side exits are collected on the way and emitted
// after the body; each hands its instruction to the core.
void Emitter::block(std::uint16_t cs, const std::vector<Insn>& code) {
    cs_ = cs;
    code_ = &code;
    const int n = int(code.size());
    deadexits(code);
    Xbyak::Label nobudget, short_;
    // Flags left unwritten at an exit are stale in the context until the successor sets them, so
    // the budget must reach that far too. With 5 instructions here and 3 beyond, fewer than 8 goes
    // to the core, uncharged.
    if (extra_) {  // covers the block too
        cmp(r15, n + extra_);
        jb(short_, T_NEAR);
        sub(r15, n);
    } else {
        sub(r15, n);
        jb(nobudget, T_NEAR);
    }
    checksp(code);
    for (k_ = 0; k_ < n; ++k_) {
        insn_ = &code[std::size_t(k_)];
        side_ = nullptr;
        translate(*insn_);
        evenafter(*insn_);
    }
    if (!endsblock(code.back())) {
        exitflags();
        exitto(cs_, code.back().next, false);
    }
    for (auto& s : sides_) {
        L(s.label);
        if (s.kept) {
            mov(ax, word[rbx + int(offsetof(Context, kept))]);
            merge(s.kept, s.keptzero);
        }
        mov(ipword(), s.ip);
        // Refunds this instruction and those after it: leaving at index 3 of 10 gives back 7.
        add(r15, n - s.k);
        jmp(step_, T_NEAR);
    }
    L(nobudget);  // entered by a link, the context's ip is the block before's
    add(r15, n);
    L(short_);
    mov(ipword(), code.front().ip);
    jmp(step_, T_NEAR);
}

// Returns how many instructions from cs:ip run up to and including the one that sets the flags, or
// 0 if they may be read first or that can't be told. Two register moves followed by a CMP give 3.
int Emitter::flagsdeadat(std::uint16_t cs, std::uint16_t ip) {
    constexpr int lookahead = 8;
    const std::uint32_t linear = (std::uint32_t(cs) << 4) + ip;
    const std::uint8_t* seg = memory_ + (std::uint32_t(cs) << 4);
    std::uint16_t at = ip;
    for (int i = 0; i < lookahead; ++i) {
        Insn d;
        // What the core alone runs may trap or read the flags; code that
        // reaches the end of its segment is not worth following.
        if (!decode(seg, at, d) || d.next == 0 || d.next < ip) return 0;
        switch (flagsuse(d)) {
        // The bytes looked at are recorded, because a later write to them would make the
        // assumption false; the cache drops this block when that happens.
        case Flags::set: peeked.push_back({linear, std::uint32_t(d.next - ip)}); return i + 1;
        case Flags::untouched:
            // A store there might rewrite the instruction that sets them.
            if (stores(d)) return 0;
            at = d.next;
            continue;
        default: return 0;
        }
    }
    return 0;
}

void Emitter::deadexits(const std::vector<Insn>& code) {
    deadexits_ = false;
    extra_ = 0;
    peeked.clear();
    const Insn& last = code.back();
    struct Target {
        std::uint16_t cs, ip;
    };
    std::vector<Target> targets;
    if (!endsblock(last)) targets = {{cs_, last.next}};
    else if (last.op >= 0x70 && last.op <= 0x7F)
        targets = {{cs_, last.next}, {cs_, std::uint16_t(last.next + std::int8_t(last.imm))}};
    else if (last.op == 0xEB) targets = {{cs_, std::uint16_t(last.next + std::int8_t(last.imm))}};
    else if (last.op == 0xE9 || last.op == 0xE8) targets = {{cs_, std::uint16_t(last.next + last.imm)}};
    else if (last.op == 0xEA) targets = {{last.imm2, last.imm}};
    deadto_[0] = deadto_[1] = false;
    // Returns and indirect jumps have no target known here, so the flags will be written back.
    if (targets.empty()) return;
    deadexits_ = true;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const int steps = flagsdeadat(targets[i].cs, targets[i].ip);
        deadto_[i] = steps > 0;
        deadexits_ = deadexits_ && deadto_[i];
        // Which exit will be taken is unknown on entry, so the longer stretch counts: 2 and 5 give
        // 5.
        extra_ = std::max(extra_, steps);
    }
}

void Emitter::exitflags() {
    if (deadexits_) avail_ = dirty_ = zero_ = 0;
    else spillflags();
}

// Pushes and pops of whole words, which keep SP's parity (a RET or RETF
// with an odd count ends its block).
static bool wordstack(const Insn& d) {
    static constexpr std::string_view names[] = {"push_r16", "pop_r16",  "push_sreg", "pop_sreg",      "push_imm", "push_rm",
                                                 "pop_rm",   "call_near", "call_far", "call_indirect", "ret",      "retf"};
    for (std::string_view n : names)
        if (d.row->emitter == n) return true;
    return false;
}

// Tells whether SP may change other than by whole words, after which its parity is unknown.
// Doubtful forms count as changes, and so does ADD SP, 4, since the amount is not looked at.
bool Emitter::movessp(const Insn& d) {
    const Opcode& o = *d.opcode;
    const std::uint8_t op = d.op;
    // Any other instruction the table says uses SP moves it as it likes.
    if ((d.row->implied & regs(SP)) && !wordstack(d)) return true;
    if (o.has(OpReg)) return (op & 7) == SP && op != 0x54;  // PUSH SP moves it by a word
    // Register number 4 is AH in a byte instruction, so only word forms can name SP here.
    if (!o.wide() || !d.hasmodrm) return false;
    const bool compares = (op < 0x40 && (op >> 3) == 7) || op == 0x85 || ((op == 0x81 || op == 0x83) && d.reg == 7);
    if (compares) return false;
    // Where the reg field is the destination, and where only it is.
    const bool todreg = (op < 0x40 && (op & 2)) || op == 0x8B || op == 0x8D || op == 0x69 || op == 0x6B;
    const bool rmread = todreg || (op == 0xFF && d.reg == 6) || (op == 0xF7 && (d.reg == 0 || d.reg >= 4));
    if (o.modrm == Modrm::reg && d.reg == SP && (todreg || op == 0x87)) return true;
    return d.mod == 3 && d.rm == SP && !rmread;
}

// The set may also name registers that are only read; evenafter then just forgets more than it had
// to. Number 7 marks both DI and BX, as it means BH in a byte instruction.
std::uint8_t Emitter::written(const Insn& d) {
    const Opcode& o = *d.opcode;
    std::uint8_t r = d.row->implied;
    // A byte register's number names the word register of its low or high byte.
    auto both = [](int i) { return std::uint8_t((1u << i) | (1u << (i & 3))); };
    if (o.has(OpReg)) r |= both(d.op & 7);
    if (d.hasmodrm) {
        if (d.mod == 3) r |= both(d.rm);
        if (o.modrm == Modrm::reg) r |= both(d.reg);
    }
    return r;
}

void Emitter::evenafter(const Insn& d) {
    // MOV r16, r16 in either encoding copies what is known of its source.
    const bool copy = (d.op == 0x89 || d.op == 0x8B) && d.mod == 3;
    const int to = d.op == 0x89 ? d.rm : d.reg, from = d.op == 0x89 ? d.reg : d.rm;
    // Looked up before the clearing below, because written names the source of the copy as well.
    const bool evensource = copy && (even_ >> from & 1);
    if (movessp(d)) speven_ = false;
    even_ = std::uint8_t(even_ & ~written(d));
    if (evensource) even_ = std::uint8_t(even_ | 1u << to);
    // SP's bit follows speven_ alone: a push clears it through written though the parity holds,
    // and a copy into SP sets it though speven_ has been dropped.
    even_ = std::uint8_t(speven_ ? even_ | regs(SP) : even_ & ~regs(SP));
}

void Emitter::checksp(const std::vector<Insn>& code) {
    speven_ = false;
    even_ = 0;
    for (const Insn& d : code) {
        if ((d.row->implied & regs(SP)) && wordstack(d)) {
            // The exit is made as the first instruction's, so an odd SP refunds the whole block
            // and the core starts at its beginning.
            k_ = 0;
            insn_ = &code.front();
            side_ = nullptr;
            test(r13b, 1);
            jnz(side(), T_NEAR);
            speven_ = true;
            even_ = regs(SP);
            return;
        }
        if (movessp(d)) return;
    }
}

void Emitter::load(Xbyak::CodeGenerator& g) {
    // Zero-extended because address adds the whole 64-bit host register to a segment's start;
    // stray upper bits would point outside the segment.
    for (int i = 0; i < 8; ++i)
        if (hosted(i)) g.movzx(hosted(i)->cvt32(), g.word[g.rbx + regslot(i)]);
}

void Emitter::store(Xbyak::CodeGenerator& g) {
    for (int i = 0; i < 8; ++i)
        if (hosted(i)) g.mov(g.word[g.rbx + regslot(i)], *hosted(i));
}

Opnd Emitter::reg16(int i) {
    Opnd o;
    if (hosted(i)) {
        o.reg = *hosted(i);
        o.isreg = true;
    } else {
        o.mem = word[rbx + regslot(i)];
    }
    return o;
}

Opnd Emitter::reg8(int i) {
    if (i >= 4) throw std::logic_error("a high byte register reached the translator");
    Opnd o;
    // The host register is taken without a check, so guest registers 0 to 3 must all be hosted.
    o.reg = hosted(i)->cvt8();
    o.isreg = true;
    return o;
}

const Xbyak::Label& Emitter::side() {
    // Made on first use and shared by all checks of the same instruction, so the emitted exits are
    // only those needed.
    if (!side_) {
        side_ = &sides_.emplace_back();
        side_->ip = insn_->ip;
        side_->k = k_;
        if (k_ <= keptuntil_) {
            side_->kept = kept_;
            side_->keptzero = keptzero_;
        }
    }
    return side_->label;
}

void Emitter::spillflags() {
    if (dirty_) {
        bool store = false;
        // If a later instruction sets the flags before any reads them, they need not be merged
        // into the context. When a store lies between, it may exit to the core, so they are parked
        // in kept and the side exits up to that point merge them.
        const int until = setter(store);
        if (until >= 0 && store) {
            lahf();
            seto(al);
            mov(word[rbx + int(offsetof(Context, kept))], ax);
            kept_ = dirty_;
            keptzero_ = zero_;
            keptuntil_ = until;
        }
        if (until >= 0) dirty_ = 0;
    }
    // D5h covers SF, ZF, AF, PF and CF, the flags LAHF puts in AH; OF is not among them and goes
    // to AL. Neither instruction changes the flags.
    if (dirty_ & 0xD5) lahf();
    if (dirty_ & OF) seto(al);
    merge(dirty_, zero_);
    avail_ = dirty_ = zero_ = 0;
}

// Expects AH and AL as spillflags leaves them, and uses CL. After a multiply only CF is dirty in
// the low byte, so the stored byte is masked with FEh and keeps its other flags.
void Emitter::merge(std::uint16_t dirty, std::uint16_t zero) {
    const std::uint8_t low = std::uint8_t(dirty & 0xD5), keep = std::uint8_t(low & ~zero);
    if (low == 0xD5) {
        // Bit 1 of the flags byte reads as one and is kept: with AF to be zeroed the mask is C5h
        // with 02h, or C7h.
        if (keep != low) and_(ah, std::uint8_t(keep | 0x02));
        mov(flagbyte(0), ah);
    } else if (low) {
        and_(ah, keep);
        mov(cl, flagbyte(0));
        and_(cl, std::uint8_t(~low));
        or_(ah, cl);
        mov(flagbyte(0), ah);
    }
    if (dirty & OF) mov(ofbyte(), al);
}

int Emitter::setter(bool& store) const {
    for (std::size_t i = std::size_t(k_); i < code_->size(); ++i) {
        const Insn& d = (*code_)[i];
        // The last instruction, when it reads none, hands them on to the
        // successors, which set them again.
        if (deadexits_ && i + 1 == code_->size() && !(d.row->reads & arith) && !d.row->has(Traps)) {
            store = store || stores(d);
            return int(i);
        }
        switch (flagsuse(d)) {
        case Flags::set: return int(i);
        case Flags::untouched:
            store = store || stores(d);
            continue;
        default: return -1;
        }
    }
    return -1;
}

void Emitter::need(std::uint16_t mask) {
    // A flag in zero_ has an undefined value in the host, so it cannot be used even though it is
    // available.
    if ((avail_ & mask) == mask && !(zero_ & mask)) return;
    spillflags();
    movzx(ecx, ofbyte());
    // OF is kept as a byte of its own and moves to bit 11, its place in the flags word.
    shl(ecx, 11);
    or_(cx, flagword());
    // TF, IF and DF must not reach POPFQ, which would apply them to the host itself.
    and_(ecx, std::uint32_t(arith));
    push(rcx);
    popfq();
    avail_ = arith;
}

// Replaces the record instead of adding to it, so a dirty flag outside the mask is lost unless it
// was spilled before.
void Emitter::produced(std::uint16_t mask, std::uint16_t zero) {
    avail_ = mask;
    dirty_ = mask;
    zero_ = zero;
}

// The memory form uses memat_, so address must have run for the same instruction.
Opnd Emitter::rmop(const Insn& d, bool w) {
    if (d.mod == 3) return w ? reg16(d.rm) : reg8(d.rm);
    Opnd o;
    o.mem = w ? word[memat_] : byte[memat_];
    return o;
}

void Emitter::word32(const Xbyak::Reg32& r, int i) {
    if (hosted(i)) movzx(r, *hosted(i));
    else movzx(r, word[rbx + regslot(i)]);
}

void Emitter::offset(const Insn& d) {
    static constexpr int first[8] = {BX, BX, BP, BP, SI, DI, BP, BX};
    static constexpr int second[8] = {SI, DI, SI, DI, -1, -1, -1, -1};
    if (d.mod == 0 && d.rm == 6) {
        mov(eax, std::uint32_t(d.disp));
        return;
    }
    if (second[d.rm] < 0 && !d.disp) {
        word32(eax, first[d.rm]);
        return;
    }
    // From the whole host registers: only the low 16 bits are kept.
    auto whole = [&](int i, const Xbyak::Reg64& scratch) {
        if (hosted(i)) return hosted(i)->cvt64();
        word32(scratch.cvt32(), i);
        return scratch;
    };
    // LEA leaves live flags alone, and the final zero-extension wraps the sum as the guest does:
    // BX FFF0h plus SI 0020h gives 0010h. The two scratch registers differ, so neither load spoils
    // the other.
    const Xbyak::Reg64 a = whole(first[d.rm], rax);
    if (second[d.rm] >= 0) lea(eax, ptr[a + whole(second[d.rm], rcx) + d.disp]);
    else lea(eax, ptr[a + d.disp]);
    movzx(eax, ax);
}

int Emitter::segment(const Insn& d) {
    if (d.seg >= 0) return d.seg;
    if (d.mod == 0 && d.rm == 6) return DS;
    return (d.rm == 2 || d.rm == 3 || d.rm == 6) ? SS : DS;
}

// Leaves the operand's host address in memat_. With fold it may still depend on RAX, so a caller
// that changes RAX before using the operand must pass false; otherwise the address is put in RSI.
void Emitter::address(const Insn& d, bool w, bool store, bool fold) {
    memat_ = Xbyak::RegExp(rsi);
    if (d.mod == 3) return;
    const bool fixed = d.mod == 0 && d.rm == 6;
    static constexpr std::uint8_t bases[8] = {regs(BX, SI), regs(BX, DI), regs(BP, SI), regs(BP, DI),
                                              regs(SI),     regs(DI),     regs(BP),     regs(BX)};
    const bool even = !fixed && (d.disp & 1) == 0 && (even_ & bases[d.rm]) == bases[d.rm];
    const bool wraps = w && !fixed && !even;  // an even offset cannot be FFFFh
    // The compares below destroy the host's flags, and the spill uses RAX and RCX, so it comes
    // before the offset is worked out.
    if (wraps || store) spillflags();
    // The offset: the displacement alone, a register itself, or eax.
    static constexpr int single[8] = {-1, -1, -1, -1, SI, DI, BP, BX};
    const int base = d.disp == 0 && !wraps ? single[d.rm] : -1;
    Xbyak::RegExp at;
    const bool ss = segment(d) == SS;
    if (!ss) mov(rsi, segat(segment(d)));
    const Xbyak::Reg64 start = ss ? r12 : rsi;
    if (fixed) {
        at = start + d.disp;
    } else if (base >= 0 && hosted(base)) {
        at = start + hosted(base)->cvt64();
    } else {
        offset(d);
        if (wraps) {
            // The second byte of a word at FFFFh is at offset 0 of the segment, not at the next
            // host address, so the core does the access.
            cmp(eax, 0xFFFF);
            je(side(), T_NEAR);
        }
        at = start + rax;
    }
    if (fold && !store) {
        memat_ = at;
        return;
    }
    lea(rsi, ptr[at]);
    if (store) storecheck(rsi, w);
}

void Emitter::storecheck(const Xbyak::Reg64& at, bool w) {
    // R14 holds the distance from guest memory to the map of translated bytes, so the sum is the
    // operand's own map entry; a word tests both of its bytes at once.
    if (w) cmp(word[r14 + at], 0);
    else cmp(byte[r14 + at], 0);
    jne(side(), T_NEAR);
}

void Emitter::setseg(int s, const Xbyak::Reg32& v) {
    mov(sreg(s), v.cvt16());
    // Two LEAs multiply by 16 without touching the flags: 1234h becomes 12340h. The register must
    // come in with its upper half clear and must not be RCX, which is overwritten below.
    lea(v, ptr[v.cvt64() * 8]);
    lea(v, ptr[v.cvt64() + v.cvt64()]);
    mov(segbase(s), v);
    mov(rcx, reinterpret_cast<std::uint64_t>(memory_));
    lea(v.cvt64(), ptr[rcx + v.cvt64()]);
    mov(segat(s), v.cvt64());
    if (s == SS) mov(r12, v.cvt64());
}

void Emitter::exitto(std::uint16_t cs, std::uint16_t to, bool far) {
    if (far) {
        mov(sreg(CS), cs);
        mov(segbase(CS), std::uint32_t(cs) << 4);
        mov(rax, reinterpret_cast<std::uint64_t>(memory_ + (std::uint32_t(cs) << 4)));
        mov(segat(CS), rax);
    }
    if (nextslot_ >= maxslots_) throw Full{};
    Link& l = links.emplace_back();
    l.slot = nextslot_++;
    // The slot first leads to the code just below, which asks the dispatcher for the target; once
    // that is translated, the cache puts its entry in the slot and later passes jump straight
    // there.
    jmp(qword[rip + static_cast<const void*>(slots_ + l.slot)]);
    L(l.resolve);
    mov(ipword(), to);
    // One is added because a pending value of 0 means that no link is waiting.
    mov(dword[rbx + int(offsetof(Context, pending))], l.slot + 1);
    jmp(dispatch_, T_NEAR);
}

void Emitter::exitdynamic(bool far, const Xbyak::Reg16& ip) {
    mov(ipword(), ip);
    movzx(eax, ip);
    add(eax, segbase(CS));
    mov(rcx, qword[rbx + int(offsetof(Context, table))]);
    mov(rdx, qword[rcx + rax * 8]);
    test(rdx, rdx);
    jz(dispatch_);
    if (far) {
        // The same linear address can be reached under several segments, and a block has its CS
        // built in, so the CS must match too. These accesses rely on Block keeping cs at offset 0
        // and entry at offset 8.
        movzx(ecx, sreg(CS));
        cmp(word[rdx], cx);
    } else {
        cmp(word[rdx], sx16(cs_));
    }
    jne(dispatch_);
    jmp(qword[rdx + 8]);
}

// The emitter x86.def names for the instruction's row.
void Emitter::translate(const Insn& d) {
    // Entries are placed by position, so the OP rows of x86.def must stand in opcode order and the
    // GROUP rows in the order groupindex counts.
    static constexpr Emit bytetable[256] = {
#define OP(byte, mnemonic, handler, modrm, width, imm, implied, reads, writes, store, traits, emitter) \
&Emitter::emit_##emitter,
#define GROUP(...)
#include "dosrun/x86.def"
#undef OP
#undef GROUP
    };
    static constexpr Emit grouptable[x86::groups * 8] = {
#define OP(...)
#define GROUP(group, digit, mnemonic, immediate, implied, reads, writes, store, traits, emitter) \
&Emitter::emit_##emitter,
#include "dosrun/x86.def"
#undef OP
#undef GROUP
    };
    (this->*(d.opcode->group() ? grouptable[groupindex(*d.opcode, d.reg)] : bytetable[d.op]))(d);
}

void Emitter::emit_core(const Insn&) {
    throw std::logic_error("an opcode the decoder lets through has no translation");
}

}  // namespace dosrun::jit

#endif
