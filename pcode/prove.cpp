// The proof of a program's frames and variables: the blocks are found from
// the CAL at index 0 by following control, each checked by the stack-use
// analysis; the static structure follows from the calls; then a data-flow
// analysis over every block, with a summary per procedure (what it may read
// before writing, what it writes on every path) iterated to a fixed point
// through recursion, shows each variable written before any read.
#include "pcode/prove.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace pcode {

namespace {

// A set of variables, one bit each.
class VarSet {
public:
    VarSet() = default;
    VarSet(std::size_t count, bool all) : words((count + 63) / 64, all ? ~std::uint64_t{0} : 0), count(count) {
        trim();
    }
    bool has(int v) const { return (words[static_cast<std::size_t>(v) / 64] >> (v % 64)) & 1; }
    void add(int v) { words[static_cast<std::size_t>(v) / 64] |= std::uint64_t{1} << (v % 64); }
    void unite(const VarSet& o) {
        for (std::size_t i = 0; i < words.size(); ++i) words[i] |= o.words[i];
    }
    void intersect(const VarSet& o) {
        for (std::size_t i = 0; i < words.size(); ++i) words[i] &= o.words[i];
    }
    void remove(int first, int n) {
        for (int v = first; v < first + n; ++v) words[static_cast<std::size_t>(v) / 64] &= ~(std::uint64_t{1} << (v % 64));
    }
    bool operator==(const VarSet&) const = default;
    // As rows of a table of sets alike in size: copied in, copied out, and
    // met (the row keeps what both hold; true when it lost any).
    std::size_t size() const { return words.size(); }
    void load(const std::uint64_t* row) { std::copy(row, row + words.size(), words.begin()); }
    void save(std::uint64_t* row) const { std::copy(words.begin(), words.end(), row); }
    bool meet(std::uint64_t* row) const {
        bool lost = false;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::uint64_t kept = row[i] & words[i];
            lost |= kept != row[i];
            row[i] = kept;
        }
        return lost;
    }
    // The first member of this set that `o` lacks, or -1.
    int firstbeyond(const VarSet& o) const {
        for (std::size_t i = 0; i < words.size(); ++i)
            if (const std::uint64_t d = words[i] & ~o.words[i]) return static_cast<int>(i * 64) + __builtin_ctzll(d);
        return -1;
    }

private:
    void trim() {
        if (count % 64 != 0 && !words.empty()) words.back() &= (std::uint64_t{1} << (count % 64)) - 1;
    }
    std::vector<std::uint64_t> words;
    std::size_t count = 0;
};

struct Prover {
    const std::vector<Instruction>& code;
    const int size;
    Proof proof;
    std::map<int, int> blockat;                // entry index -> block
    std::vector<std::vector<int>> members;     // per block: its instructions, in index order
    std::vector<int> firstvar;                 // per block: the number of its first variable
    int variablecount = 0;
    std::vector<std::uint64_t> rows;           // the data-flow pass's table (flowthrough)
    std::vector<bool> reached, queued;

    explicit Prover(const std::vector<Instruction>& c) : code(c), size(static_cast<int>(c.size())) {}

    bool refuse(Proof::Refusal why, int at) {
        proof.refusal = why;
        proof.at = at;
        return false;
    }
    const Instruction& ins(int pc) const { return code[static_cast<std::size_t>(pc)]; }
    bool inside(std::int64_t pc) const { return pc >= 1 && pc < size; }

    // The places control goes after `pc` inside its block (a CAL's callee excluded).
    struct Successors {
        int count = 0;
        std::int64_t at[2] = {0, 0};
        const std::int64_t* begin() const { return at; }
        const std::int64_t* end() const { return at + count; }
    };
    Successors successors(int pc) const {
        const Instruction& i = ins(pc);
        switch (opinfo[static_cast<std::size_t>(i.op)].flow) {
        case Flow::next:
        case Flow::call: return {1, {pc + 1, 0}};
        case Flow::jump: return {1, {i.arg, 0}};
        case Flow::branch: return {2, {i.arg, pc + 1}};
        case Flow::skip: return {1, {std::int64_t{pc} + i.arg + 1, 0}};
        case Flow::leave:
        case Flow::never: return {};
        }
        return {};
    }

    // Finds the blocks reachable from index 0 and the instructions of each;
    // control must stay on instructions that execute.
    bool findblocks() {
        if (size < 2 || ins(0).op != CAL || ins(0).lev != 0 || !inside(ins(0).arg)) return refuse(Proof::shape, 0);
        std::vector<int> entries = {ins(0).arg};
        std::vector<bool> seen(code.size(), false);
        std::vector<int> firstseen(code.size(), -1);  // the block whose walk met the instruction
        for (std::size_t b = 0; b < entries.size(); ++b) {
            const int entry = entries[b];
            if (ins(entry).op != INT || ins(entry).arg < 0) return refuse(Proof::shape, entry);
            if (seen[static_cast<std::size_t>(entry)]) return refuse(Proof::stack, entry);  // inside another block
            blockat[entry] = static_cast<int>(b);
            std::vector<int> work = {entry};
            seen[static_cast<std::size_t>(entry)] = true;
            while (!work.empty()) {
                const int pc = work.back();
                work.pop_back();
                firstseen[static_cast<std::size_t>(pc)] = static_cast<int>(b);
                const Instruction& i = ins(pc);
                if (i.op < 0 || i.op >= opcount || opinfo[static_cast<std::size_t>(i.op)].flow == Flow::never)
                    return refuse(Proof::flow, pc);
                if (i.op == INT && pc != entry) return refuse(Proof::flow, pc);
                if (i.op == PRS && i.arg < 0) return refuse(Proof::flow, pc);
                if (i.op == CAL) {
                    if (!inside(i.arg)) return refuse(Proof::flow, pc);
                    if (!blockat.count(i.arg) && std::find(entries.begin(), entries.end(), i.arg) == entries.end())
                        entries.push_back(i.arg);
                }
                for (const std::int64_t next : successors(pc)) {
                    if (next == 0) return refuse(Proof::shape, pc);
                    if (!inside(next)) return refuse(Proof::flow, pc);
                    const int n = static_cast<int>(next);
                    if (n == entry) return refuse(Proof::flow, pc);  // its INT would run again
                    if (!seen[static_cast<std::size_t>(n)]) {
                        seen[static_cast<std::size_t>(n)] = true;
                        work.push_back(n);
                    }
                }
            }
        }
        // Each block's instructions in index order, by one pass.
        members.resize(entries.size());
        for (std::size_t pc = 0; pc < code.size(); ++pc)
            if (firstseen[pc] >= 0) members[static_cast<std::size_t>(firstseen[pc])].push_back(static_cast<int>(pc));
        // Blocks that share instructions, values that do not match where paths meet.
        const StackUse use = stackuse(code, entries);
        if (use.fault.kind != StackFault::none) return refuse(Proof::stack, use.fault.pc);
        proof.depth = use.before;
        proof.blockof.assign(code.size(), -1);
        proof.blocks.resize(entries.size());
        for (std::size_t b = 0; b < entries.size(); ++b) {
            proof.blocks[b].entry = entries[b];
            proof.blocks[b].variables = ins(entries[b]).arg;
            for (const int pc : members[b]) {
                // A block reached from another one's code shares it: the stack-use
                // analysis reports that; here the owner is the first.
                if (proof.blockof[static_cast<std::size_t>(pc)] >= 0) return refuse(Proof::stack, pc);
                proof.blockof[static_cast<std::size_t>(pc)] = static_cast<int>(b);
            }
        }
        // The translation keeps no value across a call or a helper.
        for (std::size_t b = 0; b < entries.size(); ++b)
            for (const int pc : members[b]) {
                const int op = ins(pc).op, d = proof.depth[static_cast<std::size_t>(pc)];
                if (((op == CAL || op == INP || op == PRS || op == PRL) && d != 0) || (op == PRN && d != 1))
                    return refuse(Proof::held, pc);
            }
        return true;
    }

    // Parents and levels from the calls, in the order the blocks were found:
    // a caller's chain is known before its callees are met.
    bool structure() {
        auto& blocks = proof.blocks;
        std::vector<bool> placed(blocks.size(), false);
        placed[0] = true;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (!placed[b]) return refuse(Proof::parent, blocks[b].entry);
            for (const int pc : members[b]) {
                const Instruction& i = ins(pc);
                const OpInfo& info = opinfo[static_cast<std::size_t>(i.op)];
                if (info.operand != Operand::variable && info.operand != Operand::call) continue;
                if (i.lev < 0 || i.lev > blocks[b].level) return refuse(Proof::level, pc);
                const int target = proof.ancestor(static_cast<int>(b), i.lev);
                // The frames whose static links this access follows: none
                // for the own block or the main one, whose frame is fixed.
                if (target != 0)
                    for (int k = 0, c = static_cast<int>(b); k < i.lev; ++k, c = blocks[static_cast<std::size_t>(c)].parent)
                        blocks[static_cast<std::size_t>(c)].linked = true;
                if (i.op != CAL && i.lev > 0) blocks[static_cast<std::size_t>(target)].reached = true;
                if (i.op == CAL) {
                    const auto callee = static_cast<std::size_t>(blockat.at(i.arg));
                    if (callee == 0) return refuse(Proof::parent, pc);
                    if (!placed[callee]) {
                        placed[callee] = true;
                        blocks[callee].parent = target;
                        blocks[callee].level = blocks[static_cast<std::size_t>(target)].level + 1;
                    } else if (blocks[callee].parent != target) {
                        return refuse(Proof::parent, pc);
                    }
                } else if (i.arg < linkcells || i.arg >= blocks[static_cast<std::size_t>(target)].frame()) {
                    return refuse(Proof::address, pc);
                }
            }
        }
        firstvar.resize(blocks.size());
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            firstvar[b] = variablecount;
            variablecount += blocks[b].variables;
        }
        return true;
    }

    // What a procedure shows its callers: the variables of other blocks it
    // may read before writing them, and those it writes on every path to
    // its RET (all, while none is known to return).
    struct Summary {
        VarSet reads, writes;
    };

    int variableof(int block, const Instruction& i) const {
        return firstvar[static_cast<std::size_t>(proof.ancestor(block, i.lev))] + i.arg - linkcells;
    }

    // One forward pass over block b: the variables written on every path to
    // each instruction. With `check`, a read of the block's own variable
    // before its write is a refusal; otherwise the block's summary is made.
    bool flowthrough(int b, const std::vector<Summary>& summaries, Summary& result, bool check) {
        const ProvenBlock& block = proof.blocks[static_cast<std::size_t>(b)];
        const int own = firstvar[static_cast<std::size_t>(b)];
        result.reads = VarSet(static_cast<std::size_t>(variablecount), false);
        result.writes = VarSet(static_cast<std::size_t>(variablecount), true);
        bool returns = false;
        VarSet state(static_cast<std::size_t>(variablecount), false);
        // The variables written before each instruction: a row each, in a
        // table kept across the passes; only this block's rows are used.
        const std::size_t width = state.size();
        rows.resize(width * code.size());
        reached.resize(code.size());
        queued.resize(code.size());
        for (const int pc : members[static_cast<std::size_t>(b)]) reached[static_cast<std::size_t>(pc)] = false;
        auto row = [&](int pc) { return rows.data() + width * static_cast<std::size_t>(pc); };
        state.save(row(block.entry));
        reached[static_cast<std::size_t>(block.entry)] = true;
        std::vector<int> work = {block.entry};
        auto read = [&](int v, int pc, const VarSet& written) {
            if (written.has(v)) return true;
            // The main block's variables lie in cells nothing used before
            // them: read first, they give 0 however the stack is kept.
            if (v >= own && v < own + block.variables) return b == 0 || !check || refuse(Proof::unwritten, pc);
            result.reads.add(v);
            return true;
        };
        while (!work.empty()) {
            const int pc = work.back();
            work.pop_back();
            queued[static_cast<std::size_t>(pc)] = false;
            state.load(row(pc));
            const Instruction& i = ins(pc);
            if (i.op == LOD) {
                if (!read(variableof(b, i), pc, state)) return false;
            } else if (i.op == STO) {
                state.add(variableof(b, i));
            } else if (i.op == CAL) {
                const Summary& callee = summaries[static_cast<std::size_t>(blockat.at(i.arg))];
                for (VarSet unknown = callee.reads;;) {
                    const int v = unknown.firstbeyond(state);
                    if (v < 0) break;
                    if (!read(v, pc, state)) return false;
                    unknown.remove(v, 1);
                }
                state.unite(callee.writes);
            } else if (i.op == RET) {
                VarSet nonlocal = state;
                nonlocal.remove(own, block.variables);
                if (!returns) result.writes = nonlocal;
                else result.writes.intersect(nonlocal);
                returns = true;
            }
            for (const std::int64_t next : successors(pc)) {
                const int n = static_cast<int>(next);
                bool changed = true;
                if (!reached[static_cast<std::size_t>(n)]) {
                    state.save(row(n));
                    reached[static_cast<std::size_t>(n)] = true;
                } else {
                    changed = state.meet(row(n));
                }
                if (changed && !queued[static_cast<std::size_t>(n)]) {
                    queued[static_cast<std::size_t>(n)] = true;
                    work.push_back(n);
                }
            }
        }
        return true;
    }

    bool written() {
        const std::size_t n = proof.blocks.size();
        std::vector<Summary> summaries(n);
        for (Summary& s : summaries) {
            s.reads = VarSet(static_cast<std::size_t>(variablecount), false);
            s.writes = VarSet(static_cast<std::size_t>(variablecount), true);
        }
        // Reads only grow and writes only shrink, so this ends.
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t b = n; b-- > 0;) {
                Summary s;
                flowthrough(static_cast<int>(b), summaries, s, false);
                if (!(s.reads == summaries[b].reads) || !(s.writes == summaries[b].writes)) {
                    summaries[b] = std::move(s);
                    changed = true;
                }
            }
        }
        for (std::size_t b = 0; b < n; ++b) {
            Summary s;
            if (!flowthrough(static_cast<int>(b), summaries, s, true)) return false;
        }
        return true;
    }

    Proof run() {
        if (findblocks() && structure() && written()) proof.refusal = Proof::none, proof.at = 0;
        return std::move(proof);
    }
};

}  // namespace

std::string refusaltext(const Proof& proof) {
    static const char* const reasons[] = {
        "proven",
        "the code does not begin as a program does",
        "the stack use does not match",
        "control reaches what does not execute",
        "values held under a call or an output",
        "a level difference outside the static chain",
        "a block with two static parents",
        "a variable outside its frame",
        "a variable read before it is written",
    };
    if (proof.proven()) return reasons[0];
    return std::string(reasons[proof.refusal]) + " at instruction " + std::to_string(proof.at);
}

Proof prove(const std::vector<Instruction>& code) { return Prover(code).run(); }

std::vector<bool> entered(const std::vector<Instruction>& code, const Proof& proof) {
    std::vector<bool> target(code.size(), false);
    for (std::size_t pc = 0; pc < code.size(); ++pc) {
        if (proof.blockof[pc] < 0) continue;
        const Flow flow = opinfo[static_cast<std::size_t>(code[pc].op)].flow;
        if (flow == Flow::jump || flow == Flow::branch) target[static_cast<std::size_t>(code[pc].arg)] = true;
    }
    for (const ProvenBlock& b : proof.blocks) target[static_cast<std::size_t>(b.entry)] = true;
    return target;
}

}  // namespace pcode
