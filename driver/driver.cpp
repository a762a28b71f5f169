// The driver. Every stage is started directly with its argument vector, so a
// base name with blanks or shell characters reaches it as one argument and
// runs nothing else. The chain stops at the first stage that fails: running
// on would only meet missing or stale files and report a failure as success.
#include "driver/driver.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <ostream>
#include <string_view>

#include "common/basename.h"

extern char** environ;

namespace driver {
namespace {

// Intermediate files, in the order they are deleted on each path.
// The interpreting path also has the code listing, from which the
// interpreter names the source line of a run-time error.
constexpr std::array<std::string_view, 5> interpfiles = {".tok", ".cod", ".pcl", ".stb", ".err"};
constexpr std::array<std::string_view, 6> transfiles = {".tok", ".cod", ".asm", ".obj", ".stb", ".err"};

constexpr int failed = 1;  // the driver's status when a stage could not do its work

bool isprogram(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

class Driver {
public:
    Driver(const std::string& dir, std::ostream& diag) : stagedir(dir), err(diag) {}

    int run(const std::vector<std::string>& args) {
        if (args.size() < 2) {
            err << "No source file specified.\n";
            return failed;
        }
        name = args[1];
        base = common::stagebase(name);
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "-e") optione = true;
            else if (args[i] == "-i") optioni = true;
            else if (args[i] == "-2") option2 = true;
            else if (args[i] == "-s") runoptions.push_back(args[i]);
            else if (args[i] == "-t") {
                // The trace file, when one follows, goes with it as quarnrun takes it.
                runoptions.push_back(args[i]);
                if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') runoptions.push_back(args[++i]);
            } else if (args[i] == "-n") {
                runoptions.push_back(args[i]);
                if (i + 1 < args.size()) runoptions.push_back(args[++i]);
            }
        }

        if (stage({"quarnlex", base}) != 0) return cleanup(failed);
        std::vector<std::string> syn{"quarnsyn", base};
        if (optioni) syn.push_back("-l");
        if (stage(syn) != 0) {
            parsefailed = true;  // NAME.err explains why: the user must still see it
            return cleanup(failed);
        }
        if (optioni) {
            std::vector<std::string> run{"quarnrun", base};
            run.insert(run.end(), runoptions.begin(), runoptions.end());
            return cleanup(stage(run));
        }

        std::vector<std::string> gen{"quarngen", base, "-c"};
        if (option2) gen.push_back("-2");
        if (stage(gen) != 0 || stage({"tasm", base}) != 0 || stage({"tlink", base}) != 0)
            return cleanup(failed);
        cleanup(0);
        if (!optione) return 0;
        const std::string exe = base + ".exe";
        if (find("dosrun").empty()) {
            err << "No DOS runner is installed: cannot run " << exe << "\n";
            return failed;
        }
        return stage({"dosrun", exe});
    }

private:
    std::string stagedir;  // where quarn lives: its own stages come first
    std::ostream& err;
    std::string name;      // the first argument as given
    std::string base;      // name cut as the stages cut it
    bool optione = false;  // run the built program
    bool optioni = false;  // interpret instead of translating
    bool option2 = false;  // translate for OS/2
    bool parsefailed = false;
    std::vector<std::string> runoptions;  // -t [FILE], -s, -n STEPS: the interpreter's, passed on

    // Deletes the intermediate files of the path taken; returns `status`.
    int cleanup(int status) {
        const std::span<const std::string_view> files =
            optioni ? std::span<const std::string_view>(interpfiles) : std::span<const std::string_view>(transfiles);
        for (std::string_view ext : files) {
            if (parsefailed && ext == ".err") continue;
            const std::string file = base + std::string(ext);
            std::remove(file.c_str());  // a file that is not there is no error
        }
        return status;
    }

    // The program's path: beside quarn first, then the first hit on PATH.
    std::string find(const std::string& program) const {
        if (!stagedir.empty() && isprogram(stagedir + "/" + program)) return stagedir + "/" + program;
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        while (!dirs.empty()) {
            const auto colon = dirs.find(':');
            const std::string_view dir = dirs.substr(0, colon);
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
            // An empty entry would mean the working folder: never search there
            // for a stage, it is where the user's files are.
            if (dir.empty()) continue;
            const std::string candidate = std::string(dir) + "/" + program;
            if (isprogram(candidate)) return candidate;
        }
        return {};
    }

    // Runs one program to its end; its exit status, or `failed` with one
    // line of explanation when it cannot be started or is killed.
    int stage(const std::vector<std::string>& argv) {
        const std::string path = find(argv[0]);
        if (path.empty()) {
            err << "Cannot find the program " << argv[0] << "\n";
            return failed;
        }
        std::vector<char*> cargv;
        for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        err.flush();
        pid_t pid = 0;
        if (const int e = posix_spawn(&pid, path.c_str(), nullptr, nullptr, cargv.data(), environ); e != 0) {
            err << "Cannot start " << path << ": " << std::strerror(e) << "\n";
            return failed;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                err << "Lost track of " << argv[0] << ": " << std::strerror(errno) << "\n";
                return failed;
            }
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        err << argv[0] << " was ended by signal " << WTERMSIG(status) << "\n";
        return failed;
    }
};

}  // namespace

std::string selfdir() {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t got = readlink("/proc/self/exe", buf.data(), buf.size());
        if (got < 0) return {};
        if (static_cast<std::size_t>(got) < buf.size()) {
            buf.resize(static_cast<std::size_t>(got));
            break;
        }
        buf.resize(buf.size() * 2);  // the link may have been cut: read it again
    }
    const auto slash = buf.find_last_of('/');
    return slash == std::string::npos ? std::string() : buf.substr(0, slash == 0 ? 1 : slash);
}

int quarn(const std::vector<std::string>& args, const std::string& stagedir, std::ostream& err) {
    return Driver(stagedir, err).run(args);
}

}  // namespace driver
