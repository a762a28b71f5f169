// Golden tests as data: every folder tests/golden/PROGRAM/CASE that holds an
// `args` file is one run of build/bin/PROGRAM in a fresh folder.
//
//   args     the arguments, one per line (argv[0] is PROGRAM)
//   stdin    standard input (optional)
//   files/   copied into the working folder before the run
//   first    a run before PROGRAM's, to chain two programs: its program and
//            arguments, one per line; it must end with status 0, and what it
//            leaves counts as given, like files/
//   expect/  files that must be in the working folder afterwards, byte for byte
//   stdout, stderr, status   expected streams and exit status (absent: empty, 0)
//   absent   names, one per line, that must not exist afterwards
//   like     lines "FILE OTHER": this case's FILE (stdout, expect/x.asm, ...)
//            is the file OTHER, a path below tests/golden, instead of a copy
//
// GOLDEN_UPDATE=1 rewrites stdout, stderr, status and expect/ from the run
// (a file given by `like` stays so while it matches, and gets its own copy
// when it no longer does); review the diff before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/process.h"

namespace fs = std::filesystem;
using testsupport::slurp;

namespace {

struct Case {
    std::string program;
    fs::path dir;
    std::string name;  // PROGRAM_CASE, for gtest
};

std::vector<Case> findcases() {
    std::vector<Case> cases;
    const fs::path root = GOLDEN_DIR;
    if (!fs::exists(root)) return cases;
    for (const auto& prog : fs::directory_iterator(root)) {
        if (!prog.is_directory()) continue;
        for (const auto& entry : fs::recursive_directory_iterator(prog.path())) {
            if (!entry.is_directory() || !fs::exists(entry.path() / "args")) continue;
            std::string name = prog.path().filename().string() + "_" +
                               fs::relative(entry.path(), prog.path()).string();
            for (char& c : name)
                if (!isalnum(static_cast<unsigned char>(c))) c = '_';
            cases.push_back({prog.path().filename().string(), entry.path(), name});
        }
    }
    std::sort(cases.begin(), cases.end(),
              [](const Case& a, const Case& b) { return a.name < b.name; });
    return cases;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Printable form of a byte string for failure messages.
std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 32 || c >= 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string mismatch(const std::string& what, const std::string& want, const std::string& got) {
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    return what + " differs at byte " + std::to_string(at) + "\n--- expected:\n" + show(want) +
           "\n--- got:\n" + show(got);
}

std::map<std::string, std::string> readtree(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = slurp(e.path().string());
    return files;
}

// A case's files, its own or, through `like`, another case's.
class CaseFiles {
public:
    explicit CaseFiles(const fs::path& dir) : dir_(dir) {
        for (const auto& line : lines(slurp((dir / "like").string()))) {
            const auto blank = line.find(' ');
            if (blank == std::string::npos) {
                ADD_FAILURE() << "like: no OTHER in '" << line << "'";
                continue;
            }
            like_[line.substr(0, blank)] = fs::path(GOLDEN_DIR) / line.substr(blank + 1);
        }
    }

    // The file `name` (relative to the case), "" when there is none.
    std::string file(const std::string& name) const {
        auto it = like_.find(name);
        if (it == like_.end()) return slurp((dir_ / name).string());
        if (!fs::exists(it->second)) ADD_FAILURE() << "like: " << it->second << " does not exist";
        return slurp(it->second.string());
    }
    // The files below the folder `sub`, keyed by their path inside it.
    std::map<std::string, std::string> tree(const std::string& sub) const {
        auto files = readtree(dir_ / sub);
        for (const auto& [name, other] : like_)
            if (name.rfind(sub + "/", 0) == 0) files[name.substr(sub.size() + 1)] = file(name);
        return files;
    }
    bool liked(const std::string& name) const { return like_.count(name) != 0; }

    // Writes `data` as the expected `name`, unless `like` gives it already;
    // a file that no longer matches its like line gets its own copy and the
    // line goes.
    void update(const std::string& name, const std::string& data) {
        if (liked(name) && file(name) == data) return;
        testsupport::spit((dir_ / name).string(), data);
        forget(name);
    }
    // Drops the like line of `name`, if any.
    void forget(const std::string& name) {
        if (!like_.erase(name)) return;
        std::string text;
        for (const auto& line : lines(slurp((dir_ / "like").string())))
            if (line.substr(0, line.find(' ')) != name) text += line + "\n";
        if (text.empty()) fs::remove(dir_ / "like");
        else testsupport::spit((dir_ / "like").string(), text);
    }

private:
    fs::path dir_;
    std::map<std::string, fs::path> like_;
};

class Golden : public testing::TestWithParam<Case> {};

TEST_P(Golden, Run) {
    const Case& c = GetParam();
    CaseFiles files(c.dir);
    testsupport::TempDir work;
    for (const auto& [name, data] : files.tree("files")) testsupport::spit(work.file(name), data);
    if (const auto first = lines(files.file("first")); !first.empty()) {
        const auto r = testsupport::run(first, work.path(), "", 60);
        ASSERT_FALSE(r.timedout) << "the first run did not end";
        ASSERT_EQ(r.status, 0) << "the first run failed: " << r.err;
    }
    const auto given = readtree(work.path());

    std::vector<std::string> argv{c.program};
    for (auto& a : lines(files.file("args"))) argv.push_back(a);
    const auto r = testsupport::run(argv, work.path(), files.file("stdin"), 60);
    ASSERT_FALSE(r.timedout) << "the run did not end";

    const auto after = readtree(work.path());
    if (const char* u = std::getenv("GOLDEN_UPDATE"); u && *u == '1') {
        auto put = [&](const char* name, const std::string& data, bool keep) {
            if (keep) {
                files.update(name, data);
            } else {
                files.forget(name);
                fs::remove(c.dir / name);
            }
        };
        put("stdout", r.out, !r.out.empty());
        put("stderr", r.err, !r.err.empty());
        put("status", std::to_string(r.status) + "\n", r.status != 0);
        // Files already expected stay expected (an input that must be left
        // as it was, say); new or changed files join them.
        const auto before = files.tree("expect");
        fs::remove_all(c.dir / "expect");
        for (const auto& [name, data] : after) {
            auto it = given.find(name);
            if (before.count(name) || it == given.end() || it->second != data) files.update("expect/" + name, data);
        }
        for (const auto& [name, data] : before)
            if (!after.count(name)) files.forget("expect/" + name);
        return;
    }

    const std::string status = files.file("status");
    EXPECT_EQ(r.status, status.empty() ? 0 : std::atoi(status.c_str())) << "stderr: " << r.err;
    const std::string out = files.file("stdout");
    EXPECT_TRUE(out == r.out) << mismatch("stdout", out, r.out);
    const std::string err = files.file("stderr");
    EXPECT_TRUE(err == r.err) << mismatch("stderr", err, r.err);
    for (const auto& [name, data] : files.tree("expect")) {
        auto it = after.find(name);
        if (it == after.end()) {
            ADD_FAILURE() << name << " was not written";
            continue;
        }
        EXPECT_TRUE(it->second == data) << mismatch(name, data, it->second);
    }
    for (const auto& name : lines(files.file("absent"))) {
        if (name.empty()) continue;
        EXPECT_FALSE(testsupport::exists(work.file(name))) << name << " is left";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, testing::ValuesIn(findcases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Golden);

}  // namespace
