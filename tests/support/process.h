// Runs a real program of ours the way a user's shell would, for tests that
// compare streams, files and exit status byte for byte.
#pragma once
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    int status = -1;        // exit status, or 128 + signal when killed
    bool timedout = false;  // killed after the time limit
    std::string out;        // standard output
    std::string err;        // standard error
};

// argv[0] is looked up in the build's bin folder unless it holds a "/";
// the program sees it as given, as after a shell's PATH search.
// `input` is fed to standard input; `cwd` is the working folder.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& input = {}, int timeoutseconds = 60,
              const std::vector<std::string>& extraenv = {});

// As run, without input, but standard output is a pipe whose reader takes
// the first `lines` lines and then closes it, as `| head -N` does (with 0
// it is closed before the program starts); `out` holds what was taken.
RunResult runclosing(const std::vector<std::string>& argv, const std::string& cwd, int lines,
                     int timeoutseconds = 60);

std::string bindir();  // the build's bin folder

std::string slurp(const std::string& path);                       // "" when absent
void spit(const std::string& path, const std::string& contents);  // creates folders
bool exists(const std::string& path);

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport
