// quarnls through a real editor: headless Neovim with its own language
// client, set up by contrib/nvim/quarnls.lua, in a learner's session
// (tests/langserver/nvim/session.lua): the error shown at its place, a jump
// to a definition, hovers in Neovim's floating window, the completion menu
// Neovim makes of the server's list, references in its quickfix list, a
// rename of one of two same-named variables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/process.h"

namespace {

using nlohmann::json;

const std::string program =
    "var count;\n"          // 1
    "procedure bump;\n"     // 2
    "  var count;\n"        // 3
    "begin\n"               // 4
    "  count := 1\n"        // 5
    "end;\n"                // 6
    "begin\n"               // 7
    "  count := 0;\n"       // 8
    "  call bump;\n"        // 9
    "  totl := count\n"     // 10
    "end.\n";               // 11

TEST(Neovim, ALearnersSession) {
    if (::access("/usr/bin/nvim", X_OK) != 0) GTEST_SKIP() << "no neovim";
    testsupport::TempDir work;
    testsupport::spit(work.file("count.pl0"), program);
    const std::string source = QUARN_SOURCE_DIR;
    const auto r = testsupport::run(
        {"/usr/bin/nvim", "--headless", "--clean", "-n", "-c", "luafile " + source + "/tests/langserver/nvim/session.lua"},
        work.path(), {}, 120,
        {"PATH=" + testsupport::bindir() + ":/usr/bin:/bin", "HOME=" + work.path(), "XDG_CONFIG_HOME=" + work.path(),
         "XDG_DATA_HOME=" + work.path(), "XDG_STATE_HOME=" + work.path(), "XDG_CACHE_HOME=" + work.path(),
         "CONFIG=" + source + "/contrib/nvim/quarnls.lua", "SOURCE=" + work.file("count.pl0"),
         "RESULT=" + work.file("result.json")});
    ASSERT_FALSE(r.timedout);
    const std::string text = testsupport::slurp(work.file("result.json"));
    ASSERT_FALSE(text.empty()) << r.out << r.err;
    const json got = json::parse(text);
    ASSERT_FALSE(got.contains("failure")) << got.dump();
    EXPECT_EQ(got["filetype"], "pl0");
    // Neovim counts from 0: line 10, column 3 of the learner's screen.
    ASSERT_EQ(got["diagnostics"].size(), 1u) << got.dump();
    EXPECT_EQ(got["diagnostics"][0]["message"], "Error 11: Undeclared identifier !");
    EXPECT_EQ(got["diagnostics"][0]["lnum"], 9);
    EXPECT_EQ(got["diagnostics"][0]["col"], 2);
    EXPECT_EQ(got["diagnostics"][0]["end_col"], 6);
    EXPECT_EQ(got["cleared"], true);
    EXPECT_EQ(got["definition"], json::array({2, 10}));  // "procedure bump;": bump
    // Each name under the cursor as its floating window shows it.
    EXPECT_EQ(got["hovers"], json::object({
                                 {"count", {"variable count", "block main, level 0, address 3"}},
                                 {"bump", {"procedure bump", "block main, level 0, address 1, frame size 4"}},
                                 {"bump count", {"variable count", "block bump, level 1, address 3"}},
                             }));
    // The menu at each place: in an expression the constants and variables
    // in scope (bump's count hides the main one), after call procedures
    // only, at a statement's start its words and the variables.
    EXPECT_EQ(got["completions"], json::object({
                                      {"expression", {"count Variable"}},
                                      {"call", {"bump Function"}},
                                      {"statement", {"begin Keyword", "call Keyword", "count Variable", "end Keyword",
                                                     "if Keyword", "read Keyword", "while Keyword", "write Keyword",
                                                     "writeln Keyword"}},
                                  }));
    // The main count's declaration and uses, as the quickfix list counts from 1.
    EXPECT_EQ(got["references"], json::parse("[[1, 5], [8, 3], [10, 3], [10, 12]]"));
    EXPECT_EQ(got["lines"], json::array({"var count;", "procedure bump;", "  var inner;", "begin", "  inner := 1", "end;",
                                         "begin", "  count := 0;", "  call bump;", "  count := count + 1", "end."}));
}

}  // namespace
