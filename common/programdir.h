// Where the running program lives, and the library folder beside it:
// ../lib/quarn from the programs' folder, in the build tree as installed,
// which holds os2.inc and the OS/2 libraries.
#pragma once
#include <string>

namespace common {

// The folder that holds the running program; empty when it cannot be found.
std::string programdir();

// programdir()/../lib/quarn; empty when the program's folder is unknown.
std::string libraryfolder();

}  // namespace common
