// The layout the examples use: declarations of a block indented one step
// more than its procedure heading, the statement part at the heading's
// column, one statement a line, the statements of "begin" ... "end" one
// step in, a simple statement after "then", "else" or "do" on the same line,
// a compound one beneath at the same column. Comments stay where they were
// relative to the tokens; one blank line is kept where the text had any.
#pragma once
#include <optional>
#include <string>

#include "langserver/document.h"

namespace langserver {

// The document laid out; nothing when it does not parse whole (the layout
// follows the parse) or holds tokens after its final ".".
std::optional<std::string> format(const Document& doc);

}  // namespace langserver
