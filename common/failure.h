// The one way a stage program fails: the exact text for standard error.
// Thrown from deep inside a run, caught once in each main, which writes the
// text unchanged and ends with status 1. Keeping it an exception (not exit())
// lets tests run a program in-process many times.
#pragma once
#include <string>
#include <utility>

namespace common {

struct Failure {
    std::string message;  // written to standard error byte for byte
    explicit Failure(std::string text) : message(std::move(text)) {}
};

// The reader of standard output or error went away before the end (a pipe
// closed early, as `head` closes it): no failure of ours and nothing to
// say. Thrown where a write meets EPIPE, so files are closed on the way
// out; the one main then ends the program as SIGPIPE would have.
struct ReaderGone {};

}  // namespace common
