// The stack-use analysis: one walk over the code per program, which gives the
// translator both its refusal of code it cannot translate and the figures of
// the generated program's stack limit.
#include <algorithm>

#include "pcode/pcode.h"

namespace pcode {

int StackUse::largestframe() const {
    int most = 0;
    for (const BlockUse& b : blocks) most = std::max(most, b.frame());
    return most;
}

// Taken independently of largestframe(), so the two maxima may come from different blocks: frames
// 10 and 4 with rooms 2 and 6 give 10 and 6, though neither block needs 16 cells.
int StackUse::deepest() const {
    int most = 0;
    for (const BlockUse& b : blocks) most = std::max(most, b.room());
    return most;
}

// `before` doubles as the visited mark: an instruction enters `work` only when its -1 is replaced,
// so each is examined at most once and loops in the code end. Later arrivals are only compared
// with the recorded count and owner. After a fault the figures cover just the part walked so far.
StackUse stackuse(const std::vector<Instruction>& code, const std::vector<int>& entries) {
    const int size = static_cast<int>(code.size());
    StackUse use;
    use.before.assign(code.size(), -1);
    use.blocks.resize(entries.size());
    std::vector<int> owner(code.size(), -1);  // per instruction: the block that reached it first
    std::vector<int> work;
    auto stop = [&](StackFault f) {
        use.fault = f;
        return false;
    };
    // False once a fault is found.
    auto reach = [&](std::int64_t target, int depth, int from, int block) {
        if (target < 0 || target >= size) return true;  // off the code: the machine reports it
        const int pc = static_cast<int>(target);
        int& seen = use.before[static_cast<std::size_t>(pc)];
        if (seen < 0) {
            seen = depth;
            owner[static_cast<std::size_t>(pc)] = block;
            work.push_back(pc);
            return true;
        }
        const int had = owner[static_cast<std::size_t>(pc)];
        // Ownership is tested before depth, so two blocks meeting with equal counts still fault.
        // Here `from` holds the arriving block's entry, not the instruction it came from.
        if (had != block) return stop({StackFault::shared, pc, entries[static_cast<std::size_t>(block)], depth,
                                       entries[static_cast<std::size_t>(had)]});
        if (pc == entries[static_cast<std::size_t>(block)]) use.blocks[static_cast<std::size_t>(block)].reentered = true;
        if (seen != depth) return stop({StackFault::meets, pc, from, depth, seen});
        return true;
    };

    std::vector<int> firstof(entries.size());  // the first block with the same entry
    for (std::size_t b = 0; b < entries.size(); ++b) {
        const int entry = entries[b];
        BlockUse& block = use.blocks[b];
        block.entry = entry;
        if (entry >= 0 && entry < size && code[static_cast<std::size_t>(entry)].op == INT)
            block.variables = code[static_cast<std::size_t>(entry)].arg;
        firstof[b] = static_cast<int>(b);
        // Only entries are marked at this stage, so a marked one is a duplicate and its owner is
        // the first block given with it. Marking all entries before the walk also makes running
        // into another block's entry a shared fault.
        if (entry >= 0 && entry < size && use.before[static_cast<std::size_t>(entry)] >= 0) {
            firstof[b] = owner[static_cast<std::size_t>(entry)];
            continue;
        }
        reach(entry, 0, entry, static_cast<int>(b));
    }

    // Indexed because reach() appends to `work` during the loop, which would invalidate iterators.
    for (std::size_t next = 0; next < work.size() && use.fault.kind == StackFault::none; ++next) {
        const int pc = work[next];
        const Instruction& ins = code[static_cast<std::size_t>(pc)];
        const int block = owner[static_cast<std::size_t>(pc)];
        BlockUse& into = use.blocks[static_cast<std::size_t>(block)];
        if (ins.op < 0 || ins.op >= opcount) continue;  // an unknown operation stops the machine
        const OpInfo& info = opinfo[static_cast<std::size_t>(ins.op)];
        if (info.flow == Flow::never) continue;
        const int depth = use.before[static_cast<std::size_t>(pc)];
        if (depth < info.pops) {
            stop({StackFault::takes, pc, pc, depth, info.pops});
            break;
        }
        const int after = depth - info.pops + info.pushes;
        // Both sides count: an operation that pops two and pushes one peaks before it runs, one
        // that only pushes peaks after.
        into.deepest = std::max({into.deepest, depth, after});
        switch (info.flow) {
        case Flow::leave:
            if (after != 0) stop({StackFault::leaves, pc, pc, after, 0});
            break;
        case Flow::jump: reach(ins.arg, after, pc, block); break;
        case Flow::branch:
            // The fall-through path is tried only if the jump raised no fault, so the first fault
            // is not overwritten.
            if (reach(ins.arg, after, pc, block)) reach(pc + 1, after, pc, block);
            break;
        // With arg 3 at index 10 the walk resumes at 14. The sum is formed in 64 bits because a
        // large arg could overflow an int before reach() tests its range.
        case Flow::skip: reach(std::int64_t{pc} + ins.arg + 1, after, pc, block); break;
        case Flow::call:
            // The callee is not followed from here. The depth is kept for room(), which adds the
            // link cells: 2 values under a CAL need 5 cells, even if `deepest` is 3.
            into.calldepth = std::max(into.calldepth, depth);
            reach(pc + 1, after, pc, block);
            break;
        case Flow::next: reach(pc + 1, after, pc, block); break;
        case Flow::never: break;
        }
    }
    // Copied only now, when the first block's figures are final.
    for (std::size_t b = 0; b < entries.size(); ++b)
        if (firstof[b] != static_cast<int>(b)) use.blocks[b] = use.blocks[static_cast<std::size_t>(firstof[b])];
    return use;
}

// Marking targets by index sorts them and drops repeats: CALs to 7, 2 and 7 give 2, 7. Index 0
// appears only if a CAL names it.
std::vector<int> blockentries(const std::vector<Instruction>& code) {
    std::vector<bool> entered(code.size(), false);
    for (const Instruction& ins : code)
        if (ins.op == CAL && ins.arg >= 0 && static_cast<std::size_t>(ins.arg) < code.size())
            entered[static_cast<std::size_t>(ins.arg)] = true;
    std::vector<int> entries;
    for (std::size_t i = 0; i < code.size(); ++i)
        if (entered[i]) entries.push_back(static_cast<int>(i));
    return entries;
}

}  // namespace pcode
