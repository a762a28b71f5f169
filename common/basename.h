// The stages' base-name rule: the argument minus a trailing extension of the
// toolchain's own (.pl0 .lst .tok .err .stb .cod .asm .obj .exe .map),
// otherwise the argument as given. So "prog", "prog.pl0" and "../x/prog.cod"
// all mean prog, while "lab1.v2.pl0" means lab1.v2 and "prog.bak" stays
// prog.bak: a dot inside a name never silently selects another program.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace common {

// The extensions the rule strips, the toolchain's own file kinds.
inline constexpr std::array<std::string_view, 10> stageextensions = {
    ".pl0", ".lst", ".tok", ".err", ".stb", ".cod", ".asm", ".obj", ".exe", ".map"};

std::string stagebase(std::string_view arg);

}  // namespace common
