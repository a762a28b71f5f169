// omflib, our librarian: packs object modules into one OMF library with
// the dictionary that tlink (and the linkers of that family) search.
#include <optional>

#include "common/failure.h"
#include "common/outfile.h"
#include "common/text.h"
#include "common/textfile.h"
#include "linker/linker.h"
#include "linker/omf.h"

namespace linker {
namespace {

// NAME=MODULE.ORDINAL (or NAME=MODULE.ENTRY) defines an import module:
// calls to NAME go to that entry of the dynamic-link module.
std::optional<omf::Import> importarg(const std::string& arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const auto dot = arg.find('.', eq);
    if (eq == 0 || dot == std::string::npos || dot == eq + 1 || dot + 1 == arg.size())
        throw common::Failure(common::printable("omflib: " + arg + ": an import is NAME=MODULE.ORDINAL") + "\n");
    omf::Import imp;
    imp.name = omf::upper(arg.substr(0, eq));
    imp.module = omf::upper(arg.substr(eq + 1, dot - eq - 1));
    const std::string what = arg.substr(dot + 1);
    imp.byordinal = what.find_first_not_of("0123456789") == std::string::npos;
    if (imp.byordinal) {
        // Past five digits it is out of range anyway; 0 stands for that, so
        // that stoul never sees a number it cannot hold.
        const unsigned long ordinal = what.size() > 5 ? 0 : std::stoul(what);
        if (ordinal == 0 || ordinal > 0xFFFF)
            throw common::Failure(common::printable("omflib: " + arg + ": an ordinal lies in 1 to 65535") + "\n");
        imp.ordinal = static_cast<std::uint16_t>(ordinal);
    } else {
        imp.entry = what;
    }
    return imp;
}

}  // namespace

void runlibrarian(const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() < 3) throw common::Failure("Usage: omflib LIBRARY MODULE.obj|NAME=MODULE.ORDINAL...\n");
    const std::string& libname = args[1];
    std::vector<Bytes> modules;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (const auto imp = importarg(args[i])) {
            try {
                modules.push_back(omf::importmodule(*imp));
            } catch (const omf::ReadError& e) {
                throw common::Failure(common::printable(libname + ": error: " + e.what) + "\n");
            }
            continue;
        }
        const auto text = common::readfile(args[i]);
        if (!text) throw common::Failure(common::printable(libname + ": error: cannot open " + args[i]) + "\n");
        modules.emplace_back(text->begin(), text->end());
    }
    Bytes lib;
    try {
        lib = omf::writelibrary(modules);
    } catch (const omf::ReadError& e) {
        throw common::Failure(common::printable(libname + ": error: " + e.what) + "\n");
    }
    if (!common::writefile(libname, std::string_view(reinterpret_cast<const char*>(lib.data()), lib.size())))
        throw common::Failure(common::printable(libname + ": error: cannot write the library") + "\n");
    out << "omflib: " << common::printable(libname) << " (" << modules.size() << " modules)\n";
}

}  // namespace linker
