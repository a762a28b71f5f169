// What can be proved of a loaded program before it runs, so that a
// translation may keep values out of the machine's stack memory: every block
// has one static parent, the call structure decides every static link, every
// variable access lies in a declared frame of a block that is active, and no
// procedure's variable is read before it is written on any path (through
// calls, with procedures entered from several places). The main block's
// variables need no such proof: their cells are used by nothing before them
// and hold 0 until written, which a translation keeps by keeping those cells.
// The rest of the stack memory can then be seen only through output, so a
// translation that leaves it unwritten behaves the same. Where any of this cannot be shown the proof refuses, naming the first
// instruction that broke a rule, and the machine runs as written.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "pcode/pcode.h"

namespace pcode {

struct ProvenBlock {
    int entry = 0;          // index of the block's INT
    int parent = -1;        // index in Proof::blocks of the declaring block; -1 for the main block
    int level = 0;          // nesting level: 0 for the main block
    int variables = 0;      // cells the INT reserves above the link cells
    bool linked = false;    // some access follows this block's static link: its frames need the cell
    bool reached = false;   // an inner procedure reaches a variable of this block
    int frame() const { return linkcells + variables; }
};

struct Proof {
    enum Refusal {
        none,
        shape,      // the first instruction is no CAL 0 m of a block that begins with INT, or code reaches index 0
        stack,      // the stack-use analysis found a fault (values that do not match, blocks that share code)
        flow,       // control reaches an empty slot, data, a target outside the code, or a second INT
        held,       // values on the evaluation stack under a call, a read or an output helper
        level,      // a level difference outside the static chain
        parent,     // one block called with two different static parents, or the main block called again
        address,    // a variable address outside the frame of the block it names
        unwritten,  // a variable that can be read before it is written
    };
    Refusal refusal = shape;
    int at = 0;                       // the instruction that broke the rule
    std::vector<ProvenBlock> blocks;  // blocks[0] is the main block
    std::vector<int> blockof;         // per instruction: its block in `blocks`, -1 where never reached
    std::vector<int> depth;           // per instruction: values on the evaluation stack before it
    bool proven() const { return refusal == none; }
    // The block `lev` static links out from block b.
    int ancestor(int b, int lev) const {
        for (int k = 0; k < lev; ++k) b = blocks[static_cast<std::size_t>(b)].parent;
        return b;
    }
};

// The refusal as one line of text, for tests and diagnostics.
std::string refusaltext(const Proof& proof);

Proof prove(const std::vector<Instruction>& code);

// Per instruction of a proven program: whether control comes to it other
// than from the instruction before (a jump's or branch's target, a block's
// entry), so a translation puts a label there.
std::vector<bool> entered(const std::vector<Instruction>& code, const Proof& proof);

}  // namespace pcode
