// The bundled examples as a user runs them, beyond what the runner of
// program cases (tests/programs/programs_test.cpp) checks of every case: a
// watched run prints the same output, and a program with a mistake fails
// with its message and keeps the error listing NAME.err.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tests/support/process.h"

namespace fs = std::filesystem;
using testsupport::slurp;

namespace {

const std::string examples = std::string(QUARN_SOURCE_DIR) + "/examples";
const std::string banners = "PL/0-Compiler: Scanner\nPL/0-Compiler: Parser\n";

std::vector<std::string> names(const char* expectext) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(examples))
        if (e.path().extension() == ".pl0" && fs::exists(fs::path(e.path()).replace_extension(expectext)))
            out.push_back(e.path().stem().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::set<std::string> left(const std::string& dir) {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
}

struct ExampleRun {
    testsupport::TempDir dir;
    testsupport::RunResult r;
    ExampleRun(const std::string& name, const std::vector<std::string>& options) {
        fs::copy_file(examples + "/" + name + ".pl0", dir.file(name + ".pl0"));
        std::vector<std::string> argv{"quarn", name};
        argv.insert(argv.end(), options.begin(), options.end());
        r = testsupport::run(argv, dir.path(), slurp(examples + "/" + name + ".in"));
    }
};

std::string byname(const testing::TestParamInfo<std::string>& info) { return info.param; }

class Interpreted : public testing::TestWithParam<std::string> {};

// Trace, statistics and a budget that is not reached change nothing on
// standard output; the trace has one line for each instruction counted.
TEST_P(Interpreted, WatchedRunPrintsTheSameOutput) {
    const std::string name = GetParam();
    ExampleRun run(name, {"-i", "-t", name + ".trace", "-s", "-n", "100000000"});
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.out, banners + slurp(examples + "/" + name + ".out"));
    const std::string trace = slurp(run.dir.file(name + ".trace"));
    const std::string counted = "Instructions executed: " +
                                std::to_string(std::count(trace.begin(), trace.end(), '\n')) + "\n";
    EXPECT_EQ(run.r.err.rfind(counted, 0), 0u) << run.r.err;
    EXPECT_EQ(left(run.dir.path()), (std::set<std::string>{name + ".pl0", name + ".trace"}));
}
INSTANTIATE_TEST_SUITE_P(Examples, Interpreted, testing::ValuesIn(names(".out")), byname);

class Faulty : public testing::TestWithParam<std::string> {};

TEST_P(Faulty, FailsAndKeepsTheErrorListing) {
    const std::string name = GetParam();
    ExampleRun run(name, {"-i"});
    const std::string expected = slurp(examples + "/" + name + ".err");
    EXPECT_EQ(run.r.status, 1);
    EXPECT_EQ(run.r.out, banners);
    // The parser's one message, the last line of its error listing, placed
    // in the source: "NAME.pl0:LINE:COLUMN: " before it.
    const std::string message = expected.substr(expected.rfind('\n', expected.size() - 2) + 1);
    const std::string first = run.r.err.substr(0, run.r.err.find('\n') + 1);
    EXPECT_TRUE(first.starts_with(name + ".pl0:") && first.ends_with(": " + message)) << run.r.err;
    EXPECT_EQ(slurp(run.dir.file(name + ".err")), expected);
    EXPECT_EQ(left(run.dir.path()), (std::set<std::string>{name + ".pl0", name + ".lst", name + ".err"}));
}
INSTANTIATE_TEST_SUITE_P(Examples, Faulty, testing::ValuesIn(names(".err")), byname);

}  // namespace
