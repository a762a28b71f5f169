#include "common/basename.h"

namespace common {

std::string stagebase(std::string_view arg) {
    const auto slash = arg.find_last_of('/');
    const auto start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = arg.find('.', start);
    return std::string(arg.substr(0, dot));
}

}  // namespace common
