// The translator program: command line, loading, the analysis of the loaded
// code (jump targets, and the shape the translation relies on), the order of
// the output file, the translation pass and the line writer.
#include <cstdio>
#include <ostream>

#include "common/basename.h"
#include "common/failure.h"
#include "common/outfile.h"
#include "common/text.h"
#include "common/textfile.h"
#include "pcode/pcode.h"
#include "translator/generator.h"
#include "translator/translator.h"

namespace translator {

namespace {

// Values the 16-bit target can hold as an immediate.
constexpr std::int32_t argmin = -32768;
constexpr std::int32_t argmax = 32767;

[[noreturn]] void malformed(const std::string& why) {
    throw common::Failure("Malformed code: " + why + "\n");
}

// What the property table says of a loaded operation (the loader makes
// only known ones).
const pcode::OpInfo& info(std::int32_t op) { return pcode::opinfo.at(static_cast<std::size_t>(op)); }
bool jumps(std::int32_t op) {
    return info(op).flow == pcode::Flow::jump || info(op).flow == pcode::Flow::branch;
}
bool calls(std::int32_t op) { return info(op).operand == pcode::Operand::call; }
// LOD, STO and CAL: a level difference to follow.
bool reachesframe(std::int32_t op) {
    return info(op).operand == pcode::Operand::variable || calls(op);
}

}  // namespace

void Generator::readcode(std::string_view codetext) {
    pcode::Loaded loaded = pcode::readcode(codetext, pcode::transcapacity);
    code.clear();
    code.reserve(loaded.code.size());
    for (std::size_t i = 0; i < loaded.code.size(); ++i) {
        const auto& ins = loaded.code[i];
        code.push_back({ins.op, ins.lev, ins.arg, false, std::move(loaded.mnemo[i])});
    }
    last = loaded.last();
}

// The parser's code has a shape the texts rely on; a file of another shape
// would assemble into a wrong program or not at all, so it is refused before
// anything is written. The shape: every argument fits 16 bits; a PRS is
// followed by its n ASC instructions; index 0 holds the CAL of the main
// block and every other instruction lies in a block running from its INT to
// its RET (the last block may be cut short: loading stops silently at a
// malformed line, and what came before is still translated); jumps stay in
// their block and never land inside a string; a CAL leads to an INT; level
// differences and variable counts are not negative; frames and the stack
// are used as checkframes and checkstack say. NUL and stray ASC instructions
// are left to the translation pass, which refuses them.
void Generator::checkcode() {
    if (last < 0) malformed("no instructions");
    std::vector<bool> translated(code.size(), false);
    for (int pc = 0; pc <= last; ++pc) {
        translated[pc] = true;
        if (info(code[pc].op).operand != pcode::Operand::length) continue;
        const std::int32_t n = code[pc].arg;
        if (n < 0) malformed(common::format("negative string length %d in instruction %03d", n, pc));
        bool whole = n <= last - pc;
        for (int i = 1; whole && i <= n; ++i) whole = info(code[pc + i].op).operand == pcode::Operand::character;
        if (!whole) malformed(common::format("instruction %03d is not followed by its %d characters", pc, n));
        pc += n;
    }
    for (int pc = 0; pc <= last; ++pc)
        if (code[pc].arg < argmin || code[pc].arg > argmax)
            malformed(common::format("argument %d of instruction %03d does not fit 16 bits", code[pc].arg, pc));

    std::vector<int> block(code.size(), -1);  // the INT opening each instruction's block
    int open = -1;
    for (int pc = 0; pc <= last; ++pc) {
        if (!translated[pc]) continue;
        const std::int32_t op = code[pc].op;
        if (info(op).flow == pcode::Flow::never) {
            block[pc] = open;
            continue;
        }
        if (pc == 0) {
            if (!calls(op)) malformed("instruction 000 is not the call of the main block");
            continue;
        }
        if (info(op).operand == pcode::Operand::frame) {
            if (open >= 0)
                malformed(common::format("INT of instruction %03d opens a block inside that of %03d", pc, open));
            open = pc;
        } else if (open < 0) {
            malformed(common::format("instruction %03d lies outside every block", pc));
        }
        block[pc] = open;
        if (info(op).flow == pcode::Flow::leave) open = -1;
    }

    for (int pc = 0; pc <= last; ++pc) {
        const Entry& e = code[pc];
        if (!translated[pc]) continue;
        const bool jump = jumps(e.op);
        if ((jump || calls(e.op)) && (e.arg < 0 || e.arg > last))
            malformed(common::format("%s target %d of instruction %03d lies outside the program",
                             jump ? "jump" : "call", e.arg, pc));
        if (jump && !translated[e.arg])
            malformed(common::format("jump target %d of instruction %03d lies inside a string", e.arg, pc));
        if (jump && block[e.arg] != block[pc])
            malformed(common::format("jump target %d of instruction %03d lies outside its block", e.arg, pc));
        if (info(e.op).operand == pcode::Operand::frame && e.arg < 0)
            malformed(common::format("negative variable count %d in instruction %03d", e.arg, pc));
        if (calls(e.op) && (!translated[e.arg] || info(code[e.arg].op).operand != pcode::Operand::frame))
            malformed(common::format("call target %d of instruction %03d is no block entry", e.arg, pc));
        if (reachesframe(e.op) && e.lev < 0)
            malformed(common::format("negative level difference %d in instruction %03d", e.lev, pc));
    }
    checkframes(block);
    checkstack(block);
}

// Every frame that LOD, STO and CAL reach must exist at run time, and every
// variable they name must be one of its block's. Starting from the main
// block (level 0, entered by index 0), each CAL fixes the enclosing block of
// the block it enters: the one lev static links out from the caller, so lev
// may not exceed the caller's level, and all CALs of one block must agree.
// Blocks that are never entered hold no code that runs and are not checked.
void Generator::checkframes(const std::vector<int>& block) {
    if (!calls(code[0].op)) return;  // a NUL or ASC, refused later
    std::vector<std::vector<int>> body(code.size());  // instructions of each block
    for (int pc = 1; pc <= last; ++pc)
        if (block[pc] >= 0) body[block[pc]].push_back(pc);
    std::vector<int> level(code.size(), -1);  // per INT: nesting level, -1 not entered
    std::vector<int> parent(code.size(), -1);  // per INT: the enclosing block
    auto outward = [&](int b, int steps) {
        while (steps-- > 0) b = parent[b];
        return b;
    };
    std::vector<int> work{code[0].arg};
    level[code[0].arg] = 0;
    while (!work.empty()) {
        const int b = work.back();
        work.pop_back();
        for (int pc : body[b]) {
            const Entry& e = code[pc];
            if (!reachesframe(e.op)) continue;
            if (e.lev > level[b])
                malformed(common::format("level difference %d of instruction %03d reaches beyond the main block",
                                 e.lev, pc));
            const int outer = outward(b, e.lev);
            if (!calls(e.op)) {
                if (e.arg < pcode::linkcells || e.arg >= pcode::linkcells + code[outer].arg)
                    malformed(common::format("address %d of instruction %03d is no variable of block %03d",
                                     e.arg, pc, outer));
                continue;
            }
            if (level[e.arg] < 0) {
                level[e.arg] = level[b] - e.lev + 1;
                parent[e.arg] = outer;
                work.push_back(e.arg);
            } else if (parent[e.arg] != outer) {
                malformed(common::format("block %03d is entered from within different blocks", e.arg));
            }
        }
    }
}

// The evaluation stack of a block must start and end empty and never lose
// more values than it holds (the texts would pop the block's variables or
// its return address), and must be equally deep wherever control meets.
// Jumps into strings and out of blocks were refused before, so following
// the code from each block's INT meets only instructions that are translated.
void Generator::checkstack(const std::vector<int>& block) {
    std::vector<pcode::Instruction> plain;
    plain.reserve(code.size());
    for (const Entry& e : code) plain.push_back({e.op, e.lev, e.arg});
    std::vector<int> entries;
    for (int pc = 1; pc <= last; ++pc)
        if (block[pc] == pc) entries.push_back(pc);
    const pcode::StackUse use = pcode::stackuse(plain, entries);
    largestframe = use.largestframe();
    deepest = use.deepest();
    const pcode::StackFault& f = use.fault;
    switch (f.kind) {
    case pcode::StackFault::none: return;
    case pcode::StackFault::meets:
        malformed(common::format("instruction %03d is reached with %d values on the stack from %03d "
                         "and with %d otherwise", f.pc, f.depth, f.from, f.other));
    case pcode::StackFault::takes:
        malformed(common::format("instruction %03d takes %d values from a stack of %d", f.pc, f.other, f.depth));
    case pcode::StackFault::leaves:
        malformed(common::format("RET of instruction %03d leaves %d values on the stack", f.pc, f.depth));
    case pcode::StackFault::shared:
        malformed(common::format("instruction %03d is reached from the blocks of %03d and %03d", f.pc, f.from, f.other));
    }
}

// One label per jump target, however many jumps lead there.
void Generator::marktargets() {
    for (int pc = 0; pc <= last; ++pc) code[pc].jumptarget = false;
    for (int pc = 0; pc <= last; ++pc)
        if (jumps(code[pc].op)) code[code[pc].arg].jumptarget = true;
}

void Generator::writeline(int indent, std::string_view text) {
    if (indent == 1) asmcode += "        ";
    asmcode += text;
    asmcode += '\n';
}

std::string Generator::newlabel() { return common::format("m%03d", ++label); }

void Generator::commentline(int pc) {
    const Entry& e = code[pc];
    writeline(0, common::format("; ---- %03d %s %2d %3d", pc, e.mnemo.c_str(), e.lev, e.arg));
}

void Generator::labelline(int pc) { writeline(0, common::format("l%03d:", pc)); }

void Generator::stringconstants() {
    for (int k = 0; k <= last; ++k) {
        if (info(code[k].op).operand != pcode::Operand::length) continue;
        const std::string text = stringtext(k);
        if (!text.empty()) stringdata(stringname(++strings), text);
        k += code[k].arg;
    }
}

void Generator::pass() {
    for (int pc = 0; pc <= last; ++pc) {
        if (comment) commentline(pc);
        if (code[pc].jumptarget) labelline(pc);
        instruction(pc);
        // Index 0 enters the main block; its return ends the program.
        if (pc == 0) {
            writeline(0, ";");
            writeline(1, "call    endprocess");
        }
        if (info(code[pc].op).flow == pcode::Flow::skip) pc += code[pc].arg;  // past the string
    }
}

void Generator::translate(std::string_view codetext) {
    readcode(codetext);
    checkcode();
    marktargets();
    head();
    stringconstants();
    codestart();
    strings = 0;
    pass();
    runtime();
}

void generate(std::string_view codetext, bool comment, bool os2, std::string& asmcode) {
    Generator(comment, os2, asmcode).translate(codetext);
}

namespace {

// Writes the text to the file opened before loading. A short write is a
// failure like any other: a cut assembler file must not pass for a whole one.
void store(common::OutputFile& f, const std::string& text) {
    if (!f.commit(text)) throw common::Failure("Cannot write assembler code file " + common::printable(f.path()) + "\n");
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out) {
    out << "PL/0-Compiler: Code generator for 80x86 assembler";
    if (args.size() < 2) {
        out.flush();
        throw common::Failure("\nUsage: " + (args.empty() ? std::string("quarngen") : common::printable(args[0])) +
                              " pcode [-c] [-2]\n");
    }
    bool comment = false;
    bool os2 = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "-c") comment = true;
        if (args[i] == "-2") os2 = true;
    }
    out << (os2 ? " (MS OS/2)\n" : " (MS-DOS)\n");
    out.flush();

    const std::string base = common::stagebase(args[1]);
    const std::string codename = base + ".cod";
    const std::string asmname = base + ".asm";
    const auto codetext = common::readfile(codename);
    if (!codetext) throw common::Failure("Cannot open intermediate code file " + common::printable(codename) + "\n");
    common::OutputFile asmfile(asmname);
    if (!asmfile.opened()) throw common::Failure("Cannot open assembler code file " + common::printable(asmname) + "\n");

    std::string asmcode;
    try {
        generate(*codetext, comment, os2, asmcode);
    } catch (const common::Failure&) {
        store(asmfile, asmcode);
        throw;
    }
    store(asmfile, asmcode);
    return 0;
}

}  // namespace translator
