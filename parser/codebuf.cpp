// The code buffer: instructions appended in address order, forward jumps
// patched once their target is known, and the code file text.
#include <algorithm>

#include "parser/state.h"

namespace parser::internal {

void Parser::emit(pcode::OpCode op, int lev, int arg, At at, std::string_view name) {
    if (codeindex == codesize) error(err_programtoolong);
    code.push_back({op, lev, arg});
    // Lines never go back, so the listing puts each instruction under one line.
    const int line = at == At::token ? tokenline : lastline;
    lines.push_back(lines.empty() ? line : std::max(lines.back(), line));
    names.emplace_back(name);
    ++codeindex;
}

void Parser::fixup(int index, int value) { code[static_cast<std::size_t>(index)].arg = value; }

// CAL to the procedure in `slot`. While the procedure's block has not reached
// its statement part its address is not known: the CAL is remembered and
// patched by placeprocedure.
void Parser::emitcall(int slot) {
    const int index = nextindex();
    emit(pcode::CAL, levcurr - objlevel(slot), objaddr(slot), At::token, symtable[slot].name);
    if (!symtable[slot].known) pending.push_back({slot, index});
}

std::string Parser::writecode() const {
    std::string text;
    text.reserve(code.size() * 20);
    for (int i = 0; i < codeindex; ++i) text += pcode::formatline(i, code[static_cast<std::size_t>(i)]);
    return text;
}

}  // namespace parser::internal
