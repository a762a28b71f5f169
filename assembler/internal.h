// The assembler's parts, shared by its files only: the lexer (lexer.cpp), the
// line and expression parser (lineparser.cpp), the reader of files into
// statements (reading.cpp), the evaluator (expressions.cpp), the
// passes and directives (passes.cpp) and the module built from them
// (assembler.cpp). Not part of the public header.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assembler/assembler.h"
#include "assembler/encoder.h"
#include "assembler/omf.h"
#include "common/text.h"

namespace assembler::internal {

using encoding::Dist;
using encoding::Operand;
using encoding::Value;

// ---------------------------------------------------------------- limits

constexpr int maxincludedepth = 16;     // deeper nesting is a loop in practice
constexpr int maxexprdepth = 64;        // bounds the parser's recursion
constexpr int maxtreedepth = 256;       // bounds the evaluator's (a+a+a+... grows the tree)
constexpr int maxpasses = 64;           // jump growth settles long before
constexpr std::size_t maxname = 247;    // an OMF name holds 255 bytes
constexpr std::int64_t maxsegment = 0x10000;  // one 8086 segment

// A line's error, caught where its statement is handled.
struct LineError {
    std::string message;
};

[[noreturn]] inline void fail(std::string message) { throw LineError{std::move(message)}; }

using common::upper;

// ---------------------------------------------------------------- lexer

struct Token {
    enum class Kind : std::uint8_t { ident, number, string, punct, end } kind = Kind::end;
    std::string text;  // upper-case name, string contents, or the punctuation
    std::int64_t num = 0;
    std::size_t pos = 0;  // column in the line, for raw operands
};

// The tokens of one line, up to its comment.
std::vector<Token> lex(std::string_view line);

// ---------------------------------------------------------------- syntax tree

enum class Op : std::uint8_t {
    num, str, ident, dollar, neg, pos, lnot, add, sub, mul, div, mod, shl, shr,
    land, lor, lxor, offset, seg, shortop, ptr, bracket, segover, low, high,
};

struct Node {
    Op op;
    std::int64_t num = 0;  // number, ptr type (index in typenames), segment register
    std::string text;      // name or string
    int left = -1, right = -1;  // operands: indices of nodes, -1 for none
    int depth = 1;         // of the subtree
};

struct Item {  // one initialiser of db/dw/dd
    enum class Kind : std::uint8_t { expr, string, undef, dup } kind = Kind::expr;
    int expr = -1;       // expression, or the dup count
    std::string text;    // string contents
    std::vector<Item> items;  // dup contents
};

enum class Dir : std::uint8_t {
    instruction, db, dw, dd, equ, assign, proc, endp, label, dosseg, model, stack, data, code,
    cpu8086, cpu186, extrn, publicdir, include, includelib, end, even,
};

struct Directive {
    std::string_view name;
    Dir dir;
};

// name          directive
constexpr std::array<Directive, 22> directives{{
    {"DB", Dir::db},         {"DW", Dir::dw},         {"DD", Dir::dd},
    {"EQU", Dir::equ},       {"=", Dir::assign},      {"PROC", Dir::proc},
    {"ENDP", Dir::endp},     {"LABEL", Dir::label},   {"DOSSEG", Dir::dosseg},
    {".MODEL", Dir::model},  {".STACK", Dir::stack},  {".DATA", Dir::data},
    {".CODE", Dir::code},    {".8086", Dir::cpu8086}, {".186", Dir::cpu186},
    {"EXTRN", Dir::extrn},   {"EXTERN", Dir::extrn},  {"PUBLIC", Dir::publicdir},
    {"INCLUDE", Dir::include}, {"INCLUDELIB", Dir::includelib}, {"END", Dir::end},
    {"EVEN", Dir::even},
}};

// The directive named `s` (upper case), or Dir::instruction.
Dir finddirective(std::string_view s);
bool isdirective(std::string_view s);
// A directive, instruction, register or operator word: no name for a symbol.
bool isreserved(std::string_view s);

struct Stmt {
    int file = 0, line = 0;
    std::string label;  // `name:` in front
    std::string name;   // the name of db/dw/dd/equ/=/proc/endp/label
    std::string op;     // upper-case mnemonic or directive; empty for a bare label
    Dir dir = Dir::instruction;
    std::vector<std::string> prefixes;
    std::vector<int> operands;
    std::vector<Item> data;
    std::string raw;  // include / includelib argument
    std::vector<std::pair<std::string, std::string>> names;  // extrn NAME:TYPE, public NAME
    std::string error;  // a line that could not be read
    bool longjump = false;
};

// The type words: before PTR, after LABEL, PROC and EXTRN's ':'.
struct TypeName {
    std::string_view name;
    int size;   // data: bytes; code: 0
    Dist dist;  // code: near or far; data: none
};
// name     size  dist
constexpr std::array<TypeName, 5> typenames{{
    {"BYTE", 1, Dist::none},
    {"WORD", 2, Dist::none},
    {"DWORD", 4, Dist::none},
    {"NEAR", 0, Dist::nearjump},
    {"FAR", 0, Dist::farjump},
}};
// The entry for `s` (upper case), or nullptr.
const TypeName* findtype(std::string_view s);


// ---------------------------------------------------------------- symbols

enum class SymKind : std::uint8_t { undefined, label, var, proc, constant, external, group };

// An evaluated expression: number, relocatable symbol, registers and the
// attributes written around them.
struct Term {
    std::int64_t num = 0;
    int sym = -1;
    bool seg = false;
    bool known = true;
    int regs[2] = {-1, -1};
    int nregs = 0;
    bool bracket = false;
    bool memsym = false;  // names a variable: a memory operand without brackets
    int size = 0;
    Dist dist = Dist::none;
    int segover = -1;
    bool pure() const { return sym < 0 && nregs == 0 && !seg; }
};

struct Symbol {
    std::string name;
    SymKind kind = SymKind::undefined;
    int seg = -1;              // 0 _TEXT, 1 _DATA (labels, variables, procedures)
    std::int64_t value = 0;    // offset
    int size = 0;              // variables: 1, 2, 4; externals of data type
    Dist dist = Dist::none;    // labels, procedures and externals: near or far
    Term term;                 // constants
    int defstmt = -1;          // the statement that defines it
    bool redefinable = false;  // made by `=`
    int extindex = -1;
    int publicstmt = -1;
};

// ---------------------------------------------------------------- the assembler

constexpr int textseg = 0, dataseg = 1, stackseg = 2;

struct Segstate {
    std::int64_t loc = 0, length = 0;
    bool overflowed = false;
    std::vector<std::uint8_t> data;
    std::vector<omf::Fixup> fixups;
};

class Assembler {
public:
    explicit Assembler(const Options& options) : options_(options) {}

    Result run(const std::string& path, const std::string& text);

private:
    // Reading.
    void readfile(const std::string& path, const std::string& text, int depth);
    void parseline(const std::vector<Token>& tokens, Stmt& s);
    std::string findinclude(const std::string& name, int fromfile) const;

    // Passes.
    void pass(bool final);
    void statement(std::size_t index, Stmt& s);
    void instruction(Stmt& s);
    void datadirective(Stmt& s);
    void define(const std::string& name, SymKind kind, int size, Dist dist, std::size_t index);
    void emit(const std::vector<std::uint8_t>& bytes);
    [[noreturn]] void overflow();
    void fixup(std::int64_t at, encoding::FixKind kind, const Value& v);
    void requiresegment() const;

    // Expressions.
    Term eval(int node);
    Term symbolterm(const std::string& name);
    Operand operand(int node, bool jump);
    std::int64_t constant(int node, const char* what);
    std::int64_t itemsize(const Item& item, int unit);
    void emititem(const Item& item, int unit);

    int symbol(const std::string& name);
    bool ingroup(int seg) const { return seg == dataseg || seg == stackseg; }
    void error(std::size_t stmt, const std::string& message);

    const Options& options_;
    std::vector<std::string> files_;
    std::vector<Stmt> stmts_;
    std::vector<Node> nodes_;
    std::vector<Symbol> syms_;
    std::unordered_map<std::string, int> symindex_;
    std::vector<std::pair<std::size_t, std::string>> errors_;  // statement, text
    std::vector<int> externs_;  // symbol ids in EXTDEF order
    bool sawend_ = false;

    // State of one pass.
    bool final_ = false;
    bool changed_ = false;
    bool model_ = false;
    bool dosseg_ = false;
    bool allow186_ = false;
    std::int64_t stacksize_ = -1;
    int curseg_ = -1;
    Segstate segs_[3];
    std::vector<std::pair<int, std::size_t>> procs_;  // open procedures: symbol, statement
    std::vector<std::string> libraries_;
    int startsym_ = -1;
    int dollar_ = -1;
};

}  // namespace assembler::internal
