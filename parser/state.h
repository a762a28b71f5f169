// The parser's one state object, shared by the files of the parser library
// (frame, symbol table, code buffer, statements, declarations); each file
// defines the member functions of its concern. Not part of the public header.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/parser.h"
#include "pcode/pcode.h"
#include "scanner/tokenfile.h"

namespace parser::internal {

// Error numbers as the user sees them in "Error %d: %s".
enum ErrorCode : int {
#define ERR(number, name, text) err_##name = number,
#include "parser/errors.def"
#undef ERR
};

// ---------------------------------------------------------------- limits

// 200 slots: 0 is the search sentinel (and the main block's owner), 1 to 198
// hold entries, 199 is never used; a 199th live entry is refused.
inline constexpr int symtablesize = 200;
inline constexpr int symtablefull = symtablesize - 1;
// Instructions the code buffer holds: as many as the interpreter's loader
// takes (it refuses a file that fills its array), so every code file the
// parser writes is one that runs.
inline constexpr int codesize = pcode::interpcapacity - 1;
// The code file writes a level difference in two columns, so a block may be
// nested at most 99 deep.
inline constexpr int maxlevel = 99;
// Statements and parenthesised expressions nested deeper than this are
// refused: far beyond any real program, far below what the stack can take.
inline constexpr int maxnesting = 1000;
// Listing lines are copied in pieces of at most this many characters.
inline constexpr std::size_t linepiece = 97;
// An identifier token is kept to this many characters.
inline constexpr std::size_t identlength = 11;

struct SymbolEntry {
    std::string name;  // the identifier
    int kind = 0;      // an ObjKind
    int level = 0;     // level of the declaring block (variables, procedures)
    int addr = 0;      // variable: data address; procedure: index of its INT
    int sizeval = 0;   // constant: value; procedure: frame size
    bool known = false;  // procedure: addr is final (not part of the listing)
    int decl = -1;       // its declaration in the analysis, when one is kept
};

// A CAL emitted while its procedure's address was still unknown.
struct PendingCall {
    int slot;   // the procedure's symbol table entry
    int index;  // the CAL's code index
};

// A finished block as the code listing names it: its owner, level, entry
// and its own symbol table entries.
struct BlockNames {
    std::string owner;                 // the procedure's name, "main" for the main block
    int level;                         // level of the block's own variables
    int entry;                         // index of its INT
    std::vector<SymbolEntry> entries;  // the entries it declares, in order
};

// Which line an instruction is put on: the current token's, or that of the
// token before it, for code emitted once a construct has been read whole.
enum class At { token, last };

// The three counters of the block being declared.
struct Counters {
    int top;    // last live entry; advanced by each declaration
    int first;  // the block's first own slot
    int next;   // data address of the block's next variable
};

class Parser {
public:
    Parser(std::string_view tokentext, std::string_view listingtext, Analysis* found = nullptr);

    // Copies the listing header, parses the whole program; throws
    // common::Failure at the first error.
    void run();

    std::string errlist;  // the error listing as written so far
    std::string stlist;   // the symbol table listing as written so far
    std::string writecode() const;  // the code file's text
    std::string writelisting() const;  // the code beside the source (NAME.pcl)
    int errortoken = -1;  // where the failure was found (Parsed::errortoken)

private:
    // ---- frame, token input and error listing (frame.cpp)
    void getsym();
    void nextline();
    void match(int expected, int errnum);
    [[noreturn]] void error(int errnum);
    [[noreturn]] void toodeep();
    [[noreturn]] void report(const std::string& line);

    // ---- symbol table (symtable.cpp)
    void enter(int kind, const std::string& name, int level, int value, Counters& c);  // declares a name
    int position(const std::string& name, int top);  // entry of `name` at or below `top`, 0 when none
    // Fields of entry i, named as the design names them.
    int objkind(int i) const { return symtable[i].kind; }
    int objlevel(int i) const { return symtable[i].level; }
    int objaddr(int i) const { return symtable[i].addr; }
    int constsize(int i) const { return symtable[i].sizeval; }
    void placeprocedure(int i, int address, int size);  // a procedure's entry gets its code address and frame size (entersymt)
    void listsymbols(int owner, int top);               // the block's entries into the symbol table listing (printsymt)

    // ---- source lines of tokens and instructions (lines.cpp)
    std::string_view sourceline(int line) const;
    bool glued(std::string_view text) const;
    void tokenread(bool aftermark);

    // ---- code buffer (codebuf.cpp)
    void emit(pcode::OpCode op, int lev, int arg, At at = At::last, std::string_view name = {});
    void fixup(int index, int value);                  // sets the arg of the instruction at index
    int nextindex() const { return codeindex; }        // index the next instruction gets (cdindex)
    void emitcall(int slot);

    // ---- statements, conditions and expressions (statements.cpp)
    void statement();
    void assignstmnt();
    void callstmnt();
    void ifstmnt();
    void compoundstmnt();
    void whilestmnt();
    void readstmnt();
    void writestmnt();
    void writelnstmnt();
    void condition();
    void expression();
    void term();
    void factor();
    void checknumber();

    // ---- declarations, blocks and program (declarations.cpp)
    void program();
    void block(int owner, int level);
    void constpart(Counters& c);
    void constdecl(Counters& c);
    void varpart(Counters& c, int level);
    void vardecl(Counters& c, int level);
    void procpart(Counters& c, int level);

    // ---- what the parse found, for the analysis (analysis.cpp)
    void declared(int slot, int token);  // entry `slot` was declared by `token`
    void used(int slot);                 // the current token names entry `slot`
    void settled(int slot);              // entry `slot` got its final address and size
    int current() const { return tokens - 1; }  // index of the token in sym

    friend class Nesting;
    friend class Recording;

    // token state
    int sym = scanner::tk_null;  // code of the current token
    std::string id;              // last identifier read
    std::int32_t num = 0;        // last number read
    std::string str;             // last string read

    // the two inputs, read from the front
    scanner::tokenfile::TokenReader token;
    scanner::tokenfile::ListingReader listing;

    std::array<SymbolEntry, symtablesize> symtable;
    std::vector<pcode::Instruction> code;
    int codeindex = 0;
    std::vector<PendingCall> pending;

    // source lines: the line marks passed, the line of the current token and
    // of the one before it, and for each instruction its line and the name
    // it refers to (LOD, STO, CAL)
    int marks = 0;
    int tokenline = 1;
    int lastline = 1;
    std::vector<int> lines;
    std::vector<std::string> names;
    std::vector<BlockNames> blocks;  // in the order they were finished
    std::string_view source;              // the whole listing, for its source lines
    std::vector<std::size_t> linestarts;  // offsets of the listing's lines in `source`

    int txcurr = 0;   // last entry visible to the statement being compiled
    int levcurr = 0;  // level of the block whose statement is compiled
    int nesting = 0;  // open statements and parenthesised expressions
    int tokens = 0;   // tokens read, line marks not counted
    Analysis* analysis = nullptr;  // where names and constructs are recorded, if anywhere
    int opennode = -1;             // the innermost construct being recorded
    int openblock = -1;            // the block whose declarations are being read
};

// Records one construct of the analysis while it is being parsed; one left
// by an error stays open.
class Recording {
public:
    Recording(Parser& p, Construct kind);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    int node() const { return node_; }

private:
    Parser& p_;
    int node_ = -1;
    int exceptions_;
};

// Counts one level of statement or expression nesting while it is open.
class Nesting {
public:
    explicit Nesting(Parser& p);
    ~Nesting() { --p_.nesting; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    Parser& p_;
};

}  // namespace parser::internal
