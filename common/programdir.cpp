/*
 * Resolves the kernel's link to the running executable into its folder, from which the second
 * function climbs one level to reach the library folder.
 */
#include "common/programdir.h"

#include <unistd.h>

namespace common {

std::string programdir() {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t got = readlink("/proc/self/exe", buf.data(), buf.size());
        if (got < 0) return {};
        // readlink cuts silently and adds no terminator, so only a count below the buffer's size
        // proves the path whole.
        if (static_cast<std::size_t>(got) < buf.size()) {
            buf.resize(static_cast<std::size_t>(got));
            break;
        }
        buf.resize(buf.size() * 2);  // the link may have been cut: read it again
    }
    const auto slash = buf.find_last_of('/');
    return slash == std::string::npos ? std::string() : buf.substr(0, slash == 0 ? 1 : slash);
}

std::string libraryfolder() {
    const std::string dir = programdir();
    if (dir.empty()) return {};
    const auto slash = dir.find_last_of('/');
    const std::string parent = slash == 0 || slash == std::string::npos ? "" : dir.substr(0, slash);
    return parent + "/lib/quarn";
}

}  // namespace common
