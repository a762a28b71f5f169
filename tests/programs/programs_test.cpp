// The end-to-end table: every FEATURE/NAME.pl0 here is scanned, parsed and
// interpreted in a fresh folder, with NAME.in (if any) as standard input;
// standard output must be NAME.out byte for byte and every stage must end
// with status 0. Where NAME.out has a DOS form (its numbers fit 16 bits),
// the program built for MS-DOS and for OS/2 must print that form too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/dosform.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using testsupport::slurp;

namespace {

std::vector<fs::path> findprograms() {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(PROGRAMS_DIR))
        if (e.path().extension() == ".pl0") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

class Program : public testing::TestWithParam<fs::path> {};

TEST_P(Program, Runs) {
    const fs::path& src = GetParam();
    if (!testsupport::exists(testsupport::bindir() + "/quarnrun")) GTEST_SKIP() << "quarnrun not built";
    testsupport::TempDir work;
    testsupport::spit(work.file("prog.pl0"), slurp(src.string()));
    for (const char* stage : {"quarnlex", "quarnsyn"}) {
        const auto r = testsupport::run({stage, "prog"}, work.path());
        ASSERT_EQ(r.status, 0) << stage << ": " << r.err;
        ASSERT_EQ(r.err, "") << stage;
    }
    fs::path in = src, out = src;
    const auto r = testsupport::run({"quarnrun", "prog"}, work.path(),
                                    slurp(in.replace_extension(".in").string()));
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string expected = slurp(out.replace_extension(".out").string());
    EXPECT_EQ(r.out, expected);
    std::string dos;
    if (!testsupport::dosform(expected, dos)) return;
    for (const char* tool : {"quarn", "quarngen", "tasm", "tlink", "dosrun"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " not built";
    for (const bool os2 : {false, true}) {
        std::vector<std::string> argv{"quarn", "prog", "-e", "-q"};
        if (os2) argv.push_back("-2");
        const auto e = testsupport::run(argv, work.path(), slurp(in.string()));
        const char* target = os2 ? "OS/2" : "MS-DOS";
        ASSERT_FALSE(e.timedout) << target;
        EXPECT_EQ(e.status, 0) << target << ": " << e.err;
        EXPECT_EQ(e.err, "") << target;
        EXPECT_EQ(e.out, dos) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Program, testing::ValuesIn(findprograms()),
                         [](const testing::TestParamInfo<fs::path>& info) {
                             std::string name =
                                 fs::relative(info.param, PROGRAMS_DIR).replace_extension().string();
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
