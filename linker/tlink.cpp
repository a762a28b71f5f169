// The tlink program around the link: file names by the stages' base-name
// rule, the library search folders, and files replaced only on success.
#include <cstdio>
#include <filesystem>

#include "common/basename.h"
#include "common/failure.h"
#include "common/outfile.h"
#include "common/programdir.h"
#include "common/text.h"
#include "common/textfile.h"
#include "linker/linker.h"
#include "linker/omf.h"

namespace linker {
namespace {

std::optional<Bytes> readbytes(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto text = common::readfile(path);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

// An old file is never half overwritten, and a failed run leaves no torn one.
void replacefile(const std::string& path, const std::string& bytes, const std::string& objname) {
    if (!common::writefile(path, bytes))
        throw common::Failure(common::printable(objname + ": error: cannot write " + path) + "\n");
}

}  // namespace

LibraryFinder folderfinder(const std::string& objfolder, const std::vector<std::string>& libdirs) {
    return [objfolder, libdirs](const std::string& name) -> std::optional<Bytes> {
        if (!name.empty() && name[0] == '/') return readbytes(name);
        std::vector<std::string> folders{objfolder.empty() ? "." : objfolder};
        folders.insert(folders.end(), libdirs.begin(), libdirs.end());
        for (const std::string& dir : folders) {
            if (dir.empty()) continue;
            if (auto bytes = readbytes(dir + "/" + name)) return bytes;
        }
        return std::nullopt;
    };
}

void run(const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() < 2) throw common::Failure("Usage: tlink NAME\n");
    const std::string base = common::stagebase(args[1]);
    const std::string objname = base + ".obj", exename = base + ".exe", mapname = base + ".map";
    Output result;
    try {
        const auto object = readbytes(objname);
        if (!object) throw common::Failure(common::printable(objname + ": error: cannot open the object file") + "\n");
        const std::string folder = std::filesystem::path(objname).parent_path().string();
        std::vector<std::string> dirs;
        if (const std::string ours = common::libraryfolder(); !ours.empty()) dirs.push_back(ours);
        result = link(objname, *object, folderfinder(folder, dirs));
    } catch (const common::Failure&) {
        // A program from an earlier link must not pass for this one (the
        // driver runs NAME without looking at our status).
        std::remove(exename.c_str());
        std::remove(mapname.c_str());
        throw;
    }
    replacefile(exename, std::string(result.exe.begin(), result.exe.end()), objname);
    replacefile(mapname, result.map, objname);
    out << "tlink: " << common::printable(objname) << " -> " << common::printable(exename) << "\n";
}

}  // namespace linker
