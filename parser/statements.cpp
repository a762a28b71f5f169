// The statement half of the grammar: statements, conditions and expressions,
// each identifier resolved from txcurr down and its code emitted at once.
#include <array>

#include "parser/state.h"

namespace parser::internal {
namespace {

using namespace scanner;
using pcode::OpCode;

struct Relation {
    int token;  // the relation's token
    OpCode op;  // the comparison it compiles to
};
constexpr std::array<Relation, 6> relations = {{
    {tk_eql, pcode::EQL}, {tk_neq, pcode::NEQ}, {tk_lss, pcode::LSS},
    {tk_leq, pcode::LEQ}, {tk_gtr, pcode::GTR}, {tk_geq, pcode::GEQ},
}};

// The largest literal: the translated program computes in 16 bits.
constexpr std::int32_t maxliteral = 32767;

// The construct a statement beginning with `sym` is.
Construct statementkind(int sym) {
    switch (sym) {
    case tk_ident: return Construct::assignment;
    case tk_call: return Construct::call;
    case tk_if: return Construct::ifstatement;
    case tk_begin: return Construct::compound;
    case tk_while: return Construct::whilestatement;
    case tk_read: return Construct::read;
    case tk_write: return Construct::write;
    case tk_writeln: return Construct::writeln;
    default: return Construct::emptystatement;
    }
}

// A string character's code as the code file carries it: its byte read as a
// signed 8-bit number.
int charcode(char c) { return static_cast<signed char>(c); }

}  // namespace

// statement = [assignment | call | if | compound | while | read | write | writeln]
void Parser::statement() {
    Nesting open(*this);
    Recording construct(*this, statementkind(sym));
    switch (sym) {
    case tk_ident: assignstmnt(); break;
    case tk_call: callstmnt(); break;
    case tk_if: ifstmnt(); break;
    case tk_begin: compoundstmnt(); break;
    case tk_while: whilestmnt(); break;
    case tk_read: readstmnt(); break;
    case tk_write: writestmnt(); break;
    case tk_writeln: writelnstmnt(); break;
    default: break;  // the empty statement: the token is the caller's
    }
}

// assignment = ident ":=" expression
void Parser::assignstmnt() {
    const int i = position(id, txcurr);
    if (i == 0) error(err_undeclared);
    used(i);
    if (objkind(i) != obj_var) error(err_assigntoconst);
    getsym();
    match(tk_assign, err_assignexpected);
    expression();
    emit(pcode::STO, levcurr - objlevel(i), objaddr(i), At::last, symtable[i].name);
}

// call = "call" ident
void Parser::callstmnt() {
    getsym();
    if (sym != tk_ident) error(err_callident);
    const int i = position(id, txcurr);
    if (i == 0) error(err_undeclared);
    used(i);
    if (objkind(i) != obj_proc) error(err_callnotproc);
    emitcall(i);
    getsym();
}

// if = "if" condition "then" statement ["else" statement]
void Parser::ifstmnt() {
    getsym();
    condition();
    match(tk_then, err_thenexpected);
    const int falsejump = nextindex();  // JPC past the then part, target filled in below
    emit(pcode::JPC, 0, 0);
    statement();
    if (sym == tk_else) {
        getsym();
        const int overelse = nextindex();  // JPU from the then part past the else part
        emit(pcode::JPU, 0, 0);
        fixup(falsejump, nextindex());
        statement();
        fixup(overelse, nextindex());
    } else {
        fixup(falsejump, nextindex());
    }
}

// compound = "begin" statement {";" statement} "end"
void Parser::compoundstmnt() {
    getsym();
    statement();
    while (sym == tk_semicolon) {
        getsym();
        statement();
    }
    match(tk_end, err_endorsemicolon);
}

// while = "while" condition "do" statement
void Parser::whilestmnt() {
    const int looptop = nextindex();  // the condition, where each round begins
    getsym();
    condition();
    const int exitjump = nextindex();  // JPC out of the loop, target filled in below
    emit(pcode::JPC, 0, 0);
    match(tk_do, err_doexpected);
    statement();
    emit(pcode::JPU, 0, looptop);
    fixup(exitjump, nextindex());
}

// read = "read" "(" ident {"," ident} ")"
void Parser::readstmnt() {
    getsym();
    if (sym != tk_lparen) error(err_lparenexpected);
    do {
        getsym();
        if (sym != tk_ident) error(err_identexpected);
        const int i = position(id, txcurr);
        if (i == 0) error(err_undeclared);
        used(i);
        if (objkind(i) != obj_var) error(err_assigntoconst);
        emit(pcode::INP, 0, 0, At::token);
        emit(pcode::STO, levcurr - objlevel(i), objaddr(i), At::token, symtable[i].name);
        getsym();
    } while (sym == tk_comma);
    match(tk_rparen, err_rparenexpected);
}

// write = "write" "(" (string | expression) {"," (string | expression)} ")"
void Parser::writestmnt() {
    getsym();
    if (sym != tk_lparen) error(err_lparenexpected);
    do {
        getsym();
        if (sym == tk_string) {
            emit(pcode::PRS, 0, static_cast<int>(std::min<std::size_t>(str.size(), codesize)), At::token);
            for (char c : str) emit(pcode::ASC, 0, charcode(c), At::token);
            getsym();
        } else {
            expression();
            emit(pcode::PRN, 0, 0);
        }
    } while (sym == tk_comma);
    match(tk_rparen, err_rparenexpected);
}

// writeln = "writeln"
void Parser::writelnstmnt() {
    getsym();
    emit(pcode::PRL, 0, 0);
}

// condition = "odd" expression | expression relation expression
void Parser::condition() {
    Recording construct(*this, Construct::condition);
    if (sym == tk_odd) {
        getsym();
        expression();
        emit(pcode::ODD, 0, 0);
        return;
    }
    expression();
    for (const Relation& r : relations) {
        if (sym != r.token) continue;
        getsym();
        expression();
        emit(r.op, 0, 0);
        return;
    }
    error(err_relationexpected);
}

// expression = ["+" | "-"] term {("+" | "-") term}
void Parser::expression() {
    Recording construct(*this, Construct::expression);
    if (sym == tk_plus || sym == tk_minus) {
        const int sign = sym;
        getsym();
        term();
        if (sign == tk_minus) emit(pcode::NEG, 0, 0);
    } else {
        term();
    }
    while (sym == tk_plus || sym == tk_minus) {
        const int op = sym;
        getsym();
        term();
        emit(op == tk_plus ? pcode::ADD : pcode::SUB, 0, 0);
    }
}

// term = factor {("*" | "/") factor}
void Parser::term() {
    factor();
    while (sym == tk_times || sym == tk_slash) {
        const int op = sym;
        getsym();
        factor();
        emit(op == tk_times ? pcode::MPY : pcode::DVD, 0, 0);
    }
}

// factor = ident | number | "(" expression ")"
void Parser::factor() {
    if (sym == tk_ident) {
        const int i = position(id, txcurr);
        if (i == 0) error(err_undeclared);
        used(i);
        switch (objkind(i)) {
        case obj_const: emit(pcode::LIT, 0, constsize(i), At::token); break;
        case obj_var: emit(pcode::LOD, levcurr - objlevel(i), objaddr(i), At::token, symtable[i].name); break;
        default: error(err_procinexpression);
        }
        getsym();
    } else if (sym == tk_number) {
        checknumber();
        emit(pcode::LIT, 0, num, At::token);
        getsym();
    } else if (sym == tk_lparen) {
        Nesting open(*this);
        getsym();
        expression();
        match(tk_rparen, err_rparenexpected);
    } else {
        error(err_badfactor);
    }
}

// A number token from a hand-made token file may lie outside what the
// scanner produces and what the code file's argument column can carry.
void Parser::checknumber() {
    if (num < 0 || num > maxliteral) error(err_numbertoolarge);
}

}  // namespace parser::internal
