// The runner agrees with DOSBox, a DOS that no one here wrote: the examples
// that read nothing, a few generated programs (both targets) and a program
// of our own that uses the other DOS functions run in one headless DOSBox
// batch, and each redirected output must equal
// what dosrun writes to standard output for the same executable.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/dosrun/fixture.h"
#include "tests/pl0gen/pl0gen.h"
#include "tests/support/dosbox.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int generated = 8;

TEST(DosBoxAgreement, SameExecutablesSameOutput) {
    const std::string dosbox = testsupport::onpath("dosbox");
    if (dosbox.empty()) GTEST_SKIP() << "DOSBox is not installed";
    for (const char* tool : {"quarn", "quarnlex", "quarnsyn", "quarngen", "tasm", "tlink"})
        if (!testsupport::exists(testsupport::bindir() + "/" + tool)) GTEST_SKIP() << tool << " is not built";
    testsupport::TempDir dir;

    // Sources by their 8.3 base names (DOSBox shows them in upper case).
    std::vector<std::pair<std::string, std::string>> sources;
    std::vector<fs::path> examples;
    for (const auto& e : fs::directory_iterator(std::string(QUARN_SOURCE_DIR) + "/examples"))
        if (e.path().extension() == ".pl0") examples.push_back(e.path());
    std::sort(examples.begin(), examples.end());
    for (fs::path p : examples) {
        fs::path in = p, out = p;
        if (fs::exists(in.replace_extension(".in")) || !fs::exists(out.replace_extension(".out"))) continue;
        sources.push_back({"e" + std::to_string(sources.size()), testsupport::slurp(p.string())});
    }
    for (int seed = 1; seed <= generated; ++seed) {
        pl0gen::Options o;
        o.seed = std::uint32_t(500 + seed);
        sources.push_back({"g" + std::to_string(seed), pl0gen::generate(o).source});
    }

    std::vector<std::string> exes;
    for (const auto& [base, text] : sources) {
        for (const char* target : {"d", "o"}) {
            const std::string name = base + target;
            testsupport::spit(dir.file(name + ".pl0"), text);
            std::vector<std::string> argv{"quarn", name};
            if (*target == 'o') argv.push_back("-2");
            auto r = testsupport::run(argv, dir.path());
            ASSERT_EQ(r.status, 0) << name << ": " << r.err;
            std::string upper = name;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            fs::rename(dir.file(name + ".exe"), dir.file(upper + ".EXE"));
            exes.push_back(upper);
        }
    }
    // Functions 02h, 09h, 30h and 40h. (No divide error: DOSBox's handler
    // returns to the faulting instruction, which then faults for ever.)
    auto own = dosruntest::program(R"(
        mov ax, cs
        mov ds, ax
        mov ah, 09h
        mov dx, text
        int 21h
        mov ah, 30h
        int 21h
        add al, '0'
        mov dl, al
        mov ah, 02h
        int 21h
        mov ah, 40h
        mov bx, 1
        mov cx, 3
        mov dx, crlf
        int 21h
        mov ax, 4C00h
        int 21h
    text: db 'version $'
    crlf: db 13, 10, '.'
    )");
    testsupport::spit(dir.file("OWN.EXE"), std::string(own.begin(), own.end()));
    exes.push_back("OWN");

    auto r = testsupport::dosboxbatch(dosbox, dir.path(), exes, 120);
    ASSERT_FALSE(r.timedout) << "DOSBox did not finish the batch";

    for (const auto& e : exes) {
        ASSERT_TRUE(testsupport::exists(dir.file(e + ".OUT"))) << e << ".OUT missing; DOSBox said:\n" << r.out << r.err;
        auto ours = testsupport::run({"dosrun", e + ".EXE"}, dir.path());
        EXPECT_EQ(ours.out, testsupport::slurp(dir.file(e + ".OUT"))) << e;
        EXPECT_EQ(ours.status, 0) << e << ": " << ours.err;
    }
}

}  // namespace
