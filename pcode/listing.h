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

}  // namespace pcode
