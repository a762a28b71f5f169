// The generated programs compute what the interpreter computes: the examples
// and a few hundred random programs (with reads and strings, values within
// 16 bits) go through `quarn NAME -i` and through `quarn NAME -e` for both
// targets, and the outputs must agree once the interpreter's forms are
// mapped to the DOS program's: "  %6d" becomes "%6d " and "\n" CR LF. Some
// of the executables also run on both engines in-process, compared whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/failure.h"
#include "tests/dosrun/fixture.h"
#include "tests/pl0gen/pl0gen.h"
#include "tests/support/dosform.h"
#include "tests/support/process.h"

namespace {

using testsupport::dosform;

namespace fs = std::filesystem;

constexpr int shards = 6;
constexpr int pershard = 50;      // generated programs in each shard
constexpr int enginesevery = 10;  // every n-th program also runs on Unicorn

TEST(DosForm, MapsNumbersAndLineEnds) {
    struct Case {
        const char* interp;
        const char* dos;
    };
    const Case cases[] = {
        {"       0\n", "     0 \r\n"},
        {"x=      42      -5\n", "x=    42     -5 \r\n"},
        {"  -32768   32767", "-32768  32767 "},
        {"\n\n", "\r\n\r\n"},
        {"no numbers\n", "no numbers\r\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(dosform(c.interp, out)) << c.interp;
        EXPECT_EQ(out, c.dos);
    }
    std::string out;
    EXPECT_FALSE(dosform("   40000", out));  // beyond 16 bits: the DOS program wraps
    EXPECT_FALSE(dosform("  1234567", out));  // wider than the field
    EXPECT_FALSE(dosform("x1", out));
}

struct Source {
    std::string origin, text, input;
};

class ProgramDifferential : public ::testing::TestWithParam<int> {
protected:
    testsupport::TempDir dir;
    std::string buildprefix[2];  // what `quarn prog` prints while building, per target

    static std::vector<std::string> argv(bool os2, const char* mode) {
        std::vector<std::string> a{"quarn", "prog"};
        if (os2) a.push_back("-2");
        if (*mode) a.push_back(mode);
        return a;
    }

    void SetUp() override {
        for (const char* tool : {"quarn", "quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink"})
            if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " is not built";
        testsupport::spit(dir.file("prog.pl0"), "begin end.\n");
        for (int t = 0; t < 2; ++t) {
            auto r = testsupport::run(argv(t == 1, ""), dir.path());
            ASSERT_EQ(r.status, 0) << r.err;
            buildprefix[t] = r.out;
        }
    }

    // Runs one source every way; adds a failure for each disagreement.
    void check(const Source& s, bool engines) {
        testsupport::spit(dir.file("prog.pl0"), s.text);
        auto interp = testsupport::run(argv(false, "-i"), dir.path(), s.input);
        ASSERT_EQ(interp.status, 0) << s.origin << "\n" << interp.err;
        const std::string banners = "PL/0-Compiler: Scanner\nPL/0-Compiler: Parser\n";
        ASSERT_EQ(interp.out.substr(0, banners.size()), banners) << s.origin;
        std::string expected;
        if (!dosform(interp.out.substr(banners.size()), expected)) {
            std::printf("%s: not compared, its values leave 16 bits\n", s.origin.c_str());
            return;
        }
        for (int t = 0; t < 2; ++t) {
            const char* target = t ? " (OS/2)" : " (MS-DOS)";
            auto run = testsupport::run(argv(t == 1, "-e"), dir.path(), s.input);
            ASSERT_EQ(run.out.substr(0, buildprefix[t].size()), buildprefix[t]) << s.origin << target << run.err;
            EXPECT_EQ(run.out.substr(buildprefix[t].size()), expected) << s.origin << target << "\n" << s.text;
            EXPECT_EQ(run.err, "") << s.origin << target;
            if (!engines) continue;
            // The same executable on both engines, compared whole.
            std::string exe = testsupport::slurp(dir.file("prog.exe"));
            std::string outs[2];
            for (int u = 0; u < 2; ++u) {
                dosruntest::MemoryHost host(s.input);
                dosrun::Options o;
                o.unicorn = u == 1;
                o.budget = 200'000'000;
                try {
                    dosrun::run("prog.exe", {exe.begin(), exe.end()}, {}, o, host);
                } catch (const common::Failure& f) {
                    ADD_FAILURE() << s.origin << target << (u ? " on Unicorn: " : ": ") << f.message;
                }
                outs[u] = host.out;
            }
            EXPECT_EQ(outs[0], outs[1]) << s.origin << target << ": our CPU and Unicorn differ";
        }
    }
};

TEST_P(ProgramDifferential, InterpreterAndBothTargetsAgree) {
    const int shard = GetParam();
    std::vector<Source> sources;
    if (shard == 0) {
        std::vector<fs::path> examples;
        for (const auto& e : fs::directory_iterator(std::string(QUARN_SOURCE_DIR) + "/examples"))
            if (e.path().extension() == ".pl0") examples.push_back(e.path());
        std::sort(examples.begin(), examples.end());
        for (fs::path p : examples) {
            fs::path out = p, in = p;
            if (!fs::exists(out.replace_extension(".out"))) continue;  // examples of errors
            sources.push_back({"examples/" + p.filename().string(), testsupport::slurp(p.string()),
                               fs::exists(in.replace_extension(".in")) ? testsupport::slurp(in.string()) : ""});
        }
        ASSERT_FALSE(sources.empty());
    }
    for (int i = 0; i < pershard; ++i) {
        pl0gen::Options o;
        o.seed = std::uint32_t(1000 + shard * pershard + i);
        o.withread = i % 2 == 0;
        pl0gen::Program p = pl0gen::generate(o);
        sources.push_back({"generated program, seed " + std::to_string(o.seed) + (o.withread ? " (reads)" : ""),
                           p.source, p.input});
    }
    for (std::size_t i = 0; i < sources.size(); ++i) check(sources[i], i % enginesevery == 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, ProgramDifferential, ::testing::Range(0, shards));

}  // namespace
