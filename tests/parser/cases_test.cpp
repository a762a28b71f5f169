// Source-level cases of the parser: every folder in cases/ holds a source
// prog.pl0, which the real quarnlex and quarnsyn compile in a fresh folder,
// and the expected results beside it:
//
//   prog.err, prog.stb, prog.cod   expected byte for byte; prog.cod absent
//                                  means no code file may be written
//   stderr, status                 the parser's (absent: empty, 0)
//
// After a complete run the listing prog.lst must be gone, after a failure
// it must be left. PARSER_UPDATE=1 rewrites the expectations from a run;
// review them before committing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tests/support/process.h"

namespace fs = std::filesystem;
using testsupport::exists;
using testsupport::slurp;

namespace {

std::vector<std::string> findcases() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(CASES_DIR))
        if (fs::exists(e.path() / "prog.pl0")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Source : public testing::TestWithParam<std::string> {};

TEST_P(Source, Compiles) {
    const fs::path dir = fs::path(CASES_DIR) / GetParam();
    testsupport::TempDir work;
    testsupport::spit(work.file("prog.pl0"), slurp((dir / "prog.pl0").string()));
    const auto lex = testsupport::run({"quarnlex", "prog"}, work.path());
    ASSERT_EQ(lex.status, 0) << lex.err;
    const auto r = testsupport::run({"quarnsyn", "prog"}, work.path());
    ASSERT_FALSE(r.timedout);

    const char* outputs[] = {"prog.err", "prog.stb", "prog.cod"};
    if (const char* u = std::getenv("PARSER_UPDATE"); u && *u == '1') {
        for (const char* name : outputs) {
            if (exists(work.file(name))) testsupport::spit((dir / name).string(), slurp(work.file(name)));
            else fs::remove(dir / name);
        }
        if (r.err.empty()) fs::remove(dir / "stderr");
        else testsupport::spit((dir / "stderr").string(), r.err);
        if (r.status == 0) fs::remove(dir / "status");
        else testsupport::spit((dir / "status").string(), std::to_string(r.status) + "\n");
        return;
    }

    const std::string status = slurp((dir / "status").string());
    const int want = status.empty() ? 0 : std::atoi(status.c_str());
    EXPECT_EQ(r.status, want) << r.err;
    EXPECT_EQ(r.out, "PL/0-Compiler: Parser\n");
    EXPECT_EQ(r.err, slurp((dir / "stderr").string()));
    for (const char* name : outputs) {
        if (!exists((dir / name).string())) {
            EXPECT_FALSE(exists(work.file(name))) << name << " was written";
            continue;
        }
        ASSERT_TRUE(exists(work.file(name))) << name << " was not written";
        EXPECT_EQ(slurp(work.file(name)), slurp((dir / name).string())) << name;
    }
    EXPECT_EQ(exists(work.file("prog.lst")), want != 0) << "the listing is deleted exactly after a complete run";
}

INSTANTIATE_TEST_SUITE_P(Cases, Source, testing::ValuesIn(findcases()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
