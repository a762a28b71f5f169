// The code beside the source, NAME.pcl: the listing's header and source
// lines, each followed by the instructions compiled from it, indented, then
// the names each block declares. The parser writes it on request; the
// interpreter reads back from it the source line of each instruction, so a
// run-time error can name the line.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "pcode/pcode.h"

namespace pcode {

// Instruction lines begin with this; a source line never does, since the
// listing's line numbers are padded to three columns only.
inline constexpr std::string_view listingindent = "     ";

// One instruction line: the indent, the code file's line for it, and
// `note` (a name, a character) two blanks after it when there is one.
std::string listingline(int index, const Instruction& ins, std::string_view note);

// Where the listing's names of blocks begin; nothing after it is read back.
inline constexpr std::string_view listingblocks = "Block ";

// The source line of each instruction of `code`, read from a code listing's
// text; empty when the listing does not hold exactly these instructions (it
// belongs to another compilation, or is no code listing at all).
std::vector<int> listinglines(std::string_view text, const std::vector<Instruction>& code);

// A block as the listing names it after the code: its owner ("main" for
// the main block), the level of its own variables, the index of its INT,
// and the names it declares, in order.
struct ListedName {
    std::string name;
    int kind = 0;   // 1 constant, 2 variable, 3 procedure
    int level = 0;  // variable, procedure: the declaring block's level
    int value = 0;  // constant: its value; variable: its address; procedure: its entry
};
struct ListedBlock {
    std::string owner;
    int level = 0;
    int entry = 0;
    std::vector<ListedName> names;
};
std::vector<ListedBlock> listednames(std::string_view text);

// The source lines a listing shows, by their number (entry 0 unused; a
// line the listing does not show is empty).
std::vector<std::string> listedsource(std::string_view text);

}  // namespace pcode
