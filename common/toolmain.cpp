#include "common/toolmain.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "common/failure.h"

#ifndef QUARN_VERSION
#error "QUARN_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace common {
namespace {

// Output the program wrote through either library reaches its stream
// before the failure line, so the two never interleave.
void flushoutput() {
    std::cout.flush();
    std::fflush(stdout);
}

// One line whatever the text holds: an exception's text may span lines.
std::string oneline(std::string_view name, std::string_view text) {
    std::string line(name);
    line += ": ";
    for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
    line += '\n';
    return line;
}

// --help and --version: a text that cannot be written is a failure too.
int answer(std::string_view name, const std::string& text) {
    std::cout << text;
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0) return 0;
    if (errno == EPIPE) endforgonereader();  // `--help | head -1`: nothing wrong
    std::cerr << oneline(name, "cannot write to standard output");
    return 1;
}

}  // namespace

std::string helptext(const ProgramInfo& info) {
    // The column where the options' texts begin: their first line's, or
    // the usual one.
    std::size_t column = 13;
    if (const auto gap = info.options.find("  ", 2); gap < info.options.find('\n'))
        column = info.options.find_first_not_of(' ', gap);
    auto option = [&](std::string_view name, std::string_view text) {
        std::string line = "  " + std::string(name);
        line.append(line.size() < column ? column - line.size() : 1, ' ');
        return line + std::string(text) + "\n";
    };
    std::string help(info.about);
    help += "\nOptions:\n";
    help += info.options;
    help += option("--help", "show this text");
    help += option("--version", "show the version");
    help += "\nFiles:\n";
    help += info.files;
    if (!info.more.empty()) help += "\n" + std::string(info.more);
    return help;
}

std::string versionline(std::string_view name) {
    return std::string(name) + " (quarn) " + QUARN_VERSION + "\n";
}

void endforgonereader() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);  // not reached: the signal ends the program
}

int toolmain(int argc, char** argv, const ProgramInfo& info, const ProgramBody& body) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 2 && args[1] == "--help") return answer(info.name, helptext(info));
    if (args.size() == 2 && args[1] == "--version") return answer(info.name, versionline(info.name));
    int status = 1;
    std::string failure;  // the text for standard error when the body failed
    try {
        status = body(args);
    } catch (const ReaderGone&) {
        endforgonereader();
    } catch (const Failure& f) {
        failure = f.message;
    } catch (const std::bad_alloc&) {
        failure = oneline(info.name, "out of memory");
    } catch (const std::exception& e) {
        failure = oneline(info.name, e.what());
    } catch (...) {
        failure = oneline(info.name, "unexpected failure");
    }
    flushoutput();
    std::cerr << failure;
    std::cerr.flush();
    return status;
}

}  // namespace common
