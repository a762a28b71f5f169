// tlink: links OMF-86 object modules, with the library modules they need,
// into an MS-DOS MZ executable, and writes a map of the result.
//
// Start-up modules: a library module whose MODEND carries a start address
// (our os2.lib) takes over the program entry, and the linker defines the
// public name MAINSTART at the main object's own start address, so that the
// start-up can prepare the machine and then jump there.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace linker {

using Bytes = std::vector<std::uint8_t>;

// The name the linker gives the main module's start for a start-up module.
inline constexpr const char* mainstart = "MAINSTART";

struct Output {
    Bytes exe;        // the MZ file
    std::string map;  // the map listing
};

// Finds a library by the name an object gives it; nothing when absent.
using LibraryFinder = std::function<std::optional<Bytes>(const std::string& name)>;

// Links `object` (the bytes of the file called `objname`, the prefix of
// every message). Throws common::Failure("OBJNAME: error: ...\n").
Output link(const std::string& objname, const Bytes& object, const LibraryFinder& finder);

// Libraries from disk: the folder of the object first, then `libdirs`.
LibraryFinder folderfinder(const std::string& objfolder, const std::vector<std::string>& libdirs);

// The program: `tlink NAME[.obj]` writes NAME.exe and NAME.map. Writes the
// progress line to `out`; throws common::Failure on failure.
void run(const std::vector<std::string>& args, std::ostream& out);

// The librarian: `omflib LIB.lib MODULE.obj...` writes one library.
void runlibrarian(const std::vector<std::string>& args, std::ostream& out);

}  // namespace linker
