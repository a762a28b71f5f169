// The driver quarn: runs scanner, parser and then the interpreter, or the
// translator, assembler and linker (and on request the built program), and
// removes the intermediate files.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "common/toolmain.h"

namespace driver {

// What quarn --help says.
extern const common::ProgramInfo program;

// One run: args[0] is the driver's name, args[1] the source's base name,
// the rest options. Stages are found in `stagedir`, then on PATH. The
// driver's own complaints go to `err`. Returns the exit status: a stage's
// failure gives 1, an interrupting SIGINT or SIGTERM 128 + the signal.
int quarn(const std::vector<std::string>& args, const std::string& stagedir, std::ostream& err);

}  // namespace driver
