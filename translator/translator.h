// quarngen: turns a P-code file into a complete assembler source for the
// 16-bit small model, for MS-DOS or OS/2 1.x, with its frame and runtime.
#pragma once
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace translator {

// Translates the text of a code file, appending every output line to
// `asmcode`. Throws common::Failure with the exact message; what was written
// up to the failure stays in `asmcode`.
void generate(std::string_view codetext, bool comment, bool os2, std::string& asmcode);

// The whole program run on its arguments (args[0] is the invocation name):
// banner on `out`, NAME.cod read, NAME.asm written. Returns 0; throws
// common::Failure after leaving NAME.asm as far as it was written.
int run(const std::vector<std::string>& args, std::ostream& out);

}  // namespace translator
