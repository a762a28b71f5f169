// The translator on what the parser really writes: random programs through
// quarnlex and quarnsyn, then quarngen for both targets. Every code file the
// parser produces must translate; and where our assembler, linker and DOS
// runner are built, the DOS program must print what the interpreter prints.
#include <gtest/gtest.h>

#include <sstream>

#include "common/failure.h"
#include "pcode/pcode.h"
#include "tests/pl0gen/pl0gen.h"
#include "tests/support/process.h"
#include "translator/translator.h"

namespace {

using testsupport::exists;
using testsupport::run;

bool built(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        if (!exists(testsupport::bindir() + "/" + p)) return false;
    return true;
}

// The code file of a random program, or "" when a stage is missing or fails.
std::string compile(const testsupport::TempDir& dir, const pl0gen::Program& prog) {
    testsupport::spit(dir.file("p.pl0"), prog.source);
    if (run({"quarnlex", "p"}, dir.path()).status != 0) return "";
    if (run({"quarnsyn", "p"}, dir.path()).status != 0) return "";
    return testsupport::slurp(dir.file("p.cod"));
}

TEST(Chain, EveryParserOutputTranslates) {
    if (!built({"quarnlex", "quarnsyn"})) GTEST_SKIP() << "scanner or parser not built";
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
        pl0gen::Options o;
        o.seed = seed;
        o.withread = seed % 3 == 0;
        testsupport::TempDir dir;
        const std::string code = compile(dir, pl0gen::generate(o));
        ASSERT_FALSE(code.empty()) << "seed " << seed << " did not compile";
        for (bool os2 : {false, true}) {
            std::string out;
            try {
                translator::generate(code, true, os2, out);
            } catch (const common::Failure& f) {
                ADD_FAILURE() << "seed " << seed << ": " << f.message;
                continue;
            }
            std::istringstream in(out);
            for (std::string line; std::getline(in, line);)
                ASSERT_LE(line.size(), 79u) << "seed " << seed << ": " << line;
        }
    }
}

TEST(Chain, DosProgramPrintsWhatTheInterpreterPrints) {
    if (!built({"quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink", "dosrun"}))
        GTEST_SKIP() << "not every program of the path is built";
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        pl0gen::Options o;
        o.seed = seed;
        o.withread = seed % 2 == 0;
        const pl0gen::Program prog = pl0gen::generate(o);
        testsupport::TempDir dir;
        ASSERT_FALSE(compile(dir, prog).empty()) << "seed " << seed;
        const auto interp = run({"quarnrun", "p"}, dir.path(), prog.input);
        ASSERT_EQ(interp.status, 0) << interp.err;
        ASSERT_EQ(run({"quarngen", "p"}, dir.path()).status, 0);
        const auto as = run({"tasm", "p"}, dir.path());
        ASSERT_EQ(as.status, 0) << "seed " << seed << ": " << as.out << as.err;
        const auto ln = run({"tlink", "p"}, dir.path());
        ASSERT_EQ(ln.status, 0) << "seed " << seed << ": " << ln.out << ln.err;
        // DOS programs read CR LF line ends from the keyboard.
        std::string input;
        for (char c : prog.input) {
            if (c == '\n') input += '\r';
            input += c;
        }
        const auto dos = run({"dosrun", "p.exe"}, dir.path(), input);
        EXPECT_EQ(dos.status, 0) << "seed " << seed << ": " << dos.err;
        // Numbers are printed in fields of different widths (8 columns by the
        // interpreter, 7 by the runtime), so blanks are left out of the match.
        auto squeeze = [](const std::string& s) {
            std::string out;
            for (char c : s)
                if (c != ' ' && c != '\r') out += c;
            return out;
        };
        EXPECT_EQ(squeeze(dos.out), squeeze(interp.out)) << "seed " << seed;
    }
}

TEST(Chain, DosProgramPrintsEveryStringExactly) {
    if (!built({"quarngen", "tasm", "tlink", "dosrun"}))
        GTEST_SKIP() << "not every program of the path is built";
    const std::string strings[] = {
        "It's", "'", "$", "$$", "a$b", "cost: $5$", "tab\there", "cr\rlf\n",
        std::string("nul\0byte", 8), "Gr\x81\xe1\xdf \xff", std::string(61, 'z'),
        std::string(100, '\'') + std::string(100, '$') + "end", "", "last",
    };
    std::vector<pcode::Instruction> code{{pcode::CAL, 0, 1}, {pcode::INT, 0, 0}};
    std::string want;
    for (const std::string& s : strings) {
        code.push_back({pcode::PRS, 0, static_cast<int>(s.size())});
        for (unsigned char c : s) code.push_back({pcode::ASC, 0, c >= 128 ? c - 256 : c});
        code.push_back({pcode::PRL, 0, 0});
        want += s + "\r\n";
    }
    code.push_back({pcode::RET, 0, 0});
    std::string text;
    for (std::size_t i = 0; i < code.size(); ++i)
        text += pcode::formatline(static_cast<int>(i), code[i]);
    testsupport::TempDir dir;
    testsupport::spit(dir.file("s.cod"), text);
    ASSERT_EQ(run({"quarngen", "s"}, dir.path()).status, 0);
    const auto as = run({"tasm", "s"}, dir.path());
    ASSERT_EQ(as.status, 0) << as.out << as.err;
    const auto ln = run({"tlink", "s"}, dir.path());
    ASSERT_EQ(ln.status, 0) << ln.out << ln.err;
    const auto dos = run({"dosrun", "s.exe"}, dir.path());
    EXPECT_EQ(dos.status, 0) << dos.err;
    EXPECT_TRUE(dos.out == want) << dos.out;
}

}  // namespace
