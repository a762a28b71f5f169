// The one main of every program: answers --help and --version, runs the
// program's body, and turns whatever escapes it into the program's one
// failure line and status 1, so nothing aborts with a trace instead.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// What a program says about itself; every text is whole lines, each with
// its line end.
struct ProgramInfo {
    std::string_view name;     // the program's own name, also in failure lines
    std::string_view about;    // the usage line and what the program does
    std::string_view options;  // its own options, "  -x  text" a line, or ""
    std::string_view files;    // the files it reads and writes, the same way
    std::string_view more;     // a closing line, or ""
};

// The closing line of the compiler's programs.
inline constexpr std::string_view languagepage = "The language: man 7 pl0.\n";

// --help: about, then the options with --help and --version added in the
// same columns, then the files and the closing line.
std::string helptext(const ProgramInfo& info);

// The program's work on its whole argument vector (args[0] its name as
// invoked); returns the exit status.
using ProgramBody = std::function<int(const std::vector<std::string>& args)>;

// Only "--help" or "--version" as the sole argument is answered here; every
// other command line goes to `body` unchanged. SIGPIPE is ignored while the
// program runs, so a reader that has gone shows as EPIPE; a ReaderGone
// thrown for it ends the program quietly, killed by SIGPIPE as a program
// that never looked would be (status 141 to a shell).
int toolmain(int argc, char** argv, const ProgramInfo& info, const ProgramBody& body);

// Ends the program at once as SIGPIPE does by default.
[[noreturn]] void endforgonereader();

// "NAME (quarn) VERSION\n": one version for the whole toolchain.
std::string versionline(std::string_view name);

}  // namespace common
