// The random PL/0 program generator. Programs are built top down: first the
// tree of procedures, then each block's statements, with every expression
// carrying a bound on its magnitude so that no value ever leaves 16 bits.
#include "tests/pl0gen/pl0gen.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace pl0gen {
namespace {

// Variables hold values in -varbound..varbound; any expression stays within
// exprbound, well inside the 16-bit range.
constexpr int varbound = 1000;
// Conditions and write ask for this range. Assignments ask for varbound instead, and the input
// numbers keep to it too, so a variable's bound still holds when it is read back.
constexpr int exprbound = 30000;
// No digits: a digit in the output always belongs to a printed number, so
// the interpreter's number fields can be told from the text around them.
constexpr std::string_view strchars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ .,:;=+-*/()<>!?#%&";

// splitmix64: small, fast, and the same sequence everywhere (the standard
// distributions are not).
class Random {
public:
    // The product wraps modulo 2^64, which is defined for unsigned types. Seed 0 starts from state
    // 1.
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        // The state moves on by a fixed odd step, so it runs through all 2^64 values before
        // repeating. The shifts and multiplications below mix the copy z and leave the state
        // alone.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0..n-1. For n of 0 or less it returns 0 without drawing, so the sequence does not
    // advance.
    int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    // Both ends are included: range(1, 3) is 1 + below(3), so 1, 2 or 3. If hi is less than lo the
    // result is lo.
    int range(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool chance(int percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// How an expression text may be used without parentheses.
enum class Shape { factor, term, sum, signedsum };

// A piece of expression text with what is needed to build on it: the worst-case magnitude, from
// which the limits of its neighbours are worked out, and the shape, which decides whether it needs
// parentheses.
struct Expr {
    std::string text;
    int bound;  // |value| <= bound
    Shape shape;
};

// A node of the procedure tree. Procedures are referred to by their index in procs_, not by
// pointer, because the vector may move its elements as it grows.
struct Proc {
    std::string name;
    int parent;                 // -1: declared in the main block
    int nesting;                // 1 for a procedure of the main block
    std::vector<int> children;  // in declaration order
};

// One block being generated: what its statements may name.
struct Scope {
    int proc;  // -1: the main block
    std::vector<std::string> vars;
    std::vector<std::pair<std::string, int>> consts;
    std::vector<std::string> counters;  // loop counters, read-only outside their loop
    std::vector<int> callable;          // procedures visible in the body
};

// Generates one program from one seed. The tree of procedures comes first, then block() recurses
// through it, and each block draws its statements and expressions from the scopes on chain_.
// Termination is built into the text: loops count up to a constant, and procedure bodies are
// guarded by fuel and a depth counter, none of which an ordinary generated statement can assign.
class Generator {
public:
    explicit Generator(const Options& o) : opt_(o), rnd_(o.seed) {}

    Program run() {
        maketree();
        Program p;
        p.source = block(-1, 0) + ".\n";
        // reads_ is final only once the whole source exists, so the input is made last. Bodies run
        // at most fuel + 1 times in all, counting the main block, and loops nest at most two deep.
        // With fuel 50, maxloop 3 and 2 read statements that asks for 51 * 2 * 4 * 4 = 1632
        // numbers; 20000 is the cap.
        if (reads_ > 0) {
            const long want = std::min<long>(20000, static_cast<long>(opt_.fuel + 1) * reads_ *
                                                        (opt_.maxloop + 1) * (opt_.maxloop + 1));
            for (long i = 0; i < want; ++i) p.input += std::to_string(rnd_.range(-varbound, varbound)) + "\n";
        }
        return p;
    }

private:
    // Held by reference, so the caller's options must outlive the generator.
    const Options& opt_;
    Random rnd_;
    std::vector<Proc> procs_;
    // Outermost first, the current block at the back. The pointers refer to local variables of the
    // active block() calls, so each push needs its pop before that call returns.
    std::vector<Scope*> chain_;  // the scopes visible from the body being generated
    // One count serves all prefixes, so no constant, variable or counter hides another in an
    // enclosing block.
    int names_ = 0;
    // Counts the read statements in the text, not how often they run.
    int reads_ = 0;
    // The number of while loops around the statement being generated; statement() refuses a third.
    int loopdepth_ = 0;

    std::string fresh(const char* prefix) { return prefix + std::to_string(++names_); }

    // Parents are drawn from the main block and from procedures already made, so the tree has no
    // cycles and a parent's nesting is known. With maxnesting 2 and p2 inside p1, p3 may go into
    // the main block or p1, but not into p2.
    void maketree() {
        const int n = rnd_.range(opt_.maxprocs > 0 ? 1 : 0, std::max(0, opt_.maxprocs));
        for (int i = 0; i < n; ++i) {
            // The main block is a candidate each time, so the list cannot be empty.
            std::vector<int> parents{-1};
            for (int j = 0; j < i; ++j)
                if (procs_[j].nesting < opt_.maxnesting) parents.push_back(j);
            const int parent = parents[rnd_.below(static_cast<int>(parents.size()))];
            procs_.push_back({"p" + std::to_string(i + 1), parent,
                              parent < 0 ? 1 : procs_[parent].nesting + 1, {}});
            if (parent >= 0) procs_[parent].children.push_back(i);
        }
    }

    // The main block has no entry in procs_, so its children are found by scanning for parent -1.
    // Both ways give ascending indexes, which is the declaration order that block() relies on for
    // visibility.
    std::vector<int> childrenof(int proc) const {
        if (proc >= 0) return procs_[proc].children;
        std::vector<int> top;
        for (int i = 0; i < static_cast<int>(procs_.size()); ++i)
            if (procs_[i].parent < 0) top.push_back(i);
        return top;
    }

    // The recursion depth counter of a procedure: index 0, named p1, gets d1. It is meant for real
    // indexes, not for -1.
    static std::string depthvar(int proc) { return "d" + std::to_string(proc + 1); }

    // ---- declarations and blocks -------------------------------------------

    // block: [const ...] [var ...] {procedure ...} statement
    std::string block(int proc, int indent) {
        Scope scope;
        scope.proc = proc;
        // Constants start at 1, and divisor() depends on that to avoid dividing by zero.
        for (int i = rnd_.range(0, 2); i > 0; --i) scope.consts.emplace_back(fresh("k"), rnd_.range(1, 99));
        // The main block gets at least one variable, so inner blocks have something to assign too.
        for (int i = rnd_.range(proc < 0 ? 1 : 0, 3); i > 0; --i) scope.vars.push_back(fresh("v"));
        // Visible procedures: own children, and along the way up every
        // procedure declared up to and including the one leading here.
        scope.callable = childrenof(proc);
        // Take p1 holding p2 and p3, with p4 after p1. In p3 the walk adds p2 and p3, then p1, and
        // stops before p4, which is not declared yet at that point. A procedure finds itself here
        // as well, so direct recursion occurs.
        for (int p = proc; p >= 0; p = procs_[p].parent) {
            for (int sib : childrenof(procs_[p].parent)) {
                scope.callable.push_back(sib);
                if (sib == p) break;
            }
        }
        chain_.push_back(&scope);
        const std::string pad(indent, ' ');
        // The statements come last in the text but are generated first, because they add loop
        // counters to the scope. The var line below must declare these, and the nested procedures
        // may read them.
        std::string stmts = statements(rnd_.range(2, 5), indent + 4, 2);
        std::string nested;
        for (int child : childrenof(proc)) {
            nested += pad + "procedure " + procs_[child].name + ";\n";
            nested += block(child, indent + 2) + ";\n";
        }
        // The scope stays on the chain until the children are done, since they may use its names.
        chain_.pop_back();

        std::string text;
        if (!scope.consts.empty()) {
            text += pad + "const ";
            for (std::size_t i = 0; i < scope.consts.size(); ++i)
                text += (i ? ", " : "") + scope.consts[i].first + " = " + std::to_string(scope.consts[i].second);
            text += ";\n";
        }
        std::vector<std::string> declared = scope.vars;
        declared.insert(declared.end(), scope.counters.begin(), scope.counters.end());
        // Fuel and the depth counters live in the main block, so that all calls share them. In a
        // procedure's own frame each call would start with a new copy.
        if (proc < 0) {
            declared.push_back("fuel");
            for (std::size_t p = 0; p < procs_.size(); ++p) declared.push_back(depthvar(static_cast<int>(p)));
        }
        if (!declared.empty()) {
            text += pad + "var ";
            for (std::size_t i = 0; i < declared.size(); ++i) text += (i ? ", " : "") + declared[i];
            text += ";\n";
        }
        text += nested;

        // Everything a body reads is set first: the frame of a translated
        // program starts with whatever the stack held.
        const std::string in(indent + 4, ' ');
        std::string init;
        if (proc < 0) {
            init += in + "fuel := " + std::to_string(opt_.fuel) + ";\n";
            for (std::size_t p = 0; p < procs_.size(); ++p) init += in + depthvar(static_cast<int>(p)) + " := 0;\n";
        }
        for (const auto& v : scope.vars) init += in + v + " := " + std::to_string(rnd_.range(-50, 50)) + ";\n";
        // Counters are cleared here although each loop resets its own, because an expression or a
        // nested procedure may read one before its loop has run.
        for (const auto& c : scope.counters) init += in + c + " := 0;\n";
        if (proc < 0) return text + pad + "begin\n" + init + stmts + "\n" + pad + "end";
        const std::string d = depthvar(proc);
        // Two nested ifs stand in for an "and". Fuel falls on each entry and is never refilled,
        // which limits the calls that do work; the depth counter limits how many calls of one
        // procedure are active at once and is taken back at the end. With maxdepth 3, a call made
        // while d1 is 3 returns without doing anything.
        return text + pad + "begin\n" + pad + "  if fuel > 0 then if " + d + " < " + std::to_string(opt_.maxdepth) +
               " then\n" + pad + "  begin\n" + in + "fuel := fuel - 1;\n" + in + d + " := " + d + " + 1;\n" + init +
               stmts + ";\n" + in + d + " := " + d + " - 1\n" + pad + "  end\n" + pad + "end";
    }

    // ---- statements ----------------------------------------------------------

    std::string statements(int count, int indent, int depth) {
        std::string text;
        // Semicolons go between statements and not after the last, so callers that append more
        // text add their own.
        for (int i = 0; i < count; ++i) text += (i ? ";\n" : "") + std::string(indent, ' ') + statement(indent, depth);
        return text;
    }

    // Leaves out counters, fuel and the depth variables. Assignments and reads take their targets
    // from this list, so they cannot upset what makes the program end.
    std::vector<std::string> visiblevars() const {
        std::vector<std::string> all;
        for (const Scope* s : chain_) all.insert(all.end(), s->vars.begin(), s->vars.end());
        return all;
    }

    std::string statement(int indent, int depth) {
        const Scope& here = *chain_.back();
        const auto vars = visiblevars();
        // A case that has nothing to offer breaks out of the switch and draws again. This ends
        // because write() is possible in any scope. At depth 0 the draw covers cases 0 to 4 alone,
        // which contain no further statements.
        for (;;) {
            switch (rnd_.below(depth > 0 ? 9 : 5)) {
            case 0:
            case 1:
                if (vars.empty()) break;
                return vars[rnd_.below(static_cast<int>(vars.size()))] + " := " + expression(varbound, 3).text;
            case 2:
                return write();
            case 3:
                if (here.callable.empty()) break;
                return "call " + procs_[here.callable[rnd_.below(static_cast<int>(here.callable.size()))]].name;
            case 4:
                if (!opt_.withread || vars.empty()) return rnd_.chance(30) ? "writeln" : write();
                ++reads_;
                return "read(" + vars[rnd_.below(static_cast<int>(vars.size()))] + ")";
            case 5: {
                std::string s = "if " + condition() + " then\n" + std::string(indent + 2, ' ') + statement(indent + 2, depth - 1);
                if (rnd_.chance(50))
                    s += "\n" + std::string(indent, ' ') + "else\n" + std::string(indent + 2, ' ') +
                         statement(indent + 2, depth - 1);
                return s;
            }
            case 6: {
                // Two levels at most; the amount of input made in run() counts on this.
                if (loopdepth_ >= 2) break;
                // A counter of this block, assigned nowhere else, bounds the loop.
                const std::string c = fresh("i");
                // Entered before the body is generated, so that the body can use the counter in
                // its expressions.
                chain_.back()->counters.push_back(c);
                ++loopdepth_;
                const std::string body = statements(rnd_.range(1, 3), indent + 4, depth - 1);
                --loopdepth_;
                const std::string pad(indent, ' ');
                // With a limit of 3 the body sees the counter at 0, 1 and 2, and it is left at 3.
                // It therefore stays within maxloop, the bound that leaf() gives it.
                return "begin\n" + pad + "  " + c + " := 0;\n" + pad + "  while " + c + " < " +
                       std::to_string(rnd_.range(1, opt_.maxloop)) + " do\n" + pad + "  begin\n" + body + ";\n" + pad +
                       "    " + c + " := " + c + " + 1\n" + pad + "  end\n" + pad + "end";
            }
            case 7:
                return "begin\n" + statements(rnd_.range(1, 3), indent + 2, depth - 1) + "\n" + std::string(indent, ' ') + "end";
            default:
                if (here.callable.empty()) return "writeln";
                return "call " + procs_[here.callable[rnd_.below(static_cast<int>(here.callable.size()))]].name;
            }
        }
    }

    std::string write() {
        std::string s = "write(";
        for (int i = rnd_.range(1, 3); i > 0; --i) {
            if (rnd_.chance(40)) {
                s += "'";
                // At least one character, so no empty string is written. strchars has no
                // apostrophe, which would end the literal early.
                for (int n = rnd_.range(1, 20); n > 0; --n) s += strchars[rnd_.below(static_cast<int>(strchars.size()))];
                s += "'";
            } else {
                s += expression(exprbound, 3).text;
            }
            if (i > 1) s += ", ";
        }
        return s + ")";
    }

    // Both sides may be sums without parentheses, because a PL/0 relation takes a whole expression
    // on either side.
    std::string condition() {
        if (rnd_.chance(20)) return "odd " + expression(exprbound, 2).text;
        static constexpr const char* rel[] = {"=", "#", "<", "<=", ">", ">="};
        return expression(exprbound, 2).text + " " + rel[rnd_.below(6)] + " " + expression(exprbound, 2).text;
    }

    // ---- expressions -------------------------------------------------------

    static Expr asfactor(Expr e) {
        // Parentheses change the shape, not the value, so the bound carries over.
        if (e.shape != Shape::factor) e = {"(" + e.text + ")", e.bound, Shape::factor};
        return e;
    }
    static Expr asterm(Expr e) {
        // Sums and signed expressions get parentheses, factors and terms stay bare. This also
        // keeps a minus sign from landing right behind another operator.
        return e.shape == Shape::factor || e.shape == Shape::term ? e : asfactor(e);
    }

    // Offers the visible names whose bound fits the limit. Under a limit of 500 variables drop
    // out, as they may reach 1000, and constants, small counters and literals remain.
    Expr leaf(int limit) {
        std::vector<Expr> choices;
        for (const Scope* s : chain_) {
            for (const auto& [name, value] : s->consts)
                if (value <= limit) choices.push_back({name, value, Shape::factor});
            if (varbound <= limit)
                for (const auto& v : s->vars) choices.push_back({v, varbound, Shape::factor});
            if (opt_.maxloop <= limit)
                for (const auto& c : s->counters) choices.push_back({c, opt_.maxloop, Shape::factor});
        }
        if (choices.empty() || rnd_.chance(35)) {
            // Literals have no sign. The limits passed in do not exceed exprbound, so the 32767
            // branch amounts to the full limit; otherwise the literal is at most 120, or the limit
            // if that is smaller.
            const int v = rnd_.range(0, std::min(limit, rnd_.chance(20) ? 32767 : 120));
            return {std::to_string(v), v, Shape::factor};
        }
        return choices[rnd_.below(static_cast<int>(choices.size()))];
    }

    // Must not yield zero: constants are 1..99 and literals 1..12. Variables and counters are left
    // out because they can be zero at run time.
    Expr divisor() {
        std::vector<Expr> choices;
        for (const Scope* s : chain_)
            for (const auto& [name, value] : s->consts) choices.push_back({name, value, Shape::factor});
        if (choices.empty() || rnd_.chance(50)) {
            const int v = rnd_.range(1, 12);
            return {std::to_string(v), v, Shape::factor};
        }
        return choices[rnd_.below(static_cast<int>(choices.size()))];
    }

    // Any expression whose value is within -limit..limit.
    Expr expression(int limit, int depth) {
        // Depth 0 forces a leaf, which ends the recursion.
        if (depth <= 0 || rnd_.chance(30)) return leaf(limit);
        switch (rnd_.below(5)) {
        case 0:
        case 1: {
            // Each side gets half the limit, so the result fits for plus and minus alike: with
            // 1000, two sides of at most 500. The left side may keep a leading sign or be a sum
            // itself, while the right one has to be a term.
            Expr l = expression(limit / 2, depth - 1);
            const Expr r = asterm(expression(limit / 2, depth - 1));
            return {l.text + (rnd_.chance(50) ? " + " : " - ") + r.text, l.bound + r.bound, Shape::sum};
        }
        case 2: {
            // The left factor is drawn first because its bound sets the room for the right one:
            // limit 30000 and a left bound of 120 leave 250. The max guards against a left side
            // that is the literal 0.
            const Expr l = asterm(expression(std::min(limit, rnd_.range(1, 200)), depth - 1));
            // The right side must be a factor because * and / group from the left: 3 * (7 / 2) is
            // 9, but 3 * 7 / 2 is 10.
            const Expr r = asfactor(expression(limit / std::max(1, l.bound), depth - 1));
            return {l.text + " * " + r.text, l.bound * r.bound, Shape::term};
        }
        case 3: {
            const Expr l = asterm(expression(limit, depth - 1));
            const Expr r = divisor();
            // The divisor is at least 1, so the quotient is no larger than the dividend and its
            // bound can stay.
            return {l.text + " / " + r.text, l.bound, Shape::term};
        }
        default: {
            // A leading sign covers just the first term, so a sum needs parentheses: -(a + b) is
            // not -a + b.
            const Expr e = asterm(expression(limit, depth - 1));
            return {"-" + e.text, e.bound, Shape::signedsum};
        }
        }
    }
};

}  // namespace

// A new generator for each call, so nothing carries over from one program to the next.
Program generate(const Options& options) { return Generator(options).run(); }

}  // namespace pl0gen
