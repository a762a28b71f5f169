// tasm: a two-pass-to-fixed-point assembler for the 8086 (and the cheap 186
// additions after `.186`) in the dialect our translator writes, producing
// OMF-86 object modules that tlink reads.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace assembler {

struct Options {
    // Folders searched for `include` after the including file's own folder.
    std::vector<std::string> includedirs;
};

struct Result {
    std::vector<std::uint8_t> object;  // the OMF module; empty when errors is not
    std::vector<std::string> errors;   // "FILE:LINE: error: message", in source order
};

// Assembles `text`, read from `path` (used for messages, the THEADR name and
// the include search). Never throws for bad input: every problem is an error.
Result assemble(const std::string& path, const std::string& text, const Options& options = {});

// The whole program: `tasm NAME[.asm]`. Writes the progress line to `out`,
// throws common::Failure with the text for standard error on failure.
void run(const std::vector<std::string>& args, std::ostream& out);

}  // namespace assembler
