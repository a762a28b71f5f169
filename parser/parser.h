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
};

// Parses `tokens` and `listing` as if they were NAME.tok and NAME.lst,
// touching no file.
Parsed parsetext(std::string_view tokens, std::string_view listing);

// One run of the program: args[0] is its name as invoked, args[1] the base
// name; "-l" among the further arguments also writes the code beside the
// source, NAME.pcl. Writes the banner to `out`, the output files to disk,
// and deletes the listing after a complete run. Returns 0; a failure throws
// common::Failure with its standard error line, after every file opened was
// closed as written.
int quarnsyn(const std::vector<std::string>& args, std::ostream& out);

}  // namespace parser
