// Whole-file reading for the stages: inputs are small text files, and one
// read into a string keeps every scanner free of per-character stream calls.
#pragma once
#include <optional>
#include <string>

namespace common {

// The file's bytes, or nothing when it cannot be opened or read as a regular
// file (a directory, for instance, is refused rather than read as empty).
std::optional<std::string> readfile(const std::string& path);

}  // namespace common
