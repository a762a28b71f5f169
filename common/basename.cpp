#include "common/basename.h"

namespace common {

std::string stagebase(std::string_view arg) {
    const auto slash = arg.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? arg : arg.substr(slash + 1);
    for (std::string_view ext : stageextensions) {
        // A name that is nothing but the extension (".pl0") is a name, not
        // an empty one with an extension.
        if (last.size() > ext.size() && last.substr(last.size() - ext.size()) == ext)
            return std::string(arg.substr(0, arg.size() - ext.size()));
    }
    return std::string(arg);
}

}  // namespace common
