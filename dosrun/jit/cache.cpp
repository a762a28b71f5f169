// The translating engine: guest code is turned into x86-64 code a block at
// a time (a block ends at a jump, call, return, or before an instruction it
// does not handle) and the translations are cached by linear address and
// entered from one another without coming back here. Everything a block does
// not handle (string instructions, interrupts, flags loads, shifts, faults,
// rare opcodes) runs on the interpreter core one instruction at a time, on
// the same memory, so every stop, message and result is the core's.
// This file is the cache and the loop that runs it; what a block may hold
// comes from the instruction table (x86.def, read by decode.cpp), the block
// compiler is block.cpp, and each family's emitters are in moves.cpp,
// alu.cpp, flow.cpp and stack.cpp.
//
// Guest state lives in a context block that rbx points to; guest memory is
// the core's own array, each segment's start in it kept as a host address;
// the budget is in r15 while translated code runs. The guest's arithmetic flags stay in the host's flags from the
// instruction that makes them to the one that reads them and are written
// back only where host code would clobber them, so a compare and its jump
// cost what they cost natively; a block whose exits lead to code that sets
// them again before reading them leaves them there.
//
// Each block is charged its instruction count on entry; with less budget
// left than that the core steps instead, so a budget stop falls on the same
// instruction as in the core. Stores check a byte map of the guest bytes
// that have translations; a store into one is handed to the core, which
// watches the same map, and the translations of what it wrote are dropped. Translations are
// written while their pages are writable and run only once they are
// read-and-execute again.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "common/failure.h"
#include "dosrun/dosrun.h"
#include "dosrun/jit/emitter.h"

namespace dosrun {

#ifndef DOSRUN_TRANSLATE

std::unique_ptr<Machine> makejit(bool) { return makecpu(); }

#else

namespace jit {
namespace {

constexpr std::size_t codesize = 32u << 20;     // host code for all translations
constexpr std::uint32_t maxslots = 1u << 19;    // links between translations
constexpr std::size_t window = 64u << 10;       // the most one block can need
constexpr std::size_t maxinsns = 48;            // guest instructions in one block
constexpr std::uint8_t maxchurn = 4;            // drops before an address is left to the core
constexpr std::uint64_t coldstretch = 32;       // instructions the core runs of code not seen before

// The code, then the link slots on pages of their own that stay writable
// and are never executable.
constexpr std::size_t mapsize = codesize + maxslots * sizeof(void*);
struct Unmap {
    void operator()(std::uint8_t* p) const { ::munmap(p, mapsize); }
};
struct Free {
    void operator()(void* p) const { std::free(p); }
};

class Jit final : public Machine {
public:
    explicit Jit(bool eager) : eager_(eager), core_(makecpu()), mem_(core_->memory()) {
        table_.reset(static_cast<Block**>(std::calloc(memorysize, sizeof(Block*))));
        codemap_.reset(static_cast<std::uint8_t*>(std::calloc(memorysize + 2, 1)));
        churn_.reset(static_cast<std::uint8_t*>(std::calloc(memorysize, 1)));
        heat_.reset(static_cast<std::uint8_t*>(std::calloc(memorysize, 1)));
        if (!table_ || !codemap_ || !churn_ || !heat_ || !mem_) return;
        ctx_.table = table_.get();
        void* p = ::mmap(nullptr, mapsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        code_.reset(static_cast<std::uint8_t*>(p));
        slots_ = reinterpret_cast<const void**>(code_.get() + codesize);
        try {
            trampolines();
        } catch (const Xbyak::Error&) {
            code_.reset();
            return;
        }
        if (::mprotect(code_.get(), codesize, PROT_READ | PROT_EXEC) != 0) code_.reset();
        core_->watch(codemap_.get());
    }

    Registers registers() const override {
        Registers r = ctx_.regs;
        r.flags = std::uint16_t(r.flags | (ctx_.of ? OF : 0));
        return r;
    }
    void setregisters(const Registers& r) override {
        ctx_.regs = r;
        // OF lives in ctx_.of alone, its bit in the word stays clear.
        ctx_.regs.flags = std::uint16_t((r.flags & storedflags & ~OF) | fixedflags);
        ctx_.of = (r.flags & OF) != 0;
        bases();
    }
    void read(std::uint32_t addr, void* dst, std::size_t n) const override { core_->read(addr, dst, n); }
    void write(std::uint32_t addr, const void* src, std::size_t n) override {
        core_->write(addr, src, n);
        for (std::size_t i = 0; i < n; ++i) {
            if (codemap_[addr + i]) {
                invalidate(addr, std::uint32_t(addr + n - 1));
                break;
            }
        }
    }
    std::uint8_t lastinterrupt() const override { return core_->lastinterrupt(); }
    std::uint8_t* memory() override { return mem_; }
    // The tables and the code space stay; what they hold goes.
    void reset() override {
        core_->reset();
        flush();
        if (marklo_ < markhi_) {
            std::memset(codemap_.get() + marklo_, 0, markhi_ - marklo_);
            const std::uint32_t hi = std::min(markhi_, memorysize);  // the other two end there
            if (marklo_ < hi) {
                std::memset(churn_.get() + marklo_, 0, hi - marklo_);
                std::memset(heat_.get() + marklo_, 0, hi - marklo_);
            }
        }
        marklo_ = memorysize;
        markhi_ = 0;
        ctx_ = Context{};
        ctx_.table = table_.get();
    }

    Stop run(std::uint64_t& budget) override {
        if (!code_) {  // no executable memory here: the core alone
            core_->setregisters(registers());
            Stop why = core_->run(budget);
            setregisters(core_->registers());
            return why;
        }
        ctx_.budget = budget;
        Stop why = Stop::budget;
        for (;;) {
            // An exit whose link is not set yet asks for its target's entry.
            const std::uint32_t link = ctx_.pending;
            const std::uint64_t flushes = flushes_;
            ctx_.pending = 0;
            if (ctx_.budget == 0) break;
            if (ctx_.regs.flags & TF) {  // the core traps after each instruction
                if (corestep(why, 1)) break;
                continue;
            }
            const std::uint32_t linear = ctx_.base[CS] + ctx_.regs.ip;
            Block* b = table_[linear];
            if (!b || b->cs != ctx_.regs.cs) {
                // Code seen for the first time runs on the core, a stretch
                // at a time; what is seen again gets translated.
                if (!eager_ && !heat_[linear]) {
                    heat_[linear] = 1;
                    marked(linear, linear + 1);
                    if (corestep(why, coldstretch)) break;
                    continue;
                }
                b = translate(ctx_.regs.cs, ctx_.regs.ip);
            }
            if (link && flushes_ == flushes && b->entry != stepstub_) {
                slots_[link - 1] = b->entry;
                b->incoming.push_back(link - 1);
            }
            int how = exitstep;
            if (b->entry != stepstub_) how = enter_(&ctx_, b->entry);
            if (how == exitstep && corestep(why, 1)) break;
        }
        budget = ctx_.budget;
        return why;
    }

private:
    bool eager_;  // translate code the first time it runs
    std::unique_ptr<Core> core_;  // steps whole instructions the translation leaves to it
    std::uint8_t* mem_;
    Context ctx_;
    std::unique_ptr<Block*[], Free> table_;
    std::unique_ptr<std::uint8_t[], Free> codemap_;  // per guest byte: translations made from it
    std::unique_ptr<std::uint8_t[], Free> churn_;    // per guest address: its translations dropped
    std::unique_ptr<std::uint8_t[], Free> heat_;     // per guest address: run before
    std::uint32_t marklo_ = memorysize, markhi_ = 0;  // the three maps' bytes set lie in [marklo_, markhi_)
    std::unique_ptr<std::uint8_t, Unmap> code_;
    std::size_t used_ = 0, fixed_ = 0;  // bytes of code_ in use; the trampolines' share
    std::deque<Block> blocks_;
    const void** slots_ = nullptr;          // the links, in code_ after the code
    std::vector<const void*> resolve_;      // each link's way to the dispatcher
    std::uint32_t nextslot_ = 0;
    std::uint64_t flushes_ = 0;
    int (*enter_)(Context*, const void*) = nullptr;
    const std::uint8_t* dispatchstub_ = nullptr;
    const std::uint8_t* stepstub_ = nullptr;

    void bases() {
        const std::uint16_t s[4] = {ctx_.regs.es, ctx_.regs.cs, ctx_.regs.ss, ctx_.regs.ds};
        for (int i = 0; i < 4; ++i) {
            ctx_.base[i] = std::uint32_t(s[i]) << 4;
            ctx_.at[i] = mem_ + ctx_.base[i];
        }
    }

    // The way in (saves what the host's calling convention wants kept) and
    // the two ways out, which return the exit code in eax.
    void trampolines() {
        Xbyak::CodeGenerator g(window, code_.get());
        using namespace Xbyak::util;
        g.push(rbx); g.push(rbp); g.push(r12); g.push(r13); g.push(r14); g.push(r15);
        g.sub(rsp, 8);
        g.mov(rbx, rdi);
        g.mov(r15, g.qword[rbx + int(offsetof(Context, budget))]);
        g.mov(r14, reinterpret_cast<std::uint64_t>(codemap_.get()) - reinterpret_cast<std::uint64_t>(mem_));
        g.mov(r12, g.qword[rbx + int(offsetof(Context, at)) + 8 * SS]);
        Emitter::load(g);
        g.jmp(rsi);
        g.align(16);
        const std::uint8_t* dispatchat = g.getCurr();
        g.mov(eax, int(exitdispatch));
        Xbyak::Label out;
        g.jmp(out);
        g.align(16);
        const std::uint8_t* stepat = g.getCurr();
        g.mov(eax, int(exitstep));
        g.L(out);
        g.mov(g.qword[rbx + int(offsetof(Context, budget))], r15);
        Emitter::store(g);
        g.add(rsp, 8);
        g.pop(r15); g.pop(r14); g.pop(r13); g.pop(r12); g.pop(rbp); g.pop(rbx);
        g.ret();
        g.align(64);
        enter_ = reinterpret_cast<int (*)(Context*, const void*)>(const_cast<std::uint8_t*>(g.getCode()));
        dispatchstub_ = dispatchat;
        stepstub_ = stepat;
        used_ = fixed_ = g.getSize();
    }

    // Drops every translation.
    void flush() {
        for (Block& b : blocks_) drop(b);
        blocks_.clear();
        used_ = fixed_;
        nextslot_ = 0;
        ++flushes_;
    }
    // Takes a block out of the table and its bytes out of the map; its
    // host code stays unreachable until the next flush.
    void drop(Block& b) {
        if (table_[b.linear] == &b) table_[b.linear] = nullptr;
        for (std::uint32_t l : b.incoming) slots_[l] = resolve_[l];
        b.incoming.clear();
        b.entry = stepstub_;
        mark(b.linear, b.length, -1);
        for (const Block::Range& r : b.peeked) mark(r.linear, r.length, -1);
        b.length = 0;
        b.peeked.clear();
    }
    // Counts translations made from (or relying on) guest bytes; a count
    // that reached its top stays.
    void mark(std::uint32_t linear, std::uint32_t length, int by) {
        if (by > 0) marked(linear, linear + length);
        for (std::uint32_t i = 0; i < length; ++i) {
            std::uint8_t& c = codemap_[linear + i];
            if (c != 0xFF) c = std::uint8_t(c + by);
        }
    }
    static bool overlaps(std::uint32_t linear, std::uint32_t length, std::uint32_t lo, std::uint32_t hi) {
        return length != 0 && linear <= hi && linear + length > lo;
    }
    // Drops the translations of guest bytes lo to hi. Code that keeps
    // changing is left to the core after a few rounds.
    void invalidate(std::uint32_t lo, std::uint32_t hi) {
        for (Block& b : blocks_) {
            bool hit = overlaps(b.linear, b.length, lo, hi);
            for (const Block::Range& r : b.peeked) hit = hit || overlaps(r.linear, r.length, lo, hi);
            if (!hit) continue;
            if (churn_[b.linear] < 0xFF) ++churn_[b.linear];
            drop(b);
        }
    }

    // Widens the range of the maps reset() clears.
    void marked(std::uint32_t lo, std::uint32_t hi) {
        marklo_ = std::min(marklo_, lo);
        markhi_ = std::max(markhi_, hi);
    }

    Block* translate(std::uint16_t cs, std::uint16_t ip) {
        const std::uint32_t linear = (std::uint32_t(cs) << 4) + ip;
        marked(linear, linear + 1);  // its churn count
        const std::uint8_t* seg = mem_ + (std::uint32_t(cs) << 4);
        // Code entered under another segment than its translation's is
        // translated again; after a few rounds it is left to the core.
        if (table_[linear] && table_[linear]->cs != cs && churn_[linear] < 0xFF) ++churn_[linear];
        Insn first;
        const bool none = churn_[linear] > maxchurn || !decode(seg, ip, first);  // the core runs what is here
        if (none && table_[linear] && table_[linear]->entry == stepstub_) {
            // The marker there is taken over, so code reached under two
            // segments in turn does not pile up a marker for each time.
            Block* b = table_[linear];
            b->cs = cs;
            b->ip = ip;
            return b;
        }
        blocks_.emplace_back();
        Block* b = &blocks_.back();
        b->cs = cs;
        b->ip = ip;
        b->linear = linear;
        b->entry = stepstub_;
        table_[linear] = b;
        if (none) return b;
        std::vector<Insn> code;
        std::uint16_t at = ip;
        while (code.size() < maxinsns) {
            Insn d;
            if (!decode(seg, at, d)) break;
            code.push_back(d);
            at = d.next;
            if (endsblock(d) || at == 0) break;
        }
        if (used_ + window > codesize) {
            flush();
            return translate(cs, ip);
        }
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        std::uint8_t* start = code_.get() + used_;
        std::uint8_t* lo = code_.get() + (used_ / page) * page;
        const std::size_t span = std::size_t(start + window - lo);
        if (::mprotect(lo, span, PROT_READ | PROT_WRITE) != 0) return b;
        const std::uint32_t firstslot = nextslot_;
        bool full = false;
        try {
            Emitter e(start, window, mem_, dispatchstub_, stepstub_, slots_, nextslot_, maxslots);
            e.block(cs, code);
            used_ += (e.getSize() + 15) & ~std::size_t(15);
            b->entry = start;
            b->peeked = e.peeked;
            if (resolve_.size() < nextslot_) resolve_.resize(nextslot_);  // grown as links are made
            for (const auto& l : e.links) {
                resolve_[l.slot] = l.resolve.getAddress();
                slots_[l.slot] = resolve_[l.slot];
            }
        } catch (const Xbyak::Error&) {
            b->entry = stepstub_;  // too big for one window: the core runs it
            nextslot_ = firstslot;
        } catch (const Emitter::Full&) {
            full = true;
        }
        if (::mprotect(lo, span, PROT_READ | PROT_EXEC) != 0)
            throw common::Failure("dosrun: cannot make translated code executable\n");
        if (full) {
            flush();
            return translate(cs, ip);
        }
        if (b->entry != stepstub_) {
            const std::size_t length = at == 0 ? 0x10000u - ip : std::size_t(at - ip);
            b->length = std::uint32_t(length);
            mark(linear, b->length, +1);
            for (const Block::Range& r : b->peeked) mark(r.linear, r.length, +1);
        }
        return b;
    }

    // Runs the instruction at cs:ip on the core, and up to `stretch`
    // instructions in all, one at a time so that a repeated string
    // instruction is never cut short but by the budget (the core would
    // fetch it again, and it may have rewritten itself); true when the run
    // stops.
    bool corestep(Stop& why, std::uint64_t stretch) {
        core_->setregisters(registers());
        Stop s = Stop::budget;
        for (std::uint64_t i = 0; i < stretch && ctx_.budget > 0; ++i) {
            s = core_->step(ctx_.budget);
            if (s != Stop::budget) break;
        }
        setregisters(core_->registers());
        std::uint32_t lo, hi;
        if (core_->touched(lo, hi)) invalidate(lo, hi);
        if (s == Stop::budget && ctx_.budget > 0) return false;
        why = s;
        return true;
    }
};

}  // namespace
}  // namespace jit

std::unique_ptr<Machine> makejit(bool eager) { return std::make_unique<jit::Jit>(eager); }

#endif

}  // namespace dosrun
