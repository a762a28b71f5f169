// The line grammar: a statement's label, name, operation and operands, and
// the expressions and data lists inside them, parsed by recursive descent.
#include <algorithm>

#include "assembler/internal.h"

namespace assembler::internal {

// ---------------------------------------------------------------- vocabulary

Dir finddirective(std::string_view s) {
    for (const auto& d : directives)
        if (d.name == s) return d.dir;
    return Dir::instruction;
}

// Dir::instruction doubles as the answer for "not found", so the table must not hold an entry with
// that value.
bool isdirective(std::string_view s) { return finddirective(s) != Dir::instruction; }

const TypeName* findtype(std::string_view s) {
    for (const auto& t : typenames)
        if (t.name == s) return &t;
    return nullptr;
}

namespace {

// The operator words of expressions; the type words of typenames join them.
constexpr std::array<std::string_view, 14> operators = {
    "OFFSET", "SEG", "SHORT", "PTR", "MOD", "SHL", "SHR", "AND", "OR", "XOR", "NOT", "LOW", "HIGH", "DUP",
};

// Type words count as operator words too, which is how isreserved keeps BYTE or FAR from becoming
// symbols.
bool isoperatorword(std::string_view s) {
    return std::find(operators.begin(), operators.end(), s) != operators.end() || findtype(s);
}

}  // namespace

// findregister returns an index, so 0 is a valid register and the test has to be >= 0.
bool isreserved(std::string_view s) {
    return isdirective(s) || encoding::isinstruction(s) || encoding::findregister(s) >= 0 || isoperatorword(s);
}

namespace {

// ---------------------------------------------------------------- expressions

// Recursive descent over one line's tokens; nodes go into the shared arena.
class LineParser {
public:
    // Keeps references to both vectors, so they must outlive the parser. Nodes are named by index
    // because a growing vector would invalidate pointers to them.
    LineParser(const std::vector<Token>& tokens, std::vector<Node>& nodes)
        : t_(tokens), nodes_(nodes) {}

    bool atend() const { return i_ >= t_.size(); }
    const Token& peek(std::size_t k = 0) const {
        // A default Token has kind `end`, so looking any distance past the last token is valid and
        // matches no word or punctuation.
        static const Token end;
        return i_ + k < t_.size() ? t_[i_ + k] : end;
    }
    bool ispunct(const char* p, std::size_t k = 0) const {
        return peek(k).kind == Token::Kind::punct && peek(k).text == p;
    }
    bool isword(const char* w, std::size_t k = 0) const {
        return peek(k).kind == Token::Kind::ident && peek(k).text == w;
    }
    // At the end this returns an empty token and leaves the position alone.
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
        // Parentheses and brackets come back through here, so their nesting is counted. One level
        // also passes notterm and unary and costs three counts: with a limit of 64, 20 nested
        // parentheses still parse and 21 fail.
        Depth d(*this);
        return orterm();
    }

    // data := item {',' item}
    std::vector<Item> datalist() {
        std::vector<Item> items;
        // Reads at least one item. The comma is consumed inside the loop condition, so a trailing
        // comma leads to another dataitem call, which fails with "operand expected".
        do items.push_back(dataitem());
        while (ispunct(",") && (++i_, true));
        return items;
    }

private:
    // Scope guard for the recursion count: the destructor lowers it on every way out of a guarded
    // function, including a throw from deeper down.
    struct Depth {
        LineParser& p;
        explicit Depth(LineParser& parser) : p(parser) {
            if (++p.depth_ > maxexprdepth) fail("expression nested too deeply");
        }
        ~Depth() { --p.depth_; }
    };

    // A new node in the arena, its index.
    int make(Op op, int left = -1, int right = -1, std::int64_t num = 0, std::string text = {}) {
        // Chains such as a+a+a are built by loops, which the recursion count does not see. The
        // tree leans left and gains one level per operator, so its depth is tracked here: a is 1,
        // a+a is 2, a+a+a is 3.
        int depth = 1;
        for (int child : {left, right})
            if (child >= 0) depth = std::max(depth, nodes_[static_cast<std::size_t>(child)].depth + 1);
        if (depth > maxtreedepth) fail("expression nested too deeply");
        // Children are made before their parent, so their indices are lower than the parent's and
        // the tree cannot contain a cycle.
        nodes_.push_back(Node{op, num, std::move(text), left, right, depth});
        return static_cast<int>(nodes_.size()) - 1;
    }

    // item := string | '?' | expression [DUP '(' data ')']
    Item dataitem() {
        // Guarded separately because DUP contents recurse through datalist without passing
        // expression again.
        Depth d(*this);
        Item it;
        // A string is plain data when a comma or the end of the line follows. In 'A'+1 it is an
        // operand, so the expression parser takes it.
        if (peek().kind == Token::Kind::string &&
            (peek(1).kind == Token::Kind::end || (peek(1).kind == Token::Kind::punct && peek(1).text == ","))) {
            it.kind = Item::Kind::string;
            it.text = next().text;
            return it;
        }
        // Handled before expression, because primary rejects '?'.
        if (ispunct("?")) {
            ++i_;
            it.kind = Item::Kind::undef;
            return it;
        }
        // Whether this is a value or a repeat count shows only afterwards. No expression level
        // consumes DUP, so in 3 dup (0) parsing stops after the 3, and `expr` then serves as the
        // count.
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
            // OR and XOR share one level and group from the left: a or b xor c is (a or b) xor c.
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
        // NOT binds looser than arithmetic but tighter than AND: not a + b is not (a + b), while
        // not a and b is (not a) and b.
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
            // Shifts and MOD rank with multiplication, above addition: 1 + 2 shl 3 is 1 + 16 = 17,
            // and 2 * 3 mod 4 is 6 mod 4 = 2.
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
        // Prefix operators take just the next unary, so they bind tighter than any binary
        // operator: offset x + 2 is (offset x) + 2. Stacked prefixes recurse here, hence the
        // guard.
        Depth d(*this);
        if (ispunct("-")) return ++i_, make(Op::neg, unary());
        if (ispunct("+")) return ++i_, make(Op::pos, unary());
        if (isword("OFFSET")) return ++i_, make(Op::offset, unary());
        if (isword("SEG")) return ++i_, make(Op::seg, unary());
        if (isword("SHORT")) return ++i_, make(Op::shortop, unary());
        if (isword("LOW")) return ++i_, make(Op::low, unary());
        if (isword("HIGH")) return ++i_, make(Op::high, unary());
        // Looks at the second token first, so that an unknown word before PTR gets its own message
        // instead of a general one.
        if (isword("PTR", 1)) {
            const TypeName* type = peek().kind == Token::Kind::ident ? findtype(peek().text) : nullptr;
            if (!type) fail("unknown type '" + peek().text + "' before ptr");
            i_ += 2;
            // Stores the type as its index in typenames, so WORD becomes 1. Reordering that table
            // changes what the nodes mean.
            return make(Op::ptr, unary(), -1, type - typenames.data());
        }
        return override();
    }

    // override := segreg ':' unary | postfix
    int override() {
        // Only a segment register forms an override. With another name before the colon, postfix
        // takes the name and the colon is left over for the caller to reject.
        if (peek().kind == Token::Kind::ident && ispunct(":", 1)) {
            const int r = encoding::findregister(peek().text);
            if (r >= 0 && encoding::registers[static_cast<std::size_t>(r)].cls == encoding::RegClass::sreg) {
                i_ += 2;
                // The node holds the register's `num` field, not its index in the registers table.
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
            // Adjacent brackets mean addition: tab[bx][si] becomes (tab + [bx]) + [si], with a
            // bracket node around each index to keep the memory notation visible to the evaluator.
            a = make(Op::add, a, make(Op::bracket, e));
        }
        return a;
    }

    // primary := number | string | name | '$' | '(' expression ')' | '[' expression ']'
    int primary() {
        // Refers to the token vector or to peek's static end token, so advancing the position or
        // adding nodes leaves it valid.
        const Token& t = peek();
        switch (t.kind) {
        case Token::Kind::number: ++i_; return make(Op::num, -1, -1, t.num);
        case Token::Kind::string: ++i_; return make(Op::str, -1, -1, 0, t.text);
        case Token::Kind::ident:
            // Registers are let through and become ordinary ident nodes, so telling them from
            // symbols is left to the evaluation.
            if (isoperatorword(t.text) || isdirective(t.text))
                fail("unexpected '" + t.text + "'");
            ++i_;
            return make(Op::ident, -1, -1, 0, t.text);
        case Token::Kind::punct:
            if (t.text == "$") return ++i_, make(Op::dollar);
            if (t.text == "(") {
                ++i_;
                const int e = expression();
                expect(")");
                // Parentheses leave no node behind; the shape of the tree already records the
                // grouping. Square brackets below do get one.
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
        // Reached when the tokens run out where a value is due, as after the comma in mov ax,
        fail("operand expected");
    }

    const std::vector<Token>& t_;
    std::vector<Node>& nodes_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

// Directives written after the name they define.
bool takesname(Dir d) {
    // '=' is missing here because the lexer delivers it as punctuation; parseline tests for it
    // separately.
    return d == Dir::db || d == Dir::dw || d == Dir::dd || d == Dir::equ || d == Dir::proc || d == Dir::endp ||
           d == Dir::label;
}

// NEAR or FAR: a type for code.
bool codetype(std::string_view s) {
    // BYTE, WORD and DWORD are known types but carry Dist::none, so they fail this test.
    const TypeName* t = findtype(s);
    return t && t->dist != Dist::none;
}

}  // namespace

// ---------------------------------------------------------------- statements

// line := [name ':'] [name] [prefix] operation operands
void Assembler::parseline(const std::vector<Token>& tokens, Stmt& s) {
    LineParser p(tokens, nodes_);
    // A register before the colon is not taken as a label, so the line goes on to the operation
    // instead.
    if (p.peek().kind == Token::Kind::ident && p.ispunct(":", 1) &&
        encoding::findregister(p.peek().text) < 0) {
        if (isreserved(p.peek().text)) fail("reserved word '" + p.peek().text + "' used as a label");
        s.label = p.next().text;
        p.next();
        // For a bare label `op` stays empty while `dir` keeps its default Dir::instruction, so
        // `dir` alone does not tell the two apart.
        if (p.atend()) return;
    }
    if (p.peek().kind == Token::Kind::punct && p.peek().text != "=") fail("unexpected '" + p.peek().text + "'");
    if (p.peek().kind != Token::Kind::ident) fail("instruction or directive expected");
    const Token& second = p.peek(1);
    // The second token decides whether the first is a name: in x dw 5 it is DW, so x is the name;
    // in dw 5 it is a number, so DW itself is the operation.
    const bool hasname = (second.kind == Token::Kind::ident && takesname(finddirective(second.text))) ||
                         (second.kind == Token::Kind::punct && second.text == "=");
    if (hasname) {
        s.name = p.next().text;
        if (isreserved(s.name)) fail("reserved word '" + s.name + "' used as a name");
    }
    // For an assignment this takes the '=' token, whose text is an entry of the directives table
    // like any word.
    s.op = p.next().text;
    s.dir = finddirective(s.op);
    switch (s.dir) {
    case Dir::db: case Dir::dw: case Dir::dd: s.data = p.datalist(); break;
    case Dir::equ: case Dir::assign:
        if (s.name.empty()) fail(s.op + " needs a name");
        s.operands.push_back(p.expression());
        break;
    case Dir::proc:
        if (s.name.empty()) fail("proc needs a name");
        // The distance is optional. Without one `raw` stays empty, and any other word is left for
        // expectend to reject.
        if (p.peek().kind == Token::Kind::ident && codetype(p.peek().text)) s.raw = p.next().text;
        break;
    case Dir::endp:
        if (s.name.empty()) fail("endp needs a name");
        break;
    case Dir::label:
        if (s.name.empty()) fail("label needs a name");
        s.raw = p.ident("type");
        if (!findtype(s.raw)) fail("unknown type '" + s.raw + "'");
        break;
    case Dir::model: {
        const std::string model = p.ident("memory model");
        if (model != "SMALL") fail("memory model " + model + " is not supported (only small)");
        static const std::string_view mods[] = {"C", "PASCAL", "BASIC", "FORTRAN", "PROLOG",
                                                "CPP", "NOLANGUAGE", "OS_OS2", "OS_DOS"};
        // Modifiers are checked against the list but not stored, so they leave no trace in the
        // statement.
        while (p.ispunct(",")) {
            p.next();
            const std::string m = p.ident("model modifier");
            if (std::find(std::begin(mods), std::end(mods), m) == std::end(mods))
                fail("unknown model modifier '" + m + "'");
        }
        break;
    }
    case Dir::stack: case Dir::end:
        // The operand may be absent; an empty `operands` records that.
        if (!p.atend()) s.operands.push_back(p.expression());
        break;
    case Dir::extrn:
        do {
            const std::string name = p.ident("name");
            if (isreserved(name)) fail("reserved word '" + name + "' used as a name");
            p.expect(":");
            const std::string type = p.ident("type");
            // PROC: a near procedure, as NEAR.
            if (!findtype(type) && type != "PROC") fail("unknown external type '" + type + "'");
            s.names.emplace_back(name, type);
        } while (p.ispunct(",") && (p.next(), true));
        break;
    case Dir::publicdir:
        do s.names.emplace_back(p.ident("name"), std::string());
        while (p.ispunct(",") && (p.next(), true));
        break;
    // Returning here skips expectend, which would reject the argument's tokens as left over.
    case Dir::include: case Dir::includelib: return;  // the raw argument is taken by the reader
    case Dir::dosseg: case Dir::data: case Dir::code: case Dir::cpu8086: case Dir::cpu186: case Dir::even: break;
    case Dir::instruction:
        if (!encoding::isinstruction(s.op)) fail("unknown instruction or directive '" + s.op + "'");
        // Moves a prefix aside only when another instruction follows: rep movsb gives prefix REP
        // and operation MOVSB, while a REP standing alone remains the operation.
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
        break;
    }
    // Cases that break out of the switch end here, so surplus text such as a word after .data is
    // an error.
    p.expectend();
}

}  // namespace assembler::internal
