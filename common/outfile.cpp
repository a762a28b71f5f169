#include "common/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace common {
namespace {

// The mode a plain fopen would give a new file.
mode_t newfilemode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)), target_(path_) {
    // Through a symbolic link to the file it names, so the link stays.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path_.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        } else {
            direct();  // a dangling link: create what it names, as fopen would
            return;
        }
    }
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || access(target_.c_str(), W_OK) != 0) return;  // as fopen "w" refuses
        if (!S_ISREG(st.st_mode)) {
            direct();  // a device or a pipe cannot be replaced, only written
            return;
        }
    }
    std::string pattern = target_ + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkstemp(name.data());
    if (fd_ < 0) return;
    temp_ = name.data();
    if (fchmod(fd_, newfilemode()) != 0) discard();
}

void OutputFile::direct() {
    fd_ = open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) std::remove(temp_.c_str());
    temp_.clear();
}

bool OutputFile::write(std::string_view bytes) {
    if (fd_ < 0) failed_ = true;
    while (!failed_ && !bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed_ = true;
        else bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return !failed_;
}

bool OutputFile::commit(std::string_view bytes) {
    if (fd_ < 0) return false;
    bool ok = write(bytes);
    if (close(fd_) != 0) ok = false;
    fd_ = -1;
    if (temp_.empty()) return ok;  // written in place
    if (ok && std::rename(temp_.c_str(), target_.c_str()) == 0) {
        temp_.clear();
        return true;
    }
    discard();
    return false;
}

bool writefile(const std::string& path, std::string_view bytes) {
    OutputFile file(path);
    return file.commit(bytes);
}

}  // namespace common
