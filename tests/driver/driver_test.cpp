// The driver as a user types it, in a fresh folder. A copy of quarn sits in
// a private bin folder beside stand-in stages (one shell script under every
// stage's name) that log how they were called and leave the files the real
// stages leave, so every path, option and failure can be checked exactly:
// which programs ran with which arguments, what was left on disk, the status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

extern char** environ;

#include "tests/support/process.h"

namespace fs = std::filesystem;
using testsupport::slurp;
using testsupport::spit;

namespace {

// One script for every stage: logs "stage [arg] [arg]..." to ./calls, shows
// a banner line when ./fail.banners exists, writes the stage's outputs, fails
// when ./fail.STAGE holds a status ("kill": dies by a signal, "pipe" by
// SIGPIPE as when its reader has gone; "hang": runs
// until stopped, after leaving ./fail.started), and only on success does
// what a complete run does.
constexpr const char* stagescript = R"(#!/bin/sh
me=${0##*/}
{ printf '%s' "$me"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> calls
[ -f fail.banners ] && echo "banner of $me"
case $me in
quarnlex) [ -f "$1.pl0" ] || { echo "Cannot open source file $1.pl0" >&2; exit 1; }
          : > "$1.lst"; : > "$1.tok";;
quarnsyn) : > "$1.err"; : > "$1.stb";;
esac
if [ -f "fail.$me" ]; then
  read s < "fail.$me"
  [ "$s" = kill ] && kill -9 $$
  [ "$s" = pipe ] && kill -PIPE $$
  [ "$s" = hang ] && { : > fail.started; exec sleep 60; }
  exit "$s"
fi
case $me in
quarnsyn) : > "$1.cod"; rm -f "$1.lst";;
quarnrun) echo "running $1";;
quarngen) : > "$1.asm";;
tasm) : > "$1.obj";;
tlink) : > "$1.exe"; : > "$1.map";;
dosrun) echo "dos $1";;
esac
)";

const std::vector<std::string> allstages = {"quarnlex", "quarnsyn", "quarnrun", "quarngen",
                                            "tasm",     "tlink",    "dosrun"};

class Driver : public testing::Test {
protected:
    testsupport::TempDir root;
    std::string bin = root.file("bin");    // quarn and the stages beside it
    std::string work = root.file("work");  // the user's folder

    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(work);
        fs::copy_file(testsupport::bindir() + "/quarn", bin + "/quarn");
        for (const auto& s : allstages) addstage(bin, s);
        spit(work + "/prog.pl0", "program text\n");
    }

    static void addstage(const std::string& dir, const std::string& name) {
        spit(dir + "/" + name, stagescript);
        fs::permissions(dir + "/" + name, fs::perms::owner_all);
    }

    testsupport::RunResult quarn(std::vector<std::string> args, const std::string& path = "/usr/bin:/bin") {
        args.insert(args.begin(), bin + "/quarn");
        return testsupport::run(args, work, {}, 60, {"PATH=" + path});
    }

    std::string calls() { return slurp(work + "/calls"); }

    // Files left in the user's folder, besides the stand-ins' own log and switches.
    std::set<std::string> left(const std::string& dir = "") {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(work + "/" + dir)) {
            const std::string n = e.path().filename().string();
            if (n != "calls" && n.rfind("fail.", 0) != 0) names.insert(n);
        }
        return names;
    }
};

constexpr const char* lexsyn = "quarnlex [prog]\nquarnsyn [prog]\n";
// With -i the parser also writes the code listing, for run-time error lines.
constexpr const char* lexsyni = "quarnlex [prog]\nquarnsyn [prog] [-l]\n";

struct PathCase {
    std::vector<std::string> args;
    std::string calls;  // what ran, in order
    std::string out;
    std::set<std::string> left;
    std::string err = {};  // the warnings for what was not understood
};

TEST_F(Driver, OptionsChooseThePath) {
    const std::string translate = std::string(lexsyn) + "quarngen [prog] [-c]\ntasm [prog]\ntlink [prog]\n";
    const std::string translate2 = std::string(lexsyn) + "quarngen [prog] [-c] [-2]\ntasm [prog]\ntlink [prog]\n";
    const std::set<std::string> interpreted = {"prog.pl0"}, built = {"prog.pl0", "prog.exe", "prog.map"};
    const std::vector<PathCase> cases = {
        {{"prog", "-i"}, std::string(lexsyni) + "quarnrun [prog]\n", "running prog\n", interpreted},
        {{"prog", "-i", "-e"}, std::string(lexsyni) + "quarnrun [prog]\n", "running prog\n", interpreted},
        {{"prog", "-2", "-i"}, std::string(lexsyni) + "quarnrun [prog]\n", "running prog\n", interpreted},
        {{"prog"}, translate, "", built},
        // What is not understood is named, and the run goes on as without it.
        {{"prog", "-x", "-2"}, translate2, "", built, "Unknown option -x ignored\n"},
        {{"prog", "-I"}, translate, "", built, "Unknown option -I ignored\n"},
        {{"prog", "--interpret"}, translate, "", built, "Unknown option --interpret ignored\n"},
        {{"prog", "-e"}, translate + "dosrun [prog.exe]\n", "dos prog.exe\n", built},
        {{"prog", "-e", "-2", "-e", "-2", "ignored"}, translate2 + "dosrun [prog.exe]\n", "dos prog.exe\n", built,
         "Argument ignored ignored: one source at a time\n"},
        {{"prog", "-ie"}, translate, "", built, "Unknown option -ie ignored\n"},
        {{"prog", "-E", " -e", "-e "}, translate, "", built,
         "Unknown option -E ignored\nArgument  -e ignored: one source at a time\nUnknown option -e  ignored\n"},
        {{"prog", "-\x1b[2J"}, translate, "", built, "Unknown option -\\x1b[2J ignored\n"},
        {{"prog.pl0", "-i"}, std::string(lexsyni) + "quarnrun [prog]\n", "running prog\n", interpreted},
        // The interpreter's own options go on to it, in order, with their values.
        {{"prog", "-i", "-t", "-s", "-n", "100"}, std::string(lexsyni) + "quarnrun [prog] [-t] [-s] [-n] [100]\n",
         "running prog\n", interpreted},
        {{"prog", "-t", "trace.txt", "-i", "-x", "-n"}, std::string(lexsyni) + "quarnrun [prog] [-t] [trace.txt] [-n]\n",
         "running prog\n", interpreted, "Unknown option -x ignored\n"},
        {{"prog", "-i", "--exact", "-s"}, std::string(lexsyni) + "quarnrun [prog] [--exact] [-s]\n", "running prog\n",
         interpreted},
        {{"prog", "-n", "-i", "-i"}, std::string(lexsyni) + "quarnrun [prog] [-n] [-i]\n", "running prog\n",
         interpreted},
        {{"prog", "-t", "-s", "-n", "5"}, translate, "", built},
        {{"prog.cod", "-e"}, translate + "dosrun [prog.exe]\n", "dos prog.exe\n", built},
        // Options before the name are understood as well.
        {{"-i", "prog"}, std::string(lexsyni) + "quarnrun [prog]\n", "running prog\n", interpreted},
        {{"-e", "-2", "prog"}, translate2 + "dosrun [prog.exe]\n", "dos prog.exe\n", built},
        {{"-n", "5", "-i", "prog", "-s"}, std::string(lexsyni) + "quarnrun [prog] [-n] [5] [-s]\n", "running prog\n",
         interpreted},
        // There -t takes a file only when a name still follows.
        {{"-t", "trace.txt", "-i", "prog"}, std::string(lexsyni) + "quarnrun [prog] [-t] [trace.txt]\n",
         "running prog\n", interpreted},
        {{"-i", "-t", "prog", "-n", "5"}, std::string(lexsyni) + "quarnrun [prog] [-t] [-n] [5]\n", "running prog\n",
         interpreted},
        {{"-t", "prog", "-i"}, std::string(lexsyni) + "quarnrun [prog] [-t]\n", "running prog\n", interpreted},
        // So does -x, whose file is no name either.
        {{"-x", "cmds", "-i", "-d", "prog"}, std::string(lexsyni) + "quarnrun [prog] [-x] [cmds] [-d]\n",
         "running prog\n", interpreted},
        {{"-i", "-x", "prog"}, std::string(lexsyni) + "quarnrun [prog]\n", "running prog\n", interpreted,
         "Unknown option -x ignored\n"},
        {{"-i", "-t", "prog", "-d", "-x", "cmds"}, std::string(lexsyni) + "quarnrun [prog] [-t] [-d] [-x] [cmds]\n",
         "running prog\n", interpreted},
        {{"-I", "prog", "other"}, translate, "", built,
         "Unknown option -I ignored\nArgument other ignored: one source at a time\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        fs::remove(work + "/calls");
        fs::remove(work + "/prog.exe");
        fs::remove(work + "/prog.map");
        const auto r = quarn(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(left(), c.left);
    }
}

TEST_F(Driver, NoArgument) {
    const std::string usage = "Usage: quarn NAME [-i] [-e] [-2] [-q] [-k] [-t [FILE]] [-s] [-n STEPS] [--exact] [-d [-x FILE]]\n";
    auto r = quarn({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No source file specified.\n" + usage);
    // Options alone name no source; -n takes what follows as its steps.
    r = quarn({"-i", "-e", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unknown option -x ignored\nNo source file specified.\n" + usage);
    r = quarn({"-i", "-n", "prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No source file specified.\n" + usage);
    EXPECT_EQ(calls(), "");
}

TEST_F(Driver, BaseNameIsOneArgumentAndRunsNothingElse) {
    const std::string name = "my prog; touch pwned $(touch pwned2) `touch pwned3` 'q\" * ?";
    spit(work + "/" + name + ".pl0", "text\n");
    const auto r = quarn({name, "-e"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string a = "[" + name + "]";
    EXPECT_EQ(calls(), "quarnlex " + a + "\nquarnsyn " + a + "\nquarngen " + a + " [-c]\ntasm " + a +
                           "\ntlink " + a + "\ndosrun [" + name + ".exe]\n");
    EXPECT_EQ(left(), (std::set<std::string>{"prog.pl0", name + ".pl0", name + ".exe", name + ".map"}));
}

TEST_F(Driver, ASourceWhoseNameBeginsWithAHyphenIsNamedAsAPath) {
    spit(work + "/-i.pl0", "text\n");
    const auto r = quarn({"./-i", "-i"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), "quarnlex [./-i]\nquarnsyn [./-i] [-l]\nquarnrun [./-i]\n");
}

TEST_F(Driver, PathWithADirectory) {
    fs::create_directories(work + "/sub.d");
    spit(work + "/sub.d/prog.pl0", "text\n");
    const auto r = quarn({"sub.d/prog.pl0", "-i"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), "quarnlex [sub.d/prog]\nquarnsyn [sub.d/prog] [-l]\nquarnrun [sub.d/prog]\n");
    EXPECT_EQ(left("sub.d"), std::set<std::string>{"prog.pl0"});
}

struct FailCase {
    std::string stage;               // the stage that fails
    std::string status;              // its exit status, or "kill"
    std::vector<std::string> args;
    std::string calls;               // what ran, in order, up to the failure
    int want;                        // the driver's status
    std::string err;                 // the driver's own message
    std::set<std::string> left;
};

TEST_F(Driver, StopsAtTheFirstFailingStage) {
    const std::string gen = std::string(lexsyn) + "quarngen [prog] [-c]\n";
    const std::vector<FailCase> cases = {
        // The scan's listing shows where it stopped; the stale code file must go.
        {"quarnlex", "1", {"prog", "-i"}, "quarnlex [prog]\n", 1, "", {"prog.pl0", "prog.lst"}},
        {"quarnlex", "1", {"prog"}, "quarnlex [prog]\n", 1, "", {"prog.pl0", "prog.lst"}},
        // A failed parse keeps its error listing and the listing it was made from.
        {"quarnsyn", "1", {"prog", "-i"}, lexsyni, 1, "", {"prog.pl0", "prog.lst", "prog.err"}},
        {"quarnsyn", "1", {"prog", "-e"}, lexsyn, 1, "", {"prog.pl0", "prog.lst", "prog.err"}},
        {"quarnrun", "1", {"prog", "-i"}, std::string(lexsyni) + "quarnrun [prog]\n", 1, "", {"prog.pl0"}},
        {"quarnrun", "kill", {"prog", "-i"}, std::string(lexsyni) + "quarnrun [prog]\n", 1,
         "quarnrun was ended by signal 9\n", {"prog.pl0"}},
        {"quarngen", "1", {"prog", "-e"}, gen, 1, "", {"prog.pl0"}},
        {"tasm", "1", {"prog", "-e"}, gen + "tasm [prog]\n", 1, "", {"prog.pl0"}},
        {"tlink", "1", {"prog", "-e"}, gen + "tasm [prog]\ntlink [prog]\n", 1, "", {"prog.pl0"}},
        // A stage whose reader has gone ends the run quietly, with the status
        // a shell shows for SIGPIPE; a build that did not complete is a failed one.
        {"quarnrun", "pipe", {"prog", "-i"}, std::string(lexsyni) + "quarnrun [prog]\n", 141, "", {"prog.pl0"}},
        {"tasm", "pipe", {"prog"}, gen + "tasm [prog]\n", 141, "", {"prog.pl0"}},
        {"dosrun", "pipe", {"prog", "-e"}, gen + "tasm [prog]\ntlink [prog]\ndosrun [prog.exe]\n", 141, "",
         {"prog.pl0", "prog.exe", "prog.map"}},
        // The built program's own status is the driver's.
        {"dosrun", "3", {"prog", "-e"}, gen + "tasm [prog]\ntlink [prog]\ndosrun [prog.exe]\n", 3, "",
         {"prog.pl0", "prog.exe", "prog.map"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage + " " + c.status + " " + testing::PrintToString(c.args));
        for (const auto& e : fs::directory_iterator(work)) fs::remove(e.path());
        spit(work + "/prog.pl0", "text\n");
        // Stale files of an earlier run that the path taken must not leave.
        for (const char* stale : {".cod", ".stb", ".err", ".tok"}) spit(work + "/prog" + stale, "old");
        if (std::find(c.args.begin(), c.args.end(), "-i") == c.args.end())
            for (const char* stale : {".asm", ".obj"}) spit(work + "/prog" + stale, "old");
        else
            spit(work + "/prog.pcl", "old");  // the code listing is the interpreting path's own
        spit(work + "/fail." + c.stage, c.status + "\n");
        const auto r = quarn(c.args);
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(left(), c.left);
    }
}

TEST_F(Driver, StagesAreFoundOnPathWhenNotBesideQuarn) {
    const std::string other = root.file("other");
    fs::create_directories(other);
    fs::remove(bin + "/quarnrun");
    addstage(other, "quarnrun");
    const auto r = quarn({"prog", "-i"}, other + "::/usr/bin:/bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "running prog\n");
}

TEST_F(Driver, MissingPrograms) {
    // A stage in the working folder is never taken for a missing one.
    fs::remove(bin + "/tasm");
    addstage(work, "tasm");
    auto r = quarn({"prog", "-e"}, ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot find the program tasm\n");
    EXPECT_EQ(calls(), std::string(lexsyn) + "quarngen [prog] [-c]\n");
    fs::remove(work + "/tasm");
    EXPECT_EQ(left(), std::set<std::string>{"prog.pl0"});

    addstage(bin, "tasm");
    fs::remove(bin + "/dosrun");
    fs::remove(work + "/calls");
    r = quarn({"prog", "-e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No DOS runner is installed: cannot run prog.exe\n");
    EXPECT_EQ(left(), (std::set<std::string>{"prog.pl0", "prog.exe", "prog.map"}));
    r = quarn({"prog"});  // without -e no runner is needed
    EXPECT_EQ(r.status, 0) << r.err;

    // A name is shown with its control bytes escaped, never sent to the terminal.
    spit(work + "/pr\x1b[2Jog.pl0", "program text\n");
    r = quarn({"pr\x1b[2Jog", "-e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No DOS runner is installed: cannot run pr\\x1b[2Jog.exe\n");
}

TEST_F(Driver, AStageThatCannotStartIsNamedEscaped) {
    const std::string other = root.file("ot\x07her");
    fs::create_directories(other);
    fs::remove(bin + "/quarnrun");
    spit(other + "/quarnrun", "no program\n");  // executable, but of no format the system runs
    fs::permissions(other + "/quarnrun", fs::perms::owner_all);
    const auto r = quarn({"prog", "-i"}, other + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot start " + root.file("ot\\x07her") + "/quarnrun: " + std::strerror(ENOEXEC) + "\n");
}

TEST_F(Driver, QuietDropsTheStagesBannersOnly) {
    spit(work + "/fail.banners", "");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"prog", "-i"}, "banner of quarnlex\nbanner of quarnsyn\nbanner of quarnrun\nrunning prog\n"},
        {{"prog", "-i", "-q"}, "banner of quarnrun\nrunning prog\n"},
        {{"prog", "-q", "-e"}, "banner of dosrun\ndos prog.exe\n"},
        {{"prog", "-e"},
         "banner of quarnlex\nbanner of quarnsyn\nbanner of quarngen\nbanner of tasm\nbanner of tlink\n"
         "banner of dosrun\ndos prog.exe\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = quarn(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Driver, KeepLeavesTheIntermediateFiles) {
    auto r = quarn({"prog", "-i", "-k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(left(), (std::set<std::string>{"prog.pl0", "prog.tok", "prog.cod", "prog.stb", "prog.err"}));
    r = quarn({"prog", "-k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(left(), (std::set<std::string>{"prog.pl0", "prog.tok", "prog.cod", "prog.stb", "prog.err", "prog.asm",
                                             "prog.obj", "prog.exe", "prog.map"}));
}

TEST_F(Driver, AFailedBuildRemovesTheProgramOfAnEarlierOne) {
    struct Case {
        std::string stage;  // the stage that fails, or "" for none
        std::vector<std::string> args;
        std::set<std::string> earlier;  // what an earlier run left
        std::string err;
        std::set<std::string> left;
    };
    const std::set<std::string> program = {"prog.exe", "prog.map"};
    // What an earlier run with -k leaves, but the scanner's files.
    const std::set<std::string> kept = {"prog.err", "prog.stb", "prog.cod", "prog.asm", "prog.obj", "prog.exe", "prog.map"};
    const std::string removed = "Removed prog.exe and prog.map of an earlier build, as this build failed\n";
    const std::vector<Case> cases = {
        {"quarnsyn", {"prog"}, program, removed, {"prog.pl0", "prog.lst", "prog.err"}},
        {"quarngen", {"prog", "-e"}, program, removed, {"prog.pl0"}},
        {"tlink", {"prog"}, program, removed, {"prog.pl0"}},
        {"tlink", {"prog"}, {"prog.exe"}, "Removed prog.exe of an earlier build, as this build failed\n", {"prog.pl0"}},
        {"tasm", {"prog"}, {"prog.map"}, "Removed prog.map of an earlier build, as this build failed\n", {"prog.pl0"}},
        // Under -k the files of the stages that did not complete go too; what
        // the stages before wrote is this run's.
        {"quarngen", {"prog", "-k"}, kept,
         "Removed prog.asm, prog.obj, prog.exe and prog.map of an earlier build, as this build failed\n",
         {"prog.pl0", "prog.tok", "prog.err", "prog.stb", "prog.cod"}},
        {"quarnsyn", {"prog", "-k"}, kept,
         "Removed prog.cod, prog.asm, prog.obj, prog.exe and prog.map of an earlier build, as this build failed\n",
         {"prog.pl0", "prog.lst", "prog.tok", "prog.err", "prog.stb"}},
        // Interpreting builds no program: an earlier one is left alone.
        {"quarnsyn", {"prog", "-i"}, program, "", {"prog.pl0", "prog.lst", "prog.err", "prog.exe", "prog.map"}},
        {"quarnsyn", {"prog", "-i", "-k"}, {"prog.cod", "prog.pcl", "prog.exe"},
         "Removed prog.cod and prog.pcl of an earlier build, as this build failed\n",
         {"prog.pl0", "prog.lst", "prog.tok", "prog.err", "prog.stb", "prog.exe"}},
        {"", {"prog"}, program, "", {"prog.pl0", "prog.exe", "prog.map"}},
        // After a complete build the program is this build's, whatever it does when run.
        {"dosrun", {"prog", "-e"}, program, "", {"prog.pl0", "prog.exe", "prog.map"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage + " " + testing::PrintToString(c.args));
        for (const auto& e : fs::directory_iterator(work)) fs::remove(e.path());
        spit(work + "/prog.pl0", "text\n");
        for (const auto& f : c.earlier) spit(work + "/" + f, "old");
        if (!c.stage.empty()) spit(work + "/fail." + c.stage, "1\n");
        const auto r = quarn(c.args);
        EXPECT_EQ(r.status, c.stage.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(left(), c.left);
    }
}

// Starts quarn with `args` in `cwd` without waiting, standard output into
// `out`, in a process group of its own as a shell's foreground job.
pid_t startquarn(const std::string& quarn, const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& out, const std::string& path) {
    std::vector<std::string> argv{quarn};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string env = "PATH=" + path;
    std::vector<char*> envp{const_cast<char*>(env.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (out + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    // quarn starts as from a terminal, with SIGINT and SIGTERM at their
    // default action and unblocked even when the test itself runs in a
    // background job (which ignores SIGINT, and quarn would rightly keep
    // ignoring it).
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &interrupts);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn has no working folder of its own: go there and back.
    const auto here = fs::current_path();
    fs::current_path(cwd);
    // A job that runs away writing must fail the test, not fill the disk:
    // the children inherit a cap on file size (SIGXFSZ beyond it).
    rlimit oldcap{};
    getrlimit(RLIMIT_FSIZE, &oldcap);
    rlimit cap = oldcap;
    cap.rlim_cur = std::min<rlim_t>(oldcap.rlim_cur, rlim_t(64) << 20);
    setrlimit(RLIMIT_FSIZE, &cap);
    pid_t pid = -1;
    const int e = posix_spawn(&pid, quarn.c_str(), &actions, &attr, cargv.data(), envp.data());
    setrlimit(RLIMIT_FSIZE, &oldcap);
    fs::current_path(here);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return e == 0 ? pid : -1;
}

// Waits up to 20 seconds for `ready`; false when it never came.
template <class Ready>
bool waitfor(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The driver's exit status, or -1 when it did not end in time (it and its
// stage are then killed).
int endof(pid_t pid) {
    int status = 0;
    if (!waitfor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(-pid, SIGKILL);  // the stage too: nothing of the job may outlive the test
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Driver, AnInterruptStopsTheStageAndCleansUp) {
    struct Case {
        std::string stage;  // the stage running when the signal comes
        std::vector<std::string> args;
        int sig;
        bool group;  // to the whole job, as the terminal's Ctrl-C; else to quarn alone, as kill(1)
        std::set<std::string> left;
    };
    const std::vector<Case> cases = {
        // Interpreting builds no program: an earlier one is left alone.
        {"quarnrun", {"prog", "-i"}, SIGINT, true, {"prog.pl0", "prog.exe"}},
        {"quarnrun", {"prog", "-i"}, SIGTERM, false, {"prog.pl0", "prog.exe"}},
        {"quarnsyn", {"prog", "-i"}, SIGINT, false, {"prog.pl0", "prog.lst", "prog.exe"}},
        // An unfinished build is a failed one: the earlier program goes.
        {"tasm", {"prog"}, SIGTERM, true, {"prog.pl0"}},
        // The program built runs: it stays.
        {"dosrun", {"prog", "-e"}, SIGINT, false, {"prog.pl0", "prog.exe", "prog.map"}},
    };
    const std::string out = root.file("out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage + " " + std::to_string(c.sig) + (c.group ? " to the job" : " to quarn"));
        for (const auto& e : fs::directory_iterator(work)) fs::remove(e.path());
        spit(work + "/prog.pl0", "text\n");
        spit(work + "/prog.exe", "old");
        spit(work + "/fail." + c.stage, "hang\n");
        const pid_t pid = startquarn(bin + "/quarn", c.args, work, out, "/usr/bin:/bin");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitfor([&] { return testsupport::exists(work + "/fail.started"); })) << slurp(out + ".err");
        kill(c.group ? -pid : pid, c.sig);
        EXPECT_EQ(endof(pid), 128 + c.sig);
        fs::remove(work + "/fail.started");
        EXPECT_EQ(left(), c.left);
        EXPECT_EQ(slurp(out + ".err"), c.stage == "tasm" ? "Removed prog.exe of an earlier build, as this build failed\n" : "");
    }
}

// The state letter of a child of `parent` running the program `name` ('R',
// 'S', 'T', 'Z'...), or 0 when there is none (from /proc).
char childstate(pid_t parent, const std::string& name) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string stat = slurp(e.path().string() + "/stat");
        // "pid (comm) state ppid ...": comm may hold blanks, so look from its end.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(stat.find('(') + 1, close - stat.find('(') - 1, name) != 0)
            continue;
        if (std::atoi(stat.c_str() + close + 4) == parent) return stat[close + 2];
    }
    return 0;
}

// Whether a child of `parent` runs the program `name`.
bool childruns(pid_t parent, const std::string& name) { return childstate(parent, name) != 0; }

TEST_F(Driver, AnInterruptCountsWhenTheStageIsGoneBeforeQuarnLooks) {
    // Ctrl-Z, then kill -INT %1, then fg: the job's signal ends the stage
    // while quarn is stopped, so on waking it finds the stage ended and the
    // interrupt pending together. The interrupt must still decide the outcome.
    spit(work + "/prog.exe", "old");
    spit(work + "/fail.quarnrun", "hang\n");
    const std::string out = root.file("out");
    const pid_t pid = startquarn(bin + "/quarn", {"prog", "-i"}, work, out, "/usr/bin:/bin");
    ASSERT_GT(pid, 0);
    // The stand-in has become sleep: a shell could take the signal and lose it.
    if (!waitfor([&] { return childruns(pid, "sleep"); })) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the stage never ran: " << slurp(out + ".err");
    }
    kill(pid, SIGSTOP);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    kill(-pid, SIGINT);
    EXPECT_TRUE(waitfor([&] { return childstate(pid, "sleep") == 'Z'; })) << "the stage outlived the interrupt";
    kill(pid, SIGCONT);
    EXPECT_EQ(endof(pid), 128 + SIGINT);
    EXPECT_EQ(slurp(out + ".err"), "");
    fs::remove(work + "/fail.started");
    EXPECT_EQ(left(), (std::set<std::string>{"prog.pl0", "prog.exe"}));
}

// ------------------------------------------------------ the real stages

class RealChain : public testing::Test {
protected:
    testsupport::TempDir work;
    void SetUp() override {
        for (const char* p : {"quarn", "quarnlex", "quarnsyn", "quarnrun"})
            if (!testsupport::exists(testsupport::bindir() + "/" + p)) GTEST_SKIP() << p << " is not built yet";
    }
    std::set<std::string> left() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(work.path())) names.insert(e.path().filename().string());
        return names;
    }
};

TEST_F(RealChain, InterpretsAndLeavesOnlyTheSource) {
    spit(work.file("sum.pl0"),
         "var i, s;\nbegin\n  i := 0; s := 0;\n  while i < 4 do begin i := i + 1; s := s + i end;\n"
         "  write('sum ', s); writeln\nend.\n");
    const auto r = testsupport::run({"quarn", "sum.pl0", "-i"}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sum"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("10"), std::string::npos) << r.out;
    EXPECT_EQ(left(), std::set<std::string>{"sum.pl0"});
}

TEST_F(RealChain, ParseErrorKeepsTheErrorListing) {
    spit(work.file("bad.pl0"), "var x;\nbegin\n  x := \nend.\n");
    const auto r = testsupport::run({"quarn", "bad", "-i"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error "), std::string::npos) << r.err;
    EXPECT_EQ(left(), (std::set<std::string>{"bad.pl0", "bad.lst", "bad.err"}));
    const std::string err = slurp(work.file("bad.err"));
    EXPECT_EQ(err.rfind("Source file: bad.pl0\n\n  1  var x;\n", 0), 0u) << err;
    EXPECT_NE(err.find("\nError "), std::string::npos) << err;
}

TEST_F(RealChain, FailingScanKeepsTheListing) {
    spit(work.file("open.pl0"), "var x; (* never closed\n");
    const auto r = testsupport::run({"quarn", "open", "-i"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("open.pl0:1:23: Premature end of file\n")) << r.err;
    EXPECT_EQ(left(), (std::set<std::string>{"open.pl0", "open.lst"}));
}

TEST_F(RealChain, APlacedMessageEscapesTheFileName) {
    const std::string name = "op\x1b]0;x\x07" "en";  // a terminal's title set, then a bell
    spit(work.file(name + ".pl0"), "var x; (* never closed\n");
    const auto r = testsupport::run({"quarn", name, "-i"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("op\\x1b]0;x\\x07en.pl0:1:23: Premature end of file\n")) << r.err;
}

TEST_F(RealChain, RuntimeErrorIsTheDriversStatus) {
    spit(work.file("div.pl0"), "var x;\nbegin x := 0; write(5); x := 1 / x end.\n");
    const auto r = testsupport::run({"quarn", "div", "-i"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "PL/0-Compiler: Scanner\nPL/0-Compiler: Parser\n       5");
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(left(), std::set<std::string>{"div.pl0"});
}

TEST_F(RealChain, NamesWithBlanksShellCharactersAndFolders) {
    const std::string dir = "a dir;$HOME", name = "my 'hello' $(x) (1)";
    fs::create_directories(work.file(dir));
    spit(work.file(dir + "/" + name + ".pl0"), "begin write('hi'); writeln end.\n");
    const auto r = testsupport::run({"quarn", dir + "/" + name + ".pl0", "-i"}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PL/0-Compiler: Scanner\nPL/0-Compiler: Parser\nhi\n");
    EXPECT_EQ(left(), std::set<std::string>{dir});
    std::set<std::string> inside;
    for (const auto& e : fs::directory_iterator(work.file(dir))) inside.insert(e.path().filename().string());
    EXPECT_EQ(inside, std::set<std::string>{name + ".pl0"});
}

TEST_F(RealChain, InterruptedLoopLeavesOnlyTheSource) {
    // An endless loop without output, so nothing grows while it runs.
    spit(work.file("loop.pl0"), "var x;\nbegin x := 0; while 0 = 0 do x := x + 1 end.\n");
    testsupport::TempDir outdir;
    const std::string out = outdir.file("out");
    const pid_t pid = startquarn(testsupport::bindir() + "/quarn", {"loop", "-i"}, work.path(), out, "/usr/bin:/bin");
    ASSERT_GT(pid, 0);
    if (!waitfor([&] { return childruns(pid, "quarnrun"); })) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "quarnrun never ran: " << slurp(out + ".err");
    }
    kill(pid, SIGINT);
    EXPECT_EQ(endof(pid), 128 + SIGINT);
    EXPECT_EQ(left(), std::set<std::string>{"loop.pl0"});
}

TEST_F(RealChain, TheLargestProgramTheParserWritesRuns) {
    // CAL, INT and RET around one PRL per writeln: 4999 instructions.
    std::string body;
    for (int i = 0; i < 4996; ++i) body += "writeln; ";
    spit(work.file("big.pl0"), "begin " + body + "end.\n");
    auto r = testsupport::run({"quarn", "big", "-i", "-q"}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(4996, '\n'));
    spit(work.file("big.pl0"), "begin " + body + "writeln end.\n");
    r = testsupport::run({"quarn", "big", "-i", "-q"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("big.pl0:1:44982: Error 31: program too long !\n")) << r.err;
}

}  // namespace
