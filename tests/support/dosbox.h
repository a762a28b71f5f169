// DOSBox as the independent DOS for end-to-end checks: headless, with its
// own configuration and home folder, many programs in one start (each start
// costs most of a second).
#pragma once
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// The full path of a program on PATH, or "" when there is none.
std::string onpath(const std::string& tool);

// Runs NAME.EXE for every NAME (upper-case 8.3 names) in `folder` under
// DOSBox, each with its standard output redirected to NAME.OUT there.
// DOSBox loses exit statuses, so only the .OUT files tell what ran.
RunResult dosboxbatch(const std::string& dosbox, const std::string& folder,
                      const std::vector<std::string>& names, int timeoutseconds);

// Runs the batch lines under DOSBox in `folder`, ending with exit.
RunResult dosboxlines(const std::string& dosbox, const std::string& folder,
                      const std::vector<std::string>& lines, int timeoutseconds);

// Source, for our tasm, of a DOS program that runs `child` (an 8.3 name in
// upper case) with its handle 2 sent to the new file `errfile` and ends with
// the child's exit status: COMMAND.COM cannot redirect standard error, so a
// batch learns a program's message this way, and its status from
// IF ERRORLEVEL.
std::string stderrlauncher(const std::string& child, const std::string& errfile);

}  // namespace testsupport
