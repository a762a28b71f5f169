// Output files written whole under a temporary name beside the target and
// renamed over it at the end: a reader never meets a half-written file, an
// old file is never half overwritten, and a run that fails midway leaves no
// torn one behind. A symbolic link is followed (the link stays), and what
// cannot be replaced, a device or a pipe, is written in place.
#pragma once
#include <string>
#include <string_view>

namespace common {

class OutputFile {
public:
    // Creates the temporary file now, so that a target that cannot be
    // written (a folder, no permission) shows before any work is done.
    explicit OutputFile(std::string path);
    ~OutputFile();  // a temporary file not committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool opened() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Writes `bytes` on, for output too large to hold; false once a write
    // failed, and commit then fails too.
    bool write(std::string_view bytes);
    // Writes `bytes` and renames the file over the target; false when any
    // of it failed, and the target is then as it was before.
    bool commit(std::string_view bytes = {});

private:
    void discard();
    void direct();
    std::string path_;    // as given, for messages
    std::string target_;  // the file replaced: path_ with its links followed
    std::string temp_;    // the file written, renamed to target_; empty when writing in place
    int fd_ = -1;
    bool failed_ = false;  // a write failed
};

// One whole file in one call, the same way; false when it failed.
bool writefile(const std::string& path, std::string_view bytes);

}  // namespace common
