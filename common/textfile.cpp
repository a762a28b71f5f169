/*
 * Reads a whole file into memory in blocks, and any failure along the way yields nothing instead
 * of partial data.
 */
#include "common/textfile.h"

#include <cstdio>
#include <sys/stat.h>

namespace common {

std::optional<std::string> readfile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, got);
    // fread returns 0 at the end and on an error alike.
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return std::nullopt;
    return data;
}

}  // namespace common
