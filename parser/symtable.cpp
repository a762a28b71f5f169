// The symbol table: one array used as a stack of the open blocks'
// declarations, searched from the top down behind a sentinel in slot 0, and
// the symbol table listing, one section per finished block.
#include <cstdio>

#include "parser/state.h"

namespace parser::internal {
namespace {

// printf's "%Nd" and "%Ns" on our strings: right-aligned, wider when needed.
void pad(std::string& out, std::string_view text, std::size_t width) {
    if (text.size() < width) out.append(width - text.size(), ' ');
    out.append(text);
}
void pad(std::string& out, int value, std::size_t width) { pad(out, std::to_string(value), width); }

constexpr std::string_view stars = "*****************************************************\n";
constexpr std::string_view dashes = "-----------------------------------------------------\n";
constexpr std::string_view heading = "No.        name     kind      level    addr  size/val\n";

}  // namespace

// The duplicate test comes before the capacity test, so a duplicate in a
// full table is reported as a duplicate.
void Parser::enter(int kind, const std::string& name, int level, int value, Counters& c) {
    if (position(name, c.top) >= c.first) error(err_multipledecl);
    if (++c.top == symtablefull) error(err_symtablefull);
    SymbolEntry& e = symtable[c.top];
    e.name = name;
    e.kind = kind;
    // Fields a kind does not set keep what the slot held before; the
    // listing shows them.
    switch (kind) {
    case obj_const: e.sizeval = value; break;
    case obj_var:
        e.level = level;
        e.addr = c.next++;
        break;
    case obj_proc:
        e.level = level;
        e.known = false;
        break;
    }
}

int Parser::position(const std::string& name, int top) {
    symtable[0].name = name;
    int i = top;
    while (symtable[i].name != name) --i;
    return i;
}

// Sets a procedure's final address and patches the calls emitted before it
// was known: a procedure nested in P may call P before P's statement part.
void Parser::placeprocedure(int i, int address, int size) {
    symtable[i].addr = address;
    symtable[i].sizeval = size;
    symtable[i].known = true;
    settled(i);
    std::erase_if(pending, [&](const PendingCall& call) {
        if (call.slot != i) return false;
        fixup(call.index, address);
        return true;
    });
}

void Parser::listsymbols(int owner, int top) {
    std::string& out = stlist;
    out += '\n';
    out += stars;
    out += owner == 0 ? std::string_view("main") : std::string_view(symtable[owner].name);
    out += '\n';
    out += stars;
    out += heading;
    out += dashes;
    for (int i = 1; i <= top; ++i) {
        const SymbolEntry& e = symtable[i];
        pad(out, i, 3);
        out += ' ';
        pad(out, e.name, 10);
        out += "  ";
        switch (e.kind) {
        case obj_const:
            out += " CONSTANT                   ";
            pad(out, e.sizeval, 6);
            break;
        case obj_var:
            out += " VARIABLE   ";
            pad(out, e.level, 6);
            out += "  ";
            pad(out, e.addr, 6);
            break;
        case obj_proc:
            out += " PROCEDURE  ";
            pad(out, e.level, 6);
            out += "  ";
            pad(out, e.addr, 6);
            out += "  ";
            pad(out, e.sizeval, 6);
            break;
        }
        out += '\n';
    }
    out += '\n';
}

}  // namespace parser::internal
