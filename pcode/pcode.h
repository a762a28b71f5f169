// The P-code machine's vocabulary, written once for the parser, the
// interpreter and the translator: the instruction record, the operation codes
// with their mnemonics, the code file line and its loader.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pcode {

enum OpCode : std::int32_t {
#define OP(name, pops, pushes, operand, flow, meaning) name,
#include "pcode/opcodes.def"
#undef OP
};

inline constexpr int opcount = 0
#define OP(name, pops, pushes, operand, flow, meaning) +1
#include "pcode/opcodes.def"
#undef OP
    ;

// What an instruction's lev and arg hold.
enum class Operand {
    none,       // neither is used
    literal,    // arg: the value pushed
    variable,   // lev: static links to follow; arg: the variable's address in that frame
    call,       // lev: static links to the frame around the callee; arg: the callee's INT
    frame,      // arg: the block's variable count
    target,     // arg: the index jumped to
    length,     // arg: how many ASC instructions follow, one per character
    character,  // arg: the character's code
};

// Where control goes after an instruction.
enum class Flow {
    next,    // the instruction after it
    jump,    // arg only
    branch,  // arg or the instruction after it
    call,    // the block at arg, and after its RET the instruction after the CAL
    leave,   // back to the caller: the block ends here
    skip,    // the instruction arg + 1 places on, past the string
    never,   // nowhere: executing it is an error
};

// The property table: what each operation takes and leaves, reads and does.
struct OpInfo {
    const char* mnemo;
    int pops;     // values taken from the evaluation stack
    int pushes;   // values left on it afterwards
    Operand operand;
    Flow flow;
    const char* meaning;  // one line, for readers of the code
};
inline constexpr std::array<OpInfo, opcount> opinfo = {{
#define OP(name, pops, pushes, operand, flow, meaning) \
    {#name, pops, pushes, Operand::operand, Flow::flow, meaning},
#include "pcode/opcodes.def"
#undef OP
}};

inline constexpr std::array<const char*, opcount> codemnemo = [] {
    std::array<const char*, opcount> names{};
    for (int op = 0; op < opcount; ++op) names[op] = opinfo[op].mnemo;
    return names;
}();
static_assert(PRL == opcount - 1);

// A frame begins with these link cells, at base + 0, 1, 2; the block's
// variables follow them, so the first variable's address is `linkcells`.
enum LinkCell : int {
    staticlink,   // base of the frame of the enclosing block
    dynamiclink,  // base of the caller's frame
    returnlink,   // index of the CAL that made the frame
    linkcells     // how many there are
};

// The main block's frame lies at cells 0 to 2 before the first instruction,
// so the topmost occupied cell of a fresh machine is this one.
inline constexpr int initialtop = linkcells - 1;

struct Instruction {
    std::int32_t op = 0;   // an OpCode; anything else never executes
    std::int32_t lev = 0;  // static links to follow (CAL, LOD, STO)
    std::int32_t arg = 0;  // meaning depends on op
};

// Capacities of the code arrays; a file must hold fewer instructions.
inline constexpr int interpcapacity = 5000;
inline constexpr int transcapacity = 1000;

// One code file line: "%03d  %s %2d %5d\n".
std::string formatline(int index, const Instruction& ins);

// What readcode loaded. `mnemo` holds the mnemonic text as read (at most
// three characters) for each instruction; the translator keeps it.
struct Loaded {
    std::vector<Instruction> code;
    std::vector<std::string> mnemo;
    int last() const { return static_cast<int>(code.size()) - 1; }
};

// Loads a code file's text as the formatted-input reader of the original
// does: fields "%d %3s %2d %5d" per instruction, stopping silently at the
// first instruction whose fields do not all convert. Throws common::Failure
// with "Unknown opcode symbol %s\n" or "Program too long.\n" when the file
// holds `capacity` or more instructions.
Loaded readcode(std::string_view text, int capacity);

// ---------------------------------------------------------------- stack use
// How deep each block's evaluation stack gets, found by following the code
// from each block's entry with the stack effects of the property table. A
// value count is kept per instruction; control must meet an instruction with
// the same count on every path, take no value the block has not pushed, and
// leave none at RET. A stack check at a block's entry can then cover the
// whole block: its frame, plus room() cells above its variables.

struct BlockUse {
    int entry = 0;           // index of the block's first instruction (its INT)
    int variables = 0;       // cells the INT at the entry reserves (0 if it is no INT)
    int deepest = 0;         // most values on the evaluation stack at once
    int calldepth = -1;      // most values held under a CAL; -1 when it calls nothing
    bool reentered = false;  // a jump comes back to the entry, whose INT reserves its cells again
    int frame() const { return linkcells + variables; }
    // Cells the block fills above its variables at most: its values, or
    // those under a CAL and the link cells the CAL lays above them.
    int room() const { return calldepth >= 0 && calldepth + linkcells > deepest ? calldepth + linkcells : deepest; }
};

// The first place where the code breaks the rules; the analysis stops there.
struct StackFault {
    enum Kind {
        none,
        meets,   // `pc` is reached with `depth` values from `from`, with `other` before
        takes,   // `pc` takes `other` values from a stack of `depth`
        leaves,  // the RET at `pc` leaves `depth` values
        shared,  // `pc`, in the block of entry `other`, is reached from the block of entry `from`
    };
    Kind kind = none;
    int pc = 0;
    int from = 0;
    int depth = 0;
    int other = 0;
};

struct StackUse {
    std::vector<int> before;       // values on the stack before each instruction; -1 where never reached
    std::vector<BlockUse> blocks;  // one per entry, in the order given
    StackFault fault;              // kind none when the code keeps the rules
    int largestframe() const;      // the largest frame() of any block, 0 without blocks
    int deepest() const;           // the largest room() of any block, 0 without blocks
};

// Follows `code` from each of `entries` (indices inside it), breadth first
// in the order given, so a difference shows where paths meet. Instructions
// past the end of `code` and those that never execute end a path.
StackUse stackuse(const std::vector<Instruction>& code, const std::vector<int>& entries);

// The blocks a program can enter: every CAL target inside the code, in
// index order, each once.
std::vector<int> blockentries(const std::vector<Instruction>& code);

}  // namespace pcode
