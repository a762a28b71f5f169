// The interpreter's output as the translated DOS program prints it: every
// number "  %6d" becomes "%6d " (sign before the digits, one blank after)
// and every line end CR LF. Tests that compare the two paths share it.
#pragma once
#include <string>

namespace testsupport {

// False when the text has no DOS form: a number outside 16 bits (the DOS
// program wraps it), or a digit that stands outside a number field.
bool dosform(const std::string& in, std::string& out);

}  // namespace testsupport
