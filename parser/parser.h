// The parser quarnsyn: reads the scanner's token file and listing, checks the
// program in one recursive-descent pass, and writes the error listing, the
// symbol table listing and, after a complete parse, the P-code file.
#pragma once
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace parser {

// What one parse of a token file and listing in memory produced: the three
// outputs as far as they were written, and the standard error line of the
// failure that ended the parse (empty after a complete parse, and only then
// is `code` the text of a code file).
struct Parsed {
    std::string errlist;  // the error listing
    std::string stlist;   // the symbol table listing
    std::string code;     // the code file
    std::string codelisting;  // the code beside the source, NAME.pcl
    std::string failure;  // "Error %d: %s\n" or a reader's message
    // The token the failure was found at, counted from 0 in the token file's
    // order without line marks; the number of tokens read when the token
    // file ended early; -1 after a complete parse.
    int errortoken = -1;
};

// What a name declares, as the symbol table and Declaration::kind keep it.
enum ObjKind : int { obj_const = 1, obj_var = 2, obj_proc = 3 };

// What a parse found in the source, for tools that show it beside the text.
// Tokens are counted as for Parsed::errortoken. After a failure it holds
// what was found up to the failure.
struct Declaration {
    std::string name;
    int kind = 0;     // an ObjKind
    int level = 0;    // level, address and size or value as the symbol
    int addr = 0;     // table listing shows them after the whole block
    int sizeval = 0;
    int token = 0;    // the token that names it
    int block = 0;    // the declaring block, an index into Analysis::blocks
};
struct Use {
    int token = 0;        // the identifier token
    int declaration = 0;  // what it names, an index into Analysis::declarations
};
enum class Construct : int {
    block, constpart, varpart, procedure,
    assignment, call, ifstatement, compound, whilestatement, read, write, writeln, emptystatement,
    condition, expression,
};
struct Node {
    Construct kind = Construct::block;
    int first = 0;    // its first token
    int last = -1;    // its last token (first - 1 when it is empty); -1 when the parse failed inside it
    int parent = -1;  // the enclosing construct, an index into Analysis::nodes
};
struct Block {
    int owner = -1;  // the procedure's declaration, -1 for the main block
    int level = 0;
    int node = 0;    // its node
};
struct Analysis {
    std::vector<Declaration> declarations;  // in the order of the source
    std::vector<Use> uses;                  // in the order of the source
    std::vector<Node> nodes;                // in the order they begin
    std::vector<Block> blocks;              // in the order they begin
};

// Parses `tokens` and `listing` as if they were NAME.tok and NAME.lst,
// touching no file; with `analysis`, also records the names and
// constructs there.
Parsed parsetext(std::string_view tokens, std::string_view listing, Analysis* analysis = nullptr);

// One run of the program: args[0] is its name as invoked, args[1] the base
// name; "-l" among the further arguments also writes the code beside the
// source, NAME.pcl. Writes the banner to `out`, the output files to disk,
// and deletes the listing after a complete run. Returns 0; a failure throws
// common::Failure with its standard error line, after every file opened was
// closed as written.
int quarnsyn(const std::vector<std::string>& args, std::ostream& out);

}  // namespace parser
