// The stages' base-name rule: the argument with everything from the first
// "." of its last path component removed, so "prog.pl0", "./prog" and
// "dir.v2/prog.x" give "prog", "./prog" and "dir.v2/prog".
#pragma once
#include <string>
#include <string_view>

namespace common {

std::string stagebase(std::string_view arg);

}  // namespace common
