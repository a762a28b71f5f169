/*
 * Starts programs as child processes and collects what they write, how they end and whether they
 * ran out of time, beside small helpers for test files and scratch folders. Both runners take the
 * same path: pipes, fork, program exec in the child, then a poll loop in the parent that ends at
 * end of file on the streams it reads or at the deadline. Only after that loop is the child
 * reaped, so its pid stays valid for the kill at the deadline.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

std::string bindir() { return QUARN_BIN_DIR; }

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// A bare name is one of ours, from the build's program folder.
std::string programpath(const std::string& name) {
    // "quarnlex" becomes bindir() + "/quarnlex", while "./tool" stays as given and, being
    // relative, is resolved after the chdir into cwd.
    return name.find('/') == std::string::npos ? bindir() + "/" + name : name;
}

// In the child: into cwd, then the program in place of this process.
[[noreturn]] void startprogram(const std::string& prog, const std::vector<std::string>& argv,
                               const std::string& cwd) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Returns only on failure. The child then leaves with 127, a shell's status for a command it
    // cannot find, and through _exit, so stdio buffers copied from the parent are not flushed a
    // second time.
    execve(prog.c_str(), args.data(), environ);
    _exit(127);
}

// The milliseconds poll may wait; at the deadline the child is killed, the
// run marked as timed out, and -1 says to stop waiting.
int waitlimit(Deadline deadline, pid_t pid, RunResult& r) {
    // Measured afresh on each round, so steady output cannot extend the limit. Less than a whole
    // millisecond truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left > 0) return static_cast<int>(left);
    kill(pid, SIGKILL);
    r.timedout = true;
    // The caller must break on this value and not pass it on: to poll, a negative timeout means
    // waiting without limit.
    return -1;
}

// The status as a shell shows it: 128 plus the signal that ended it.
int exitstatus(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed at the deadline by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& input, int timeoutseconds,
              const std::vector<std::string>& extraenv) {
    RunResult r;
    // An empty argv throws here, before a pipe or process exists.
    const std::string prog = programpath(argv.at(0));

    int inpipe[2], outpipe[2], errpipe[2];
    if (pipe(inpipe) || pipe(outpipe) || pipe(errpipe)) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(inpipe[0], 0);
        dup2(outpipe[1], 1);
        dup2(errpipe[1], 2);
        // The child must drop its copy of the input pipe's write end, or it would never see end of
        // file on its own standard input.
        for (int fd : {inpipe[0], inpipe[1], outpipe[0], outpipe[1], errpipe[0], errpipe[1]})
            close(fd);
        // putenv keeps the pointer, not a copy; the strings live in extraenv until execve. Being
        // set after the fork, they leave the test's own environment alone.
        for (const auto& kv : extraenv) putenv(const_cast<char*>(kv.c_str()));
        startprogram(prog, argv, cwd);
    }
    // While the parent held these write ends, its reads would never reach end of file and the loop
    // would run to the deadline.
    close(inpipe[0]);
    close(outpipe[1]);
    close(errpipe[1]);
    // Writing to a child that has closed its input would otherwise kill the test; now write fails
    // and the loop stops feeding. The setting lasts for the whole process.
    signal(SIGPIPE, SIG_IGN);
    // A blocking write of input larger than the pipe's room could hang while the child itself
    // waits for its output to be read. Nonblocking, it takes a part and `written` remembers where
    // to go on.
    fcntl(inpipe[1], F_SETFL, O_NONBLOCK);

    std::size_t written = 0;
    // Closing at once gives the child end of file; -1 marks the pipe as closed for the loop and
    // the cleanup.
    if (input.empty()) { close(inpipe[1]); inpipe[1] = -1; }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutseconds);
    bool outopen = true, erropen = true;
    while (outopen || erropen) {
        pollfd fds[3];
        int n = 0;
        if (outopen) fds[n++] = {outpipe[0], POLLIN, 0};
        if (erropen) fds[n++] = {errpipe[0], POLLIN, 0};
        if (inpipe[1] >= 0) fds[n++] = {inpipe[1], POLLOUT, 0};
        const int limit = waitlimit(deadline, pid, r);
        if (limit < 0) break;
        if (poll(fds, n, limit) < 0) continue;
        for (int i = 0; i < n; ++i) {
            // A hangup is reported here even without POLLIN; the read then returns 0 and retires
            // that stream.
            if (!fds[i].revents) continue;
            if (fds[i].fd == inpipe[1]) {
                const ssize_t w = write(inpipe[1], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == input.size()) { close(inpipe[1]); inpipe[1] = -1; }
                continue;
            }
            char buf[65536];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == outpipe[0] ? r.out : r.err;
            if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
            else if (fds[i].fd == outpipe[0]) outopen = false;
            else erropen = false;
        }
    }
    // Still open when the outputs ended or time ran out before all input was taken.
    if (inpipe[1] >= 0) close(inpipe[1]);
    close(outpipe[0]);
    close(errpipe[0]);
    r.status = exitstatus(pid);
    return r;
}

RunResult runclosing(const std::vector<std::string>& argv, const std::string& cwd, int lines,
                     int timeoutseconds) {
    RunResult r;
    const std::string prog = programpath(argv.at(0));
    int outpipe[2], errpipe[2];
    if (pipe(outpipe) || pipe(errpipe)) throw std::runtime_error("pipe");
    // Closed before the fork, so even the program's first write finds no reader, whatever the
    // timing.
    if (lines == 0) {
        close(outpipe[0]);
        outpipe[0] = -1;
    }
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(outpipe[1], 1);
        dup2(errpipe[1], 2);
        for (int fd : {none, outpipe[0], outpipe[1], errpipe[0], errpipe[1]})
            if (fd > 2) close(fd);
        // As from a shell: SIGPIPE at its default, whatever the test has.
        signal(SIGPIPE, SIG_DFL);
        startprogram(prog, argv, cwd);
    }
    close(outpipe[1]);
    close(errpipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutseconds);
    int seen = 0;
    bool erropen = true;
    // Standard error is still drained after the output pipe is closed, so messages about the
    // broken pipe are kept.
    while (erropen || outpipe[0] >= 0) {
        pollfd fds[2];
        int n = 0;
        if (erropen) fds[n++] = {errpipe[0], POLLIN, 0};
        if (outpipe[0] >= 0) fds[n++] = {outpipe[0], POLLIN, 0};
        const int limit = waitlimit(deadline, pid, r);
        if (limit < 0) break;
        if (poll(fds, n, limit) < 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            // The reader takes one byte at a time, so it stops right after its last line.
            char buf[4096];
            const bool out = fds[i].fd == outpipe[0];
            const ssize_t got = read(fds[i].fd, buf, out ? 1 : sizeof buf);
            if (got <= 0) {
                if (out) {
                    close(outpipe[0]);
                    outpipe[0] = -1;
                } else {
                    erropen = false;
                }
                continue;
            }
            (out ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            // With lines = 2 and output "a\nb\nc\n", the fourth byte makes seen 2 and closes the
            // pipe, leaving out as "a\nb\n".
            if (out && buf[0] == '\n' && ++seen == lines) {
                close(outpipe[0]);
                outpipe[0] = -1;
            }
        }
    }
    if (outpipe[0] >= 0) close(outpipe[0]);
    close(errpipe[0]);
    r.status = exitstatus(pid);
    return r;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& contents) {
    const auto parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, and there is no folder to create.
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quarn-test-XXXXXX";
    // mkdtemp replaces the X's inside templ itself, so templ holds the real name only after this
    // call.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    path_ = templ;
}

TempDir::~TempDir() {
    // Errors land in ec rather than being thrown out of the destructor. Each folder gets its
    // permissions before the increment that descends into it.
    std::error_code ec;
    // A test may leave a read-only folder behind; make it removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
