// The generator's promises, checked on the real stages: the same options give
// the same program, every program compiles, and every run ends normally in
// the interpreter with output inside the 16-bit range.
#include <gtest/gtest.h>

#include "interpreter/interpreter.h"
#include "pcode/prove.h"
#include "tests/interpreter/harness.h"
#include "tests/pl0gen/pl0gen.h"
#include "tests/support/process.h"

namespace {

TEST(Pl0gen, SameOptionsSameProgram) {
    pl0gen::Options a, b;
    a.seed = b.seed = 77;
    EXPECT_EQ(pl0gen::generate(a).source, pl0gen::generate(b).source);
    b.seed = 78;
    EXPECT_NE(pl0gen::generate(a).source, pl0gen::generate(b).source);
    // A program that reads comes with input for it.
    a.withread = true;
    for (a.seed = 1; a.seed <= 20; ++a.seed) {
        const auto p = pl0gen::generate(a);
        EXPECT_EQ(p.source.find("read(") != std::string::npos, !p.input.empty()) << a.seed;
    }
}

TEST(Pl0gen, ProgramsCompileAndEndInTheInterpreter) {
    for (const char* tool : {"quarnlex", "quarnsyn", "quarnrun"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " is not built";
    testsupport::TempDir dir;
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        pl0gen::Options o;
        o.seed = seed;
        o.withread = seed % 3 == 0;
        const auto p = pl0gen::generate(o);
        testsupport::spit(dir.file("g.pl0"), p.source);
        ASSERT_EQ(testsupport::run({"quarnlex", "g"}, dir.path()).status, 0) << p.source;
        const auto syn = testsupport::run({"quarnsyn", "g"}, dir.path());
        ASSERT_EQ(syn.status, 0) << syn.err << p.source;
        const auto r = testsupport::run({"quarnrun", "g"}, dir.path(), p.input, 20);
        ASSERT_FALSE(r.timedout) << p.source;
        ASSERT_EQ(r.status, 0) << r.err << p.source;
        // Numbers are "  %6d": a seventh digit or sign position would show
        // a value beyond 16 bits.
        for (std::size_t i = 0; i + 2 < r.out.size(); ++i)
            if (r.out[i] >= '0' && r.out[i] <= '9') {
                std::size_t e = i;
                while (e < r.out.size() && r.out[e] >= '0' && r.out[e] <= '9') ++e;
                ASSERT_LE(e - i, 5u) << "seed " << seed;
                i = e;
            }
    }
}

// The generator's programs set every variable before reading it, so the
// proof must accept each; the JIT then runs them in proven mode, deep
// nesting, recursion and calls between siblings included, and must behave
// as the reference engine.
TEST(Pl0gen, ProgramsProvedAndRunInProvenMode) {
    for (const char* tool : {"quarnlex", "quarnsyn"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " is not built";
    testsupport::TempDir dir;
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
        pl0gen::Options o;
        o.seed = seed;
        o.withread = seed % 3 == 0;
        o.maxprocs = 3 + static_cast<int>(seed % 6);
        o.maxnesting = 1 + static_cast<int>(seed % 4);
        const auto p = pl0gen::generate(o);
        testsupport::spit(dir.file("g.pl0"), p.source);
        ASSERT_EQ(testsupport::run({"quarnlex", "g"}, dir.path()).status, 0) << p.source;
        ASSERT_EQ(testsupport::run({"quarnsyn", "g"}, dir.path()).status, 0) << p.source;
        const auto code = interptest::load(testsupport::slurp(dir.file("g.cod")));
        const pcode::Proof proof = pcode::prove(code);
        EXPECT_TRUE(proof.proven()) << pcode::refusaltext(proof) << "\n" << p.source;
        const auto ref = interptest::run(code, p.input, interpreter::Engine::reference);
        const auto jit = interptest::run(code, p.input, interpreter::Engine::jit);
        EXPECT_EQ(jit.mode, interpreter::jitmode(code));
        EXPECT_TRUE(interptest::agrees(ref, jit)) << "seed " << seed << ": " << jit.out << jit.error << "\n"
                                                  << ref.out << ref.error << "\n" << p.source;
    }
}

}  // namespace
