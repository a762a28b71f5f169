// tasm's front end and passes: lines are read (with their includes) into
// statements once; then passes over the statements lay out every segment
// until no label moves and no jump grows, and a last pass emits the bytes,
// the fixups and every error of the file, in source order.
#include "assembler/assembler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "assembler/encoder.h"
#include "assembler/omf.h"
#include "common/basename.h"
#include "common/failure.h"
#include "common/textfile.h"
#include "formats/omf.h"

namespace assembler {
namespace {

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

struct LineError {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw LineError{std::move(message)}; }

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// ---------------------------------------------------------------- lexer

struct Token {
    enum class Kind : std::uint8_t { ident, number, string, punct, end } kind = Kind::end;
    std::string text;  // upper-case name, string contents, or the punctuation
    std::int64_t num = 0;
    std::size_t pos = 0;  // column in the line, for raw operands
};

bool identstart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '@' || c == '.';
}
bool identchar(char c) {
    return identstart(c) || (c >= '0' && c <= '9') || c == '$' || c == '?';
}

std::int64_t parsenumber(std::string_view s) {
    int radix = 10;
    std::string_view digits = s;
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(s.back())));
    auto all = [&](std::string_view d, std::string_view set) {
        return !d.empty() && d.find_first_not_of(set) == std::string_view::npos;
    };
    if (last == 'H') {
        radix = 16;
        digits = s.substr(0, s.size() - 1);
    } else if (last == 'B' && all(s.substr(0, s.size() - 1), "01")) {
        radix = 2;
        digits = s.substr(0, s.size() - 1);
    } else if (last == 'O' || last == 'Q') {
        radix = 8;
        digits = s.substr(0, s.size() - 1);
    } else if (last == 'D' && all(s.substr(0, s.size() - 1), "0123456789")) {
        digits = s.substr(0, s.size() - 1);
    }
    if (digits.empty()) fail("bad number '" + std::string(s) + "'");
    std::int64_t v = 0;
    for (char c : digits) {
        const int u = std::toupper(static_cast<unsigned char>(c));
        const int d = u >= '0' && u <= '9' ? u - '0' : u >= 'A' && u <= 'F' ? u - 'A' + 10 : 99;
        if (d >= radix) fail("bad number '" + std::string(s) + "'");
        v = v * radix + d;
        if (v > 0xFFFFFFFFLL) fail("number too large '" + std::string(s) + "'");
    }
    return v;
}

std::vector<Token> lex(std::string_view line) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == ';') break;
        Token t;
        t.pos = i;
        if (identstart(c) && !(c == '.' && (i + 1 >= line.size() || !identchar(line[i + 1])))) {
            std::size_t j = i + 1;
            while (j < line.size() && identchar(line[j])) ++j;
            if (j - i > maxname) fail("name too long");
            t.kind = Token::Kind::ident;
            t.text = upper(line.substr(i, j - i));
            i = j;
        } else if (c >= '0' && c <= '9') {
            std::size_t j = i + 1;
            while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) ++j;
            if (j - i > 40) fail("number too large");
            t.kind = Token::Kind::number;
            t.num = parsenumber(line.substr(i, j - i));
            i = j;
        } else if (c == '\'' || c == '"') {
            std::size_t j = i + 1;
            t.kind = Token::Kind::string;
            for (;;) {
                if (j >= line.size()) fail("unterminated string");
                if (line[j] == c) {
                    if (j + 1 < line.size() && line[j + 1] == c) {
                        t.text += c;
                        j += 2;
                        continue;
                    }
                    break;
                }
                t.text += line[j++];
            }
            i = j + 1;
        } else if (std::string_view(",:[]()+-*/?$=").find(c) != std::string_view::npos) {
            t.kind = Token::Kind::punct;
            t.text = std::string(1, c);
            ++i;
        } else {
            char buf[40];
            std::snprintf(buf, sizeof buf, "unexpected character (code %u)",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            fail(buf);
        }
        out.push_back(std::move(t));
    }
    return out;
}

// ---------------------------------------------------------------- syntax tree

enum class Op : std::uint8_t {
    num, str, ident, dollar, neg, pos, lnot, add, sub, mul, div, mod, shl, shr,
    land, lor, lxor, offset, seg, shortop, ptr, bracket, segover, low, high,
};

struct Node {
    Op op;
    std::int64_t num = 0;  // number, ptr size (1, 2, 4; 0x100 near, 0x200 far), segment register
    std::string text;      // name or string
    int a = -1, b = -1;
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

Dir finddirective(std::string_view s) {
    for (const auto& d : directives)
        if (d.name == s) return d.dir;
    return Dir::instruction;
}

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

const std::vector<std::string_view> operators = {
    "OFFSET", "SEG", "SHORT", "PTR", "BYTE", "WORD", "DWORD", "NEAR", "FAR", "MOD", "SHL",
    "SHR", "AND", "OR", "XOR", "NOT", "LOW", "HIGH", "DUP",
};

bool isdirective(std::string_view s) {
    return std::any_of(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == s; });
}
bool isreserved(std::string_view s) {
    return isdirective(s) || encoding::isinstruction(s) || encoding::findregister(s) >= 0 ||
           std::find(operators.begin(), operators.end(), s) != operators.end();
}

// Recursive descent over one line's tokens; nodes go into the shared arena.
class LineParser {
public:
    LineParser(const std::vector<Token>& tokens, std::vector<Node>& nodes)
        : t_(tokens), nodes_(nodes) {}

    bool atend() const { return i_ >= t_.size(); }
    const Token& peek(std::size_t k = 0) const {
        static const Token end;
        return i_ + k < t_.size() ? t_[i_ + k] : end;
    }
    bool ispunct(const char* p, std::size_t k = 0) const {
        return peek(k).kind == Token::Kind::punct && peek(k).text == p;
    }
    bool isword(const char* w, std::size_t k = 0) const {
        return peek(k).kind == Token::Kind::ident && peek(k).text == w;
    }
    Token next() { return atend() ? Token{} : t_[i_++]; }
    void expect(const char* p) {
        if (!ispunct(p)) fail(std::string("'") + p + "' expected");
        ++i_;
    }
    void expectend() {
        if (!atend()) fail("unexpected '" + peek().text + "'");
    }
    std::string ident(const char* what) {
        if (peek().kind != Token::Kind::ident) fail(std::string(what) + " expected");
        return next().text;
    }
    std::size_t position() const { return i_; }

    // expression := orterm
    int expression() {
        Depth d(*this);
        return orterm();
    }

    // data := item {',' item}
    std::vector<Item> datalist() {
        std::vector<Item> items;
        do items.push_back(dataitem());
        while (ispunct(",") && (++i_, true));
        return items;
    }

private:
    struct Depth {
        LineParser& p;
        explicit Depth(LineParser& parser) : p(parser) {
            if (++p.depth_ > maxexprdepth) fail("expression nested too deeply");
        }
        ~Depth() { --p.depth_; }
    };

    int make(Op op, int a = -1, int b = -1, std::int64_t num = 0, std::string text = {}) {
        int depth = 1;
        for (int child : {a, b})
            if (child >= 0) depth = std::max(depth, nodes_[static_cast<std::size_t>(child)].depth + 1);
        if (depth > maxtreedepth) fail("expression nested too deeply");
        nodes_.push_back(Node{op, num, std::move(text), a, b, depth});
        return static_cast<int>(nodes_.size()) - 1;
    }

    // item := string | '?' | expression [DUP '(' data ')']
    Item dataitem() {
        Depth d(*this);
        Item it;
        if (peek().kind == Token::Kind::string &&
            (peek(1).kind == Token::Kind::end || (peek(1).kind == Token::Kind::punct && peek(1).text == ","))) {
            it.kind = Item::Kind::string;
            it.text = next().text;
            return it;
        }
        if (ispunct("?")) {
            ++i_;
            it.kind = Item::Kind::undef;
            return it;
        }
        it.expr = expression();
        if (isword("DUP")) {
            ++i_;
            expect("(");
            it.kind = Item::Kind::dup;
            it.items = datalist();
            expect(")");
        }
        return it;
    }

    // orterm := andterm {(OR | XOR) andterm}
    int orterm() {
        int a = andterm();
        while (isword("OR") || isword("XOR")) {
            const Op op = next().text == "OR" ? Op::lor : Op::lxor;
            a = make(op, a, andterm());
        }
        return a;
    }

    // andterm := notterm {AND notterm}
    int andterm() {
        int a = notterm();
        while (isword("AND")) {
            ++i_;
            a = make(Op::land, a, notterm());
        }
        return a;
    }

    // notterm := NOT notterm | sum
    int notterm() {
        Depth d(*this);
        if (isword("NOT")) {
            ++i_;
            return make(Op::lnot, notterm());
        }
        return sum();
    }

    // sum := product {('+' | '-') product}
    int sum() {
        int a = product();
        while (ispunct("+") || ispunct("-")) {
            const Op op = next().text == "+" ? Op::add : Op::sub;
            a = make(op, a, product());
        }
        return a;
    }

    // product := unary {('*' | '/' | MOD | SHL | SHR) unary}
    int product() {
        int a = unary();
        for (;;) {
            Op op;
            if (ispunct("*")) op = Op::mul;
            else if (ispunct("/")) op = Op::div;
            else if (isword("MOD")) op = Op::mod;
            else if (isword("SHL")) op = Op::shl;
            else if (isword("SHR")) op = Op::shr;
            else return a;
            ++i_;
            a = make(op, a, unary());
        }
    }

    // unary := ('+' | '-') unary | (OFFSET | SEG | SHORT | LOW | HIGH) unary
    //        | type PTR unary | override
    int unary() {
        Depth d(*this);
        if (ispunct("-")) return ++i_, make(Op::neg, unary());
        if (ispunct("+")) return ++i_, make(Op::pos, unary());
        if (isword("OFFSET")) return ++i_, make(Op::offset, unary());
        if (isword("SEG")) return ++i_, make(Op::seg, unary());
        if (isword("SHORT")) return ++i_, make(Op::shortop, unary());
        if (isword("LOW")) return ++i_, make(Op::low, unary());
        if (isword("HIGH")) return ++i_, make(Op::high, unary());
        if (isword("PTR", 1)) {
            static const std::pair<const char*, int> types[] = {
                {"BYTE", 1}, {"WORD", 2}, {"DWORD", 4}, {"NEAR", 0x100}, {"FAR", 0x200}};
            for (const auto& [name, size] : types)
                if (isword(name)) {
                    i_ += 2;
                    return make(Op::ptr, unary(), -1, size);
                }
            fail("unknown type '" + peek().text + "' before ptr");
        }
        return override();
    }

    // override := segreg ':' unary | postfix
    int override() {
        if (peek().kind == Token::Kind::ident && ispunct(":", 1)) {
            const int r = encoding::findregister(peek().text);
            if (r >= 0 && encoding::registers[static_cast<std::size_t>(r)].cls == encoding::RegClass::sreg) {
                i_ += 2;
                return make(Op::segover, unary(), -1, encoding::registers[static_cast<std::size_t>(r)].num);
            }
        }
        return postfix();
    }

    // postfix := primary {'[' expression ']'}
    int postfix() {
        int a = primary();
        while (ispunct("[")) {
            ++i_;
            const int e = expression();
            expect("]");
            a = make(Op::add, a, make(Op::bracket, e));
        }
        return a;
    }

    // primary := number | string | name | '$' | '(' expression ')' | '[' expression ']'
    int primary() {
        const Token& t = peek();
        switch (t.kind) {
        case Token::Kind::number: ++i_; return make(Op::num, -1, -1, t.num);
        case Token::Kind::string: ++i_; return make(Op::str, -1, -1, 0, t.text);
        case Token::Kind::ident:
            if (std::find(operators.begin(), operators.end(), t.text) != operators.end() ||
                isdirective(t.text))
                fail("unexpected '" + t.text + "'");
            ++i_;
            return make(Op::ident, -1, -1, 0, t.text);
        case Token::Kind::punct:
            if (t.text == "$") return ++i_, make(Op::dollar);
            if (t.text == "(") {
                ++i_;
                const int e = expression();
                expect(")");
                return e;
            }
            if (t.text == "[") {
                ++i_;
                const int e = expression();
                expect("]");
                return make(Op::bracket, e);
            }
            if (t.text == "?") fail("'?' is allowed only in data");
            fail("unexpected '" + t.text + "'");
        case Token::Kind::end: break;
        }
        fail("operand expected");
    }

    const std::vector<Token>& t_;
    std::vector<Node>& nodes_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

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

int Assembler::symbol(const std::string& name) {
    auto [it, inserted] = symindex_.try_emplace(name, static_cast<int>(syms_.size()));
    if (inserted) {
        syms_.emplace_back();
        syms_.back().name = name;
    }
    return it->second;
}

void Assembler::error(std::size_t stmt, const std::string& message) {
    const Stmt& s = stmts_[stmt];
    errors_.emplace_back(stmt, files_[static_cast<std::size_t>(s.file)] + ":" + std::to_string(s.line) +
                                   ": error: " + message);
}

// ---------------------------------------------------------------- reading

std::string Assembler::findinclude(const std::string& name, int fromfile) const {
    namespace fs = std::filesystem;
    std::vector<fs::path> dirs;
    if (fs::path(name).is_absolute()) return name;
    dirs.push_back(fs::path(files_[static_cast<std::size_t>(fromfile)]).parent_path());
    for (const auto& d : options_.includedirs) dirs.emplace_back(d);
    for (const auto& d : dirs) {
        const fs::path p = d.empty() ? fs::path(name) : d / name;
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return {};
}

void Assembler::readfile(const std::string& path, const std::string& text, int depth) {
    const int file = static_cast<int>(files_.size());
    files_.push_back(path);
    std::size_t start = 0;
    int lineno = 0;
    std::vector<Token> pending;  // a data line ending in ',' continues
    int pendingline = 0;
    const std::size_t eof = std::min(text.size(), text.find('\x1a'));  // DOS end-of-file mark
    while (start < eof && !sawend_) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos || nl > eof) nl = eof;
        std::string_view line(text.data() + start, nl - start);
        start = nl + 1;
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Stmt s;
        s.file = file;
        s.line = pending.empty() ? lineno : pendingline;
        try {
            std::vector<Token> tokens = lex(line);
            if (!pending.empty()) {
                for (auto& t : tokens) t.pos = std::string::npos;
                tokens.insert(tokens.begin(), pending.begin(), pending.end());
                pending.clear();
            }
            if (tokens.empty()) continue;
            const bool isdata = std::any_of(tokens.begin(), tokens.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(tokens.size())),
                                            [](const Token& t) {
                                                return t.kind == Token::Kind::ident &&
                                                       (t.text == "DB" || t.text == "DW" || t.text == "DD");
                                            });
            if (isdata && tokens.back().kind == Token::Kind::punct && tokens.back().text == "," &&
                start < eof) {
                pending = std::move(tokens);
                pendingline = s.line;
                continue;
            }
            parseline(tokens, s);
            if (s.op == "INCLUDE" || s.op == "INCLUDELIB") {
                // The argument is the rest of the line as written.
                const Token& t = tokens[s.label.empty() ? 0 : 2];
                std::string_view rest = line.substr(std::min(line.size(), t.pos + s.op.size()));
                const auto semi = rest.find(';');
                if (semi != std::string_view::npos) rest = rest.substr(0, semi);
                while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
                while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
                if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front())
                    rest = rest.substr(1, rest.size() - 2);
                if (rest.empty()) fail("file name expected after " + upper(s.op));
                s.raw = std::string(rest);
            }
        } catch (const LineError& e) {
            s.op.clear();
            s.error = e.message;
            pending.clear();
        }
        if (s.op == "INCLUDE") {
            const std::string found = findinclude(s.raw, file);
            if (depth + 1 >= maxincludedepth) {
                s.error = "include files nested too deeply";
            } else if (found.empty()) {
                s.error = "cannot open include file '" + s.raw + "'";
            } else if (auto body = common::readfile(found)) {
                readfile(found, *body, depth + 1);
                continue;
            } else {
                s.error = "cannot read include file '" + s.raw + "'";
            }
            s.op.clear();
        }
        if (s.op == "END") sawend_ = true;
        stmts_.push_back(std::move(s));
    }
    if (!pending.empty()) {
        Stmt s;
        s.file = file;
        s.line = pendingline;
        s.error = "data list ends with ','";
        stmts_.push_back(std::move(s));
    }
    if (depth == 0 && !sawend_) {
        Stmt s;
        s.file = file;
        s.line = std::max(lineno, 1);
        s.error = "missing end directive";
        stmts_.push_back(std::move(s));
    }
}

// line := [name ':'] [name] [prefix] operation operands
void Assembler::parseline(const std::vector<Token>& tokens, Stmt& s) {
    LineParser p(tokens, nodes_);
    if (p.peek().kind == Token::Kind::ident && p.ispunct(":", 1) &&
        encoding::findregister(p.peek().text) < 0) {
        if (isreserved(p.peek().text)) fail("reserved word '" + p.peek().text + "' used as a label");
        s.label = p.next().text;
        p.next();
        if (p.atend()) return;
    }
    if (p.peek().kind == Token::Kind::punct && p.peek().text != "=") fail("unexpected '" + p.peek().text + "'");
    if (p.peek().kind != Token::Kind::ident) fail("instruction or directive expected");
    static const std::string_view named[] = {"DB", "DW", "DD", "EQU", "PROC", "ENDP", "LABEL"};
    const Token& second = p.peek(1);
    const bool hasname = (second.kind == Token::Kind::ident &&
                          std::find(std::begin(named), std::end(named), second.text) != std::end(named)) ||
                         (second.kind == Token::Kind::punct && second.text == "=");
    if (hasname) {
        s.name = p.next().text;
        if (isreserved(s.name)) fail("reserved word '" + s.name + "' used as a name");
    }
    s.op = p.next().text;
    s.dir = finddirective(s.op);
    const std::string& op = s.op;
    if (op == "DB" || op == "DW" || op == "DD") {
        s.data = p.datalist();
    } else if (op == "EQU" || op == "=") {
        if (s.name.empty()) fail(op + " needs a name");
        s.operands.push_back(p.expression());
    } else if (op == "PROC") {
        if (s.name.empty()) fail("proc needs a name");
        if (p.isword("NEAR") || p.isword("FAR")) s.raw = p.next().text;
    } else if (op == "ENDP") {
        if (s.name.empty()) fail("endp needs a name");
    } else if (op == "LABEL") {
        if (s.name.empty()) fail("label needs a name");
        s.raw = p.ident("type");
        if (s.raw != "BYTE" && s.raw != "WORD" && s.raw != "DWORD" && s.raw != "NEAR" && s.raw != "FAR")
            fail("unknown type '" + s.raw + "'");
    } else if (op == ".MODEL") {
        const std::string model = p.ident("memory model");
        if (model != "SMALL") fail("memory model " + model + " is not supported (only small)");
        static const std::string_view mods[] = {"C", "PASCAL", "BASIC", "FORTRAN", "PROLOG",
                                                "CPP", "NOLANGUAGE", "OS_OS2", "OS_DOS"};
        while (p.ispunct(",")) {
            p.next();
            const std::string m = p.ident("model modifier");
            if (std::find(std::begin(mods), std::end(mods), m) == std::end(mods))
                fail("unknown model modifier '" + m + "'");
        }
    } else if (op == ".STACK" || op == "END") {
        if (!p.atend()) s.operands.push_back(p.expression());
    } else if (op == "EXTRN" || op == "EXTERN") {
        do {
            const std::string name = p.ident("name");
            if (isreserved(name)) fail("reserved word '" + name + "' used as a name");
            p.expect(":");
            const std::string type = p.ident("type");
            static const std::string_view types[] = {"NEAR", "FAR", "PROC", "BYTE", "WORD", "DWORD"};
            if (std::find(std::begin(types), std::end(types), type) == std::end(types))
                fail("unknown external type '" + type + "'");
            s.names.emplace_back(name, type);
        } while (p.ispunct(",") && (p.next(), true));
    } else if (op == "PUBLIC") {
        do s.names.emplace_back(p.ident("name"), std::string());
        while (p.ispunct(",") && (p.next(), true));
    } else if (op == "INCLUDE" || op == "INCLUDELIB") {
        return;  // the raw argument is taken by the reader
    } else if (op == "DOSSEG" || op == ".DATA" || op == ".CODE" || op == ".8086" || op == ".186" ||
               op == "EVEN") {
    } else if (encoding::isinstruction(op)) {
        while (encoding::isprefix(s.op) && p.peek().kind == Token::Kind::ident &&
               encoding::isinstruction(p.peek().text)) {
            s.prefixes.push_back(s.op);
            s.op = p.next().text;
        }
        if (!p.atend()) {
            do s.operands.push_back(p.expression());
            while (p.ispunct(",") && (p.next(), true));
        }
        if (s.operands.size() > 2) fail("too many operands");
    } else {
        fail("unknown instruction or directive '" + op + "'");
    }
    p.expectend();
}

// ---------------------------------------------------------------- expressions

Term Assembler::symbolterm(const std::string& name) {
    Term t;
    const int r = encoding::findregister(name);
    if (r >= 0) {
        t.regs[0] = r;
        t.nregs = 1;
        return t;
    }
    auto it = symindex_.find(name);
    const Symbol* sym = it == symindex_.end() ? nullptr : &syms_[static_cast<std::size_t>(it->second)];
    if (!sym || sym->kind == SymKind::undefined) {
        if (final_) fail("undefined symbol '" + name + "'");
        t.known = false;
        return t;
    }
    switch (sym->kind) {
    case SymKind::label: case SymKind::proc: case SymKind::var: case SymKind::external:
        t.sym = it->second;
        t.memsym = true;
        t.size = sym->size;
        break;
    case SymKind::constant:
        // Known after the passes unless it depends on itself.
        if (final_ && !sym->term.known) fail("value of '" + name + "' cannot be determined");
        t = sym->term;
        break;
    case SymKind::group:
        if (!model_) fail("'" + name + "' needs .model");
        t.sym = it->second;
        t.seg = true;
        break;
    case SymKind::undefined: break;
    }
    return t;
}

Term Assembler::eval(int node) {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    auto both = [&](Term a, const Term& b, const char* what) {
        if (!a.pure() || !b.pure() || a.bracket || b.bracket)
            fail(std::string("operator ") + what + " needs constant operands");
        a.known = a.known && b.known;
        return a;
    };
    switch (n.op) {
    case Op::num: {
        Term t;
        t.num = n.num;
        return t;
    }
    case Op::str: {
        if (n.text.empty() || n.text.size() > 2) fail("character constant must hold one or two characters");
        Term t;
        for (char c : n.text) t.num = (t.num << 8) | static_cast<unsigned char>(c);
        return t;
    }
    case Op::ident: return symbolterm(n.text);
    case Op::dollar: {
        requiresegment();
        Term t;
        t.sym = dollar_;
        return t;
    }
    case Op::neg: case Op::pos: case Op::lnot: case Op::low: case Op::high: {
        Term t = eval(n.a);
        if (!t.pure() || t.bracket) fail("operator needs a constant operand");
        if (n.op == Op::neg) t.num = -t.num;
        if (n.op == Op::lnot) t.num = ~t.num & 0xFFFF;
        if (n.op == Op::low) t.num &= 0xFF;
        if (n.op == Op::high) t.num = (t.num >> 8) & 0xFF;
        return t;
    }
    case Op::add: {
        Term a = eval(n.a);
        const Term b = eval(n.b);
        if (a.sym >= 0 && b.sym >= 0) fail("cannot add two relocatable values");
        if (a.nregs + b.nregs > 2) fail("too many registers in an address");
        for (int i = 0; i < b.nregs; ++i) a.regs[a.nregs++] = b.regs[i];
        if (a.sym < 0) {
            a.sym = b.sym;
            a.seg = b.seg;
        }
        a.num += b.num;
        a.known = a.known && b.known;
        a.bracket = a.bracket || b.bracket;
        a.memsym = a.memsym || b.memsym;
        if (!a.size) a.size = b.size;
        if (a.dist == Dist::none) a.dist = b.dist;
        if (a.segover < 0) a.segover = b.segover;
        return a;
    }
    case Op::sub: {
        Term a = eval(n.a);
        const Term b = eval(n.b);
        if (b.nregs) fail("a register cannot be subtracted");
        if (b.sym >= 0) {
            const Symbol& sa = syms_[static_cast<std::size_t>(a.sym < 0 ? b.sym : a.sym)];
            const Symbol& sb = syms_[static_cast<std::size_t>(b.sym)];
            if (a.sym < 0 || a.seg || b.seg || sa.seg < 0 || sa.seg != sb.seg)
                fail("cannot subtract relocatable values of different segments");
            a.num = (sa.value + a.num) - (sb.value + b.num);
            a.sym = -1;
            a.memsym = false;
        } else {
            a.num -= b.num;
        }
        a.known = a.known && b.known;
        return a;
    }
    case Op::mul: case Op::div: case Op::mod: case Op::shl: case Op::shr:
    case Op::land: case Op::lor: case Op::lxor: {
        static const char* const names[] = {"*", "/", "mod", "shl", "shr", "and", "or", "xor"};
        const char* what = names[static_cast<int>(n.op) - static_cast<int>(Op::mul)];
        Term a = eval(n.a);
        const Term b = eval(n.b);
        a = both(a, b, what);
        const std::int64_t x = a.num, y = b.num;
        switch (n.op) {
        case Op::mul: a.num = (x * y) & 0xFFFFFFFFLL; break;
        case Op::div: case Op::mod:
            if (y == 0) {
                if (a.known) fail("division by zero");
                a.num = 0;
            } else {
                a.num = n.op == Op::div ? x / y : x % y;
            }
            break;
        case Op::shl: a.num = y >= 32 || y < 0 ? 0 : (x << y) & 0xFFFFFFFFLL; break;
        case Op::shr: a.num = y >= 32 || y < 0 ? 0 : (x & 0xFFFFFFFFLL) >> y; break;
        case Op::land: a.num = x & y; break;
        case Op::lor: a.num = x | y; break;
        default: a.num = x ^ y; break;
        }
        return a;
    }
    case Op::offset: {
        Term t = eval(n.a);
        if (t.nregs || t.bracket) fail("offset of a register expression");
        if (t.seg) fail("offset of a group or segment");
        t.memsym = false;
        t.size = 0;
        return t;
    }
    case Op::seg: {
        Term t = eval(n.a);
        if (t.nregs || t.bracket) fail("seg of a register expression");
        if (t.sym < 0 && t.known) fail("seg needs a relocatable symbol");
        t.seg = true;
        t.num = 0;
        t.memsym = false;
        t.size = 0;
        return t;
    }
    case Op::shortop: {
        Term t = eval(n.a);
        t.dist = Dist::shortjump;
        return t;
    }
    case Op::ptr: {
        Term t = eval(n.a);
        if (n.num == 0x100) t.dist = Dist::nearjump;
        else if (n.num == 0x200) t.dist = Dist::farjump;
        else t.size = static_cast<int>(n.num);
        return t;
    }
    case Op::bracket: {
        Term t = eval(n.a);
        t.bracket = true;
        return t;
    }
    case Op::segover: {
        Term t = eval(n.a);
        t.segover = static_cast<int>(n.num);
        if (!t.bracket && t.sym < 0) t.bracket = true;  // es:5 is the address 5
        return t;
    }
    }
    fail("bad expression");
}

Operand Assembler::operand(int node, bool jump) {
    Term t = eval(node);
    Operand o;
    o.size = t.size;
    o.dist = t.dist;
    o.value = Value{t.num, t.sym, t.seg, t.known};
    const Symbol* sym = t.sym >= 0 ? &syms_[static_cast<std::size_t>(t.sym)] : nullptr;
    if (t.nregs == 1 && !t.bracket && !t.memsym && t.num == 0 && t.sym < 0 && t.segover < 0) {
        o.kind = Operand::Kind::reg;
        o.reg = t.regs[0];
        const auto cls = encoding::registers[static_cast<std::size_t>(o.reg)].cls;
        const int rs = cls == encoding::RegClass::r8 ? 1 : 2;
        if (o.size && o.size != rs) fail("register size does not match its ptr type");
        o.size = 0;
        return o;
    }
    if (t.nregs && !t.bracket) fail("registers in an address need brackets");
    const bool codetarget = sym && !t.bracket &&
                            (sym->kind == SymKind::label || sym->kind == SymKind::proc ||
                             (sym->kind == SymKind::external && sym->size == 0));
    if (t.bracket || (t.memsym && !(jump && codetarget))) {
        o.kind = Operand::Kind::mem;
        for (int i = 0; i < t.nregs; ++i) {
            const auto& r = encoding::registers[static_cast<std::size_t>(t.regs[i])];
            if (r.cls != encoding::RegClass::r16 || (r.num != 3 && r.num != 5 && r.num != 6 && r.num != 7))
                fail("only BX, BP, SI and DI can address memory");
            int& slot = r.num == 3 || r.num == 5 ? o.base : o.index;
            if (slot >= 0) fail("invalid combination of address registers");
            slot = r.num;
        }
        if (t.seg) fail("seg value used as an address");
        o.segover = t.segover;
        if (o.segover < 0 && sym && sym->seg == textseg) o.segover = 1;  // code is reached through CS
        if (o.dist == Dist::farjump && !o.size) o.size = 4;
        if (o.dist == Dist::nearjump && !o.size) o.size = 2;
        o.dist = Dist::none;
        return o;
    }
    if (t.segover >= 0) fail("segment override needs a memory operand");
    o.kind = Operand::Kind::imm;
    if (!jump) return o;
    if (sym && sym->kind != SymKind::external && !t.seg) {
        if (sym->seg != curseg_ && o.dist != Dist::farjump) fail("jump target in another segment");
        if (o.dist == Dist::none && sym->dist == Dist::farjump) o.dist = Dist::farjump;
        o.local = sym->seg == curseg_;
        o.target = sym->value + t.num;
    } else if (sym && sym->kind == SymKind::external) {
        if (o.dist == Dist::none && sym->dist == Dist::farjump) o.dist = Dist::farjump;
    } else if (!t.known) {
        o.local = true;  // a label not seen yet: assume near by until the next pass
    } else {
        fail("jump target must be a label");
    }
    return o;
}

std::int64_t Assembler::constant(int node, const char* what) {
    const Term t = eval(node);
    if (!t.pure() || t.bracket) fail(std::string(what) + " must be a constant");
    if (!t.known) {
        if (final_) fail(std::string(what) + " must be defined before use");
        return 0;
    }
    return t.num;
}

// ---------------------------------------------------------------- passes

void Assembler::requiresegment() const {
    if (curseg_ < 0) fail("code or data outside a segment (.code or .data missing)");
}

void Assembler::define(const std::string& name, SymKind kind, int size, Dist dist, std::size_t index) {
    requiresegment();
    Symbol& s = syms_[static_cast<std::size_t>(symbol(name))];
    if (s.defstmt >= 0 && s.defstmt != static_cast<int>(index)) fail("duplicate symbol '" + name + "'");
    if (s.kind == SymKind::external || s.kind == SymKind::group) fail("duplicate symbol '" + name + "'");
    const std::int64_t loc = segs_[curseg_].loc;
    if (s.kind != kind || s.seg != curseg_ || s.value != loc) changed_ = true;
    s.kind = kind;
    s.seg = curseg_;
    s.value = loc;
    s.size = size;
    s.dist = dist;
    s.defstmt = static_cast<int>(index);
}

void Assembler::overflow() {
    // Said once: every later line of the segment would repeat it.
    Segstate& seg = segs_[curseg_];
    if (seg.overflowed) fail({});
    seg.overflowed = true;
    fail("segment larger than 64K");
}

void Assembler::emit(const std::vector<std::uint8_t>& bytes) {
    Segstate& seg = segs_[curseg_];
    if (seg.overflowed) return;  // reported once; the object is refused anyway
    if (seg.loc + static_cast<std::int64_t>(bytes.size()) > maxsegment) overflow();
    if (final_) {
        const auto end = static_cast<std::size_t>(seg.loc) + bytes.size();
        if (seg.data.size() < end) seg.data.resize(end);
        std::copy(bytes.begin(), bytes.end(), seg.data.begin() + seg.loc);
    }
    seg.loc += static_cast<std::int64_t>(bytes.size());
    seg.length = std::max(seg.length, seg.loc);
}

void Assembler::fixup(std::int64_t at, encoding::FixKind kind, const Value& v) {
    if (!final_) return;
    const Symbol& s = syms_[static_cast<std::size_t>(v.sym)];
    omf::Fixup f{};
    f.offset = static_cast<std::uint32_t>(at);
    f.location = kind == encoding::FixKind::base16 ? formats::omf::locbase : kind == encoding::FixKind::pointer32 ? formats::omf::locpointer : formats::omf::locoffset;
    f.selfrelative = kind == encoding::FixKind::relative16;
    f.frame = formats::omf::frametarget;
    if (s.kind == SymKind::group) {
        if (kind != encoding::FixKind::base16) fail("a group has no offset");
        f.target = formats::omf::targetgroup;
        f.targetdatum = 1;
    } else if (s.kind == SymKind::external) {
        f.target = formats::omf::targetexternal;
        f.targetdatum = s.extindex + 1;
        f.displacement = v.num;
        if (s.size && model_ && kind != encoding::FixKind::base16) {
            f.frame = formats::omf::framegroup;
            f.framedatum = 1;
        }
    } else {
        if (ingroup(s.seg) && (kind == encoding::FixKind::base16)) {
            f.target = formats::omf::targetgroup;
            f.targetdatum = 1;
        } else {
            f.target = formats::omf::targetsegment;
            f.targetdatum = s.seg + 1;
            f.displacement = s.value + v.num;
            if (ingroup(s.seg)) {
                f.frame = formats::omf::framegroup;
                f.framedatum = 1;
            }
        }
    }
    if (kind != encoding::FixKind::base16 && (f.displacement < -32768 || f.displacement > 65535))
        fail("address out of range");
    f.displacement &= 0xFFFF;
    segs_[curseg_].fixups.push_back(f);
}

void Assembler::instruction(Stmt& s) {
    requiresegment();
    std::string mnemonic = s.op;
    if (mnemonic == "RET" && !procs_.empty() &&
        syms_[static_cast<std::size_t>(procs_.back().first)].dist == Dist::farjump)
        mnemonic = "RETF";
    encoding::Request r;
    r.mnemonic = mnemonic;
    r.allow186 = allow186_;
    r.longjump = s.longjump;
    const bool jump = encoding::isjump(mnemonic);
    for (int node : s.operands) r.operands.push_back(operand(node, jump));
    std::vector<std::uint8_t> bytes;
    for (const auto& p : s.prefixes) {
        encoding::Request pr;
        pr.mnemonic = p;
        const auto e = encoding::encode(pr);
        bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    }
    r.location = segs_[curseg_].loc + static_cast<std::int64_t>(bytes.size());
    const auto e = encoding::encode(r);
    if (!e.error.empty()) {
        // A jump out of range keeps its size, so the error names the true distance.
        bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
        emit(bytes);
        fail(e.error == "unknown instruction" ? e.error : e.error + " for " + upper(s.op));
    }
    if (e.grow) {
        if (final_) fail("jump sizes did not settle");
        s.longjump = true;
        changed_ = true;
    }
    const std::int64_t at = r.location;
    bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    for (const auto& f : e.fixes) fixup(at + f.pos, f.kind, f.value);
    emit(bytes);
}

std::int64_t Assembler::itemsize(const Item& item, int unit) {
    switch (item.kind) {
    case Item::Kind::string: return unit == 1 ? static_cast<std::int64_t>(item.text.size()) : unit;
    case Item::Kind::dup: {
        const std::int64_t count = constant(item.expr, "dup count");
        if (count < 0) fail("negative dup count");
        std::int64_t inner = 0;
        for (const auto& i : item.items) inner = std::min(inner + itemsize(i, unit), maxsegment + 1);
        return std::min(count * inner, maxsegment + 1);
    }
    default: return unit;
    }
}

void Assembler::emititem(const Item& item, int unit) {
    const std::int64_t at = segs_[curseg_].loc;
    switch (item.kind) {
    case Item::Kind::string:
        if (unit == 1) {
            emit(std::vector<std::uint8_t>(item.text.begin(), item.text.end()));
            return;
        }
        if (item.text.size() > static_cast<std::size_t>(unit)) fail("string too long for dw");
        {
            std::int64_t v = 0;
            for (char c : item.text) v = (v << 8) | static_cast<unsigned char>(c);
            std::vector<std::uint8_t> b;
            for (int i = 0; i < unit; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
            emit(b);
        }
        return;
    case Item::Kind::undef: emit(std::vector<std::uint8_t>(static_cast<std::size_t>(unit), 0)); return;
    case Item::Kind::dup: {
        const std::int64_t count = constant(item.expr, "dup count");
        if (segs_[curseg_].loc + itemsize(item, unit) > maxsegment) overflow();
        for (std::int64_t k = 0; k < count; ++k)
            for (const auto& i : item.items) emititem(i, unit);
        return;
    }
    case Item::Kind::expr: break;
    }
    const Term t = eval(item.expr);
    if (t.nregs || t.bracket) fail("data must be a constant or an address");
    std::vector<std::uint8_t> b(static_cast<std::size_t>(unit), 0);
    if (t.sym >= 0) {
        if (unit == 1) fail("an address does not fit in a byte");
        if (unit == 2) fixup(at, t.seg ? encoding::FixKind::base16 : encoding::FixKind::offset16,
                             Value{t.num, t.sym, t.seg, t.known});
        else if (t.seg) fail("seg value in dd");
        else fixup(at, encoding::FixKind::pointer32, Value{t.num, t.sym, false, t.known});
    } else {
        const std::int64_t lo = unit == 1 ? -128 : unit == 2 ? -32768 : -2147483648LL;
        const std::int64_t hi = unit == 1 ? 255 : unit == 2 ? 65535 : 4294967295LL;
        if (t.known && (t.num < lo || t.num > hi)) fail("value out of range");
        for (int i = 0; i < unit; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((t.num >> (8 * i)) & 0xFF);
    }
    emit(b);
}

void Assembler::datadirective(Stmt& s) {
    requiresegment();
    const int unit = s.dir == Dir::db ? 1 : s.dir == Dir::dw ? 2 : 4;
    for (const auto& item : s.data) emititem(item, unit);
}

void Assembler::statement(std::size_t index, Stmt& s) {
    if (curseg_ >= 0) {
        Symbol& d = syms_[static_cast<std::size_t>(dollar_)];
        d.seg = curseg_;
        d.value = segs_[curseg_].loc;
    }
    if (!s.label.empty()) define(s.label, SymKind::label, 0, Dist::nearjump, index);
    if (s.op.empty()) return;
    switch (s.dir) {
    case Dir::db: case Dir::dw: case Dir::dd:
        if (!s.name.empty())
            define(s.name, SymKind::var, s.dir == Dir::db ? 1 : s.dir == Dir::dw ? 2 : 4, Dist::none, index);
        datadirective(s);
        break;
    case Dir::equ: case Dir::assign: {
        Symbol& sym = syms_[static_cast<std::size_t>(symbol(s.name))];
        if (sym.defstmt >= 0 && sym.defstmt != static_cast<int>(index) &&
            !(s.dir == Dir::assign && sym.redefinable && sym.kind == SymKind::constant))
            fail("duplicate symbol '" + s.name + "'");
        if (sym.kind != SymKind::undefined && sym.kind != SymKind::constant) fail("duplicate symbol '" + s.name + "'");
        const Term t = eval(s.operands[0]);
        if (final_ && !t.known) fail("value of '" + s.name + "' cannot be determined");
        // A `=` symbol may take several values in one pass; only equ can move.
        if (s.dir == Dir::equ && (t.num != sym.term.num || t.known != sym.term.known)) changed_ = true;
        sym.kind = SymKind::constant;
        sym.term = t;
        sym.redefinable = s.dir == Dir::assign;
        if (sym.defstmt < 0) sym.defstmt = static_cast<int>(index);
        break;
    }
    case Dir::proc:
        define(s.name, SymKind::proc, 0, s.raw == "FAR" ? Dist::farjump : Dist::nearjump, index);
        procs_.emplace_back(symbol(s.name), index);
        break;
    case Dir::endp: {
        if (procs_.empty()) fail("endp without proc");
        const std::string& open = syms_[static_cast<std::size_t>(procs_.back().first)].name;
        if (open != s.name) fail("endp " + s.name + " does not close the open procedure " + open);
        procs_.pop_back();
        break;
    }
    case Dir::label: {
        const std::string& t = s.raw;
        if (t == "NEAR" || t == "FAR")
            define(s.name, SymKind::label, 0, t == "FAR" ? Dist::farjump : Dist::nearjump, index);
        else
            define(s.name, SymKind::var, t == "BYTE" ? 1 : t == "WORD" ? 2 : 4, Dist::none, index);
        break;
    }
    case Dir::dosseg: dosseg_ = true; break;
    case Dir::model:
        if (model_) fail(".model given twice");
        model_ = true;
        break;
    case Dir::stack: {
        if (!model_) fail(".stack needs .model");
        const std::int64_t n = s.operands.empty() ? 1024 : constant(s.operands[0], "stack size");
        if (n <= 0 || n > maxsegment) fail("stack size out of range");
        stacksize_ = n;
        break;
    }
    case Dir::data: case Dir::code:
        if (!model_) fail(s.op + " needs .model");
        curseg_ = s.dir == Dir::data ? dataseg : textseg;
        break;
    case Dir::cpu8086: allow186_ = false; break;
    case Dir::cpu186: allow186_ = true; break;
    case Dir::extrn:
        for (const auto& [name, type] : s.names) {
            const int id = symbol(name);
            Symbol& sym = syms_[static_cast<std::size_t>(id)];
            const int size = type == "BYTE" ? 1 : type == "WORD" ? 2 : type == "DWORD" ? 4 : 0;
            const Dist dist = type == "FAR" ? Dist::farjump : size ? Dist::none : Dist::nearjump;
            if (sym.kind == SymKind::external) {
                if (sym.size != size || sym.dist != dist) fail("external '" + name + "' declared with another type");
                continue;
            }
            if (sym.kind != SymKind::undefined) fail("duplicate symbol '" + name + "'");
            sym.kind = SymKind::external;
            sym.size = size;
            sym.dist = dist;
            sym.extindex = static_cast<int>(externs_.size());
            externs_.push_back(id);
        }
        break;
    case Dir::publicdir:
        for (const auto& nt : s.names) {
            Symbol& sym = syms_[static_cast<std::size_t>(symbol(nt.first))];
            if (sym.publicstmt < 0) sym.publicstmt = static_cast<int>(index);
        }
        break;
    case Dir::includelib: libraries_.push_back(s.raw); break;
    case Dir::include: break;  // read in place by the reader
    case Dir::end:
        if (!s.operands.empty()) {
            const Term t = eval(s.operands[0]);
            const Symbol* sym = t.sym >= 0 ? &syms_[static_cast<std::size_t>(t.sym)] : nullptr;
            if (!sym && !t.known) return;
            if (!sym || t.nregs || t.bracket || t.seg || t.num != 0 ||
                (sym->kind != SymKind::label && sym->kind != SymKind::proc) || sym->seg != textseg)
                fail("start address must be a code label");
            startsym_ = t.sym;
        }
        break;
    case Dir::even:
        requiresegment();
        if (segs_[curseg_].loc % 2) emit({static_cast<std::uint8_t>(curseg_ == textseg ? 0x90 : 0)});
        break;
    case Dir::instruction: instruction(s); break;
    }
}

void Assembler::pass(bool final) {
    final_ = final;
    changed_ = false;
    model_ = dosseg_ = allow186_ = false;
    stacksize_ = -1;
    curseg_ = -1;
    for (auto& seg : segs_) seg = Segstate{};
    procs_.clear();
    libraries_.clear();
    startsym_ = -1;
    for (std::size_t i = 0; i < stmts_.size(); ++i) {
        Stmt& s = stmts_[i];
        if (!s.error.empty()) {
            if (final) error(i, s.error);
            // Its label still counts, so the lines using it are not blamed too.
            if (!s.label.empty() && curseg_ >= 0) try {
                    define(s.label, SymKind::label, 0, Dist::nearjump, i);
                } catch (const LineError&) {
                }
            continue;
        }
        try {
            statement(i, s);
        } catch (const LineError& e) {
            if (final && !e.message.empty()) error(i, e.message);
        }
    }
}

Result Assembler::run(const std::string& path, const std::string& text) {
    readfile(path, text, 0);
    dollar_ = symbol("$");
    syms_[static_cast<std::size_t>(dollar_)].kind = SymKind::label;
    syms_[static_cast<std::size_t>(symbol("@DATA"))].kind = SymKind::group;
    syms_[static_cast<std::size_t>(symbol("DGROUP"))].kind = SymKind::group;
    bool settled = false;
    for (int p = 0; p < maxpasses && !settled; ++p) {
        pass(false);
        settled = !changed_ && p > 0;
    }
    pass(true);
    Result result;
    if (!settled && errors_.empty()) error(stmts_.size() - 1, "code sizes did not settle");
    for (auto& [sym, stmt] : procs_)
        error(stmt, "procedure " + syms_[static_cast<std::size_t>(sym)].name + " has no endp");
    for (const auto& sym : syms_) {
        if (sym.publicstmt < 0) continue;
        const auto s = static_cast<std::size_t>(sym.publicstmt);
        if (sym.kind == SymKind::undefined) error(s, "public symbol '" + sym.name + "' is not defined");
        else if (sym.kind == SymKind::external || sym.kind == SymKind::group ||
                 (sym.kind == SymKind::constant && (!sym.term.pure() || sym.term.bracket)))
            error(s, "'" + sym.name + "' cannot be public");
    }
    if (!errors_.empty()) {
        // Source order: the end-of-file checks name earlier lines.
        std::stable_sort(errors_.begin(), errors_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& e : errors_) result.errors.push_back(std::move(e.second));
        return result;
    }

    omf::Module m;
    m.sourcename = std::filesystem::path(path).filename().string();
    m.dosseg = dosseg_;
    m.libraries = libraries_;
    if (model_) {
        m.segments.push_back({"_TEXT", "CODE", 2, 2, static_cast<std::uint32_t>(segs_[textseg].length), true,
                              segs_[textseg].data, segs_[textseg].fixups});
        m.segments.push_back({"_DATA", "DATA", 2, 2, static_cast<std::uint32_t>(segs_[dataseg].length), true,
                              segs_[dataseg].data, segs_[dataseg].fixups});
        m.groupname = "DGROUP";
        m.groupsegments = {2};
        if (stacksize_ > 0) {
            m.segments.push_back({"STACK", "STACK", 3, 5, static_cast<std::uint32_t>(stacksize_), false, {}, {}});
            m.groupsegments.push_back(3);
        }
    }
    for (int id : externs_) m.externs.push_back(syms_[static_cast<std::size_t>(id)].name);
    for (const auto& sym : syms_) {
        if (sym.publicstmt < 0) continue;
        if (sym.kind == SymKind::constant)
            m.publics.push_back({sym.name, 0, 0, static_cast<std::uint32_t>(sym.term.num & 0xFFFF)});
        else
            m.publics.push_back({sym.name, sym.seg + 1, ingroup(sym.seg) ? 1 : 0,
                                 static_cast<std::uint32_t>(sym.value)});
    }
    if (startsym_ >= 0) {
        m.hasstart = true;
        m.startsegment = textseg + 1;
        m.startoffset = static_cast<std::uint32_t>(syms_[static_cast<std::size_t>(startsym_)].value);
    }
    result.object = omf::write(m);
    return result;
}

}  // namespace

Result assemble(const std::string& path, const std::string& text, const Options& options) {
    Assembler a(options);
    return a.run(path, text);
}

std::string libdir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (exe.parent_path().parent_path() / "lib" / "quarn").string();
}

void run(const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() != 2) throw common::Failure("Usage: tasm NAME[.asm]\n");
    const std::string base = common::stagebase(args[1]);
    const std::string asmname = base + ".asm", objname = base + ".obj";
    out << "tasm: assembling " << asmname << "\n";
    auto text = common::readfile(asmname);
    if (!text) throw common::Failure(asmname + ": error: cannot open file\n");
    Options options;
    if (auto lib = libdir(); !lib.empty()) options.includedirs.push_back(lib);
    const Result r = assemble(asmname, *text, options);
    std::error_code ec;
    if (!r.errors.empty()) {
        std::filesystem::remove(objname, ec);  // an old object must not pass for this one
        std::string message;
        for (const auto& e : r.errors) message += e + "\n";
        throw common::Failure(message);
    }
    const std::string temp = objname + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(r.object.data()), static_cast<std::streamsize>(r.object.size()));
        f.close();
        if (!f) {
            std::filesystem::remove(temp, ec);
            std::filesystem::remove(objname, ec);
            throw common::Failure(objname + ": error: cannot write file\n");
        }
    }
    std::filesystem::rename(temp, objname, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw common::Failure(objname + ": error: cannot write file\n");
    }
}

}  // namespace assembler
