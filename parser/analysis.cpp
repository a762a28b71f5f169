// What the parse found, kept for tools that show it beside the source: each
// declaration and each use of a name by its token, and the constructs with
// the tokens they span. Nothing is kept unless an analysis was asked for.
#include <exception>

#include "parser/state.h"

namespace parser::internal {

void Parser::declared(int slot, int token) {
    if (!analysis) return;
    SymbolEntry& e = symtable[static_cast<std::size_t>(slot)];
    e.decl = static_cast<int>(analysis->declarations.size());
    analysis->declarations.push_back({e.name, e.kind, e.level, e.addr, e.sizeval, token, openblock});
}

void Parser::used(int slot) {
    const SymbolEntry& e = symtable[static_cast<std::size_t>(slot)];
    if (analysis && e.decl >= 0) analysis->uses.push_back({current(), e.decl});
}

// A procedure's address and frame size become final once its block reaches
// its statement part; the listing shows the final ones from then on.
void Parser::settled(int slot) {
    const SymbolEntry& e = symtable[static_cast<std::size_t>(slot)];
    if (!analysis || e.decl < 0) return;
    Declaration& d = analysis->declarations[static_cast<std::size_t>(e.decl)];
    d.addr = e.addr;
    d.sizeval = e.sizeval;
}

Recording::Recording(Parser& p, Construct kind) : p_(p), exceptions_(std::uncaught_exceptions()) {
    if (!p_.analysis) return;
    node_ = static_cast<int>(p_.analysis->nodes.size());
    p_.analysis->nodes.push_back({kind, p_.current(), -1, p_.opennode});
    p_.opennode = node_;
}

// A construct ends with the token before the current one. One that an error
// leaves keeps its last token -1.
Recording::~Recording() {
    if (node_ < 0) return;
    p_.opennode = p_.analysis->nodes[static_cast<std::size_t>(node_)].parent;
    if (std::uncaught_exceptions() > exceptions_) return;
    p_.analysis->nodes[static_cast<std::size_t>(node_)].last = p_.current() - 1;
}

}  // namespace parser::internal
