// The link proper: the object's modules loaded with the library modules
// they need, laid out, fixed up and written as an MZ file with its map. A
// program that calls imports (OS/2 functions) is linked twice into one
// bound file: a DOS half with our DOS implementation of those functions,
// and after it the OS/2 half, a segmented NE executable whose relocation
// records name the imports.
#include <algorithm>

#include "linker/internal.h"

namespace linker {

namespace internal {

void Linker::load(const Bytes& object) {
    try {
        std::size_t pos = 0;
        addmodule(omf::readmodule(object, pos), objname_, false);
        while (!std::all_of(object.begin() + static_cast<std::ptrdiff_t>(pos), object.end(), [](std::uint8_t b) { return b == 0; }))
            addmodule(omf::readmodule(object, pos), objname_, false);
    } catch (const omf::ReadError& e) {
        fail(e.what);
    }
    resolve();
}

void Linker::build() {
    order();
    layout();
    if (half_ == Half::os2) nesegments();
    if (modules_[0].m.start) mainstart_ = startof(modules_[0]);
    else fail("no start address (the program has no \"end label\")");
    image_.assign(memsize_, 0);
    for (std::size_t i = 0; i < modules_.size(); ++i) place(static_cast<int>(i));
    for (std::size_t i = 0; i < modules_.size(); ++i) fixups(static_cast<int>(i));
    entry();
    stack();
    // Both the header and the map of the OS/2 half show it.
    if (half_ == Half::os2) neentry_ = neentry();
}

}  // namespace internal

Output link(const std::string& objname, const Bytes& object, const LibraryFinder& finder) {
    using namespace internal;
    Linker program(objname, finder, Half::plain);
    program.load(object);
    if (!program.importing()) {
        program.build();
        return {program.exe(), program.map()};
    }
    program.os2half();
    // Bound: the DOS half first, then the OS/2 half on a paragraph.
    Linker dos(objname, finder, Half::dos);
    dos.load(object);
    dos.build();
    program.build();
    Output out{dos.exe(), "DOS half\n\n" + dos.map()};
    out.exe.resize((out.exe.size() + mz::paragraph - 1) / mz::paragraph * mz::paragraph, 0);
    const auto at = static_cast<std::uint32_t>(out.exe.size());
    setword(out.exe, mz::e_lfanew, at & 0xFFFF);
    setword(out.exe, mz::e_lfanew + 2, at >> 16);
    const Bytes half = program.ne(at, modulename(objname));
    out.exe.insert(out.exe.end(), half.begin(), half.end());
    out.map += program.nemap(at);
    return out;
}

}  // namespace linker
