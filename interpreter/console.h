// The debugger on a terminal: commands typed at a "(pl0) " prompt on the
// controlling terminal (the program keeps standard input and output), or
// read from a file as a script.
#pragma once
#include <string>
#include <string_view>

#include "interpreter/debugger.h"

namespace interpreter {

// Feeds `debugger` its commands until they end or one quits: from the
// file `script`, answers on standard error after each command echoed; or,
// with no script, from /dev/tty with the answers there. `notice` is said
// first. Throws common::Failure when the commands cannot be read.
void console(Debugger& debugger, const std::string& script, std::string_view notice);

}  // namespace interpreter
