// dosrun: runs an MZ executable on this machine with our 8086 and DOS layer,
// or the OS/2 half of a bound program with our OS/2 1.x layer.
//   dosrun [--budget N] [--cpu=jit|--cpu=8086|--cpu=unicorn] [--dos] PROGRAM.exe [ARGS...]
// Ends with the program's exit status; a failure is one line and status 1.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/textfile.h"
#include "common/text.h"
#include "common/toolmain.h"
#include "dosrun/dosrun.h"

namespace {

constexpr const char* about =
    "Usage: dosrun [--budget N] [--cpu=jit|--cpu=8086|--cpu=unicorn] [--dos] PROGRAM.exe [ARGS...]\n"
    "Runs an MS-DOS program (an MZ executable) in an emulated 8086 with a small\n"
    "DOS, or the OS/2 1.x half of a bound program with DOSCALLS DosWrite,\n"
    "DosRead and DosExit, with this terminal's standard input and output;\n"
    "ends with the program's exit status.\n";
// The help text's first line, so the two never differ.
constexpr std::string_view usage = std::string_view(about).substr(0, std::string_view(about).find('\n') + 1);
constexpr const char* options =
    "  --budget N     stop after N instructions (a program that never ends)\n"
    "  --cpu=jit      our own 8086, translating the code as it runs (the default\n"
    "                 on x86-64 Linux)\n"
    "  --cpu=8086     our own 8086's interpreter alone\n"
    "  --cpu=unicorn  the Unicorn CPU instead, loaded when asked (libunicorn2)\n"
    "  --dos          run the DOS half of a bound program, as DOS would\n"
    "  --             the next argument is the program even if it starts with -\n";
constexpr const char* files =
    "  PROGRAM.exe    the program, read; ARGS become its command tail\n";

// A whole decimal number from 1 up, of at most 19 digits; anything else is refused.
bool parsecount(const std::string& text, std::uint64_t& out) {
    const auto v = text.size() <= 19 ? common::decimal(text) : std::nullopt;
    if (!v || *v == 0) return false;
    out = *v;
    return true;
}

int dosrunmain(const std::vector<std::string>& argv) {
    const std::size_t argc = argv.size();
    dosrun::Options options;
    std::size_t i = 1;
    for (; i < argc; ++i) {
        const std::string& a = argv[i];
        if (a == "--budget" || a.rfind("--budget=", 0) == 0) {
            std::string n = a == "--budget" ? (i + 1 < argc ? argv[++i] : "") : a.substr(9);
            if (!parsecount(n, options.budget))
                throw common::Failure("dosrun: --budget needs a whole number of instructions from 1 up\n");
        } else if (a == "--cpu=unicorn") {
            options.unicorn = true;
        } else if (a == "--cpu=8086") {
            options.unicorn = false;
            options.interpret = true;
        } else if (a == "--cpu=jit") {
            options.unicorn = false;
            options.interpret = false;
        } else if (a == "--dos") {
            options.doshalf = true;
        } else if (a == "--") {
            ++i;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            throw common::Failure("dosrun: unknown option " + common::printable(a) + "\n");
        } else {
            break;
        }
    }
    if (i >= argc) throw common::Failure(std::string(usage));
    const std::string program = argv[i];
    auto bytes = common::readfile(program);
    if (!bytes) throw common::Failure("dosrun: " + common::printable(program) + ": cannot read the file\n");
    std::vector<std::uint8_t> image(bytes->begin(), bytes->end());
    std::vector<std::string> args(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
    auto host = dosrun::makestdhost();
    return dosrun::run(program, image, args, options, *host).status;
}

}  // namespace

int main(int argc, char** argv) {
    return common::toolmain(argc, argv, {"dosrun", about, options, files, ""}, dosrunmain);
}
