// omflib, our librarian: packs object modules into one OMF library with
// the dictionary that tlink (and the linkers of that family) search.
#include <cstdio>
#include <fstream>

#include "common/failure.h"
#include "common/textfile.h"
#include "linker/linker.h"
#include "linker/omf.h"

namespace linker {

void runlibrarian(const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() < 3) throw common::Failure("Usage: omflib LIBRARY MODULE...\n");
    const std::string& libname = args[1];
    std::vector<Bytes> modules;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const auto text = common::readfile(args[i]);
        if (!text) throw common::Failure(omf::printable(libname + ": error: cannot open " + args[i]) + "\n");
        modules.emplace_back(text->begin(), text->end());
    }
    Bytes lib;
    try {
        lib = omf::writelibrary(modules);
    } catch (const omf::ReadError& e) {
        throw common::Failure(omf::printable(libname + ": error: " + e.what) + "\n");
    }
    const std::string temp = libname + ".tmp";
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(lib.data()), static_cast<std::streamsize>(lib.size()));
    f.close();
    if (!f || std::rename(temp.c_str(), libname.c_str()) != 0) {
        std::remove(temp.c_str());
        throw common::Failure(libname + ": error: cannot write the library\n");
    }
    out << "omflib: " << libname << " (" << modules.size() << " modules)\n";
}

}  // namespace linker
