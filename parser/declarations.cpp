// The declaration half of the grammar: the program, its blocks and their
// constant, variable and procedure parts. Each block lays out its code
// (nested procedures first, then its INT and statement), owns the symbol
// table entries above its owner, and writes its listing section last.
#include "parser/state.h"

namespace parser::internal {

using namespace scanner;

// program = block "."
void Parser::program() {
    block(0, 0);
    if (sym != tk_period) error(err_periodexpected);
}

// block = [constpart] [varpart] {procpart} statement
void Parser::block(int owner, int level) {
    Recording construct(*this, Construct::block);
    const int outer = openblock;
    if (analysis) {
        openblock = static_cast<int>(analysis->blocks.size());
        analysis->blocks.push_back({owner == 0 ? -1 : symtable[static_cast<std::size_t>(owner)].decl, level, construct.node()});
    }
    Counters c{owner, owner + 1, pcode::linkcells};
    const int entry = nextindex();
    if (level == 0) emit(pcode::CAL, 0, 0, At::token);  // the entry jump, index 0
    if (sym == tk_const) constpart(c);
    if (sym == tk_var) varpart(c, level);
    while (sym == tk_procedure) procpart(c, level);
    const int address = nextindex();
    if (level == 0) fixup(entry, address);
    placeprocedure(owner, address, c.next);
    emit(pcode::INT, 0, c.next - pcode::linkcells, At::token);
    txcurr = c.top;
    levcurr = level;
    statement();
    emit(pcode::RET, 0, 0);
    listsymbols(owner, c.top);
    blocks.push_back({owner == 0 ? "main" : symtable[owner].name, level, address,
                      {symtable.begin() + c.first, symtable.begin() + c.top + 1}});
    openblock = outer;
}

// constpart = "const" constdecl {"," constdecl} ";"
void Parser::constpart(Counters& c) {
    Recording construct(*this, Construct::constpart);
    getsym();
    constdecl(c);
    while (sym == tk_comma) {
        getsym();
        constdecl(c);
    }
    match(tk_semicolon, err_semicolonorcomma);
}

// constdecl = ident "=" number
void Parser::constdecl(Counters& c) {
    match(tk_ident, err_declident);
    match(tk_eql, err_eqlexpected);
    if (sym != tk_number) error(err_constnumber);
    checknumber();
    // id still names the constant: the "=" and the number leave it alone.
    enter(obj_const, id, 0, num, c);
    declared(c.top, current() - 2);  // the name, the "=" and the number
    getsym();
}

// varpart = "var" vardecl {"," vardecl} ";"
void Parser::varpart(Counters& c, int level) {
    Recording construct(*this, Construct::varpart);
    getsym();
    vardecl(c, level);
    while (sym == tk_comma) {
        getsym();
        vardecl(c, level);
    }
    match(tk_semicolon, err_semicolonorcomma);
}

// vardecl = ident
void Parser::vardecl(Counters& c, int level) {
    match(tk_ident, err_declident);
    enter(obj_var, id, level, 0, c);
    declared(c.top, current() - 1);
}

// procpart = "procedure" ident ";" block ";"
void Parser::procpart(Counters& c, int level) {
    // The procedure's block would be one level deeper than the code file's
    // level column can show.
    Recording construct(*this, Construct::procedure);
    if (level + 1 > maxlevel) error(err_nestingtoodeep);
    getsym();
    if (sym != tk_ident) error(err_declident);
    enter(obj_proc, id, level, 0, c);
    declared(c.top, current());
    getsym();
    match(tk_semicolon, err_semicolonorcomma);
    block(c.top, level + 1);
    match(tk_semicolon, err_semicolonorcomma);
}

}  // namespace parser::internal
