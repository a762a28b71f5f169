// The toolchain as a user installs it: every manual page passes man's own
// checks, an install into a fresh prefix and the Debian package each compile
// and run the examples from an unrelated folder exactly as the build tree
// does, the bash completion offers each program its inputs and options, and
// the Vim syntax file tells words, strings, comments and wrong characters
// apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;
using testsupport::slurp;
using testsupport::TempDir;

// Every program of the toolchain; each has a manual page of its own name.
const std::vector<std::string> programs = {"quarn",    "quarnlex", "quarnsyn", "quarnrun",
                                           "quarngen", "tasm",     "tlink",    "dosrun", "quarnls"};

// Only the system's folders: an installed quarn must find its stages beside
// itself, never in the build tree.
const std::string systempath = "PATH=/usr/bin:/bin";

// What the scanner and the parser show on every run, ahead of the program's
// own output.
const std::string banners = "PL/0-Compiler: Scanner\nPL/0-Compiler: Parser\n";

std::string source(const std::string& rel) { return std::string(QUARN_SOURCE_DIR) + "/" + rel; }

bool executable(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The pages of one section (".1": the programs, ".7": the language), or of
// both.
std::vector<std::string> manpages(const std::string& section = "") {
    std::vector<std::string> pages;
    for (const auto& entry : fs::directory_iterator(source("man"))) {
        const auto ext = entry.path().extension();
        if (section.empty() ? ext == ".1" || ext == ".7" : ext == section) pages.push_back(entry.path().string());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

// The example sources, by base name.
std::vector<std::string> examples() {
    std::vector<std::string> names;
    if (!fs::is_directory(source("examples"))) return names;
    for (const auto& entry : fs::directory_iterator(source("examples")))
        if (entry.path().extension() == ".pl0") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What one run of quarn left: its streams, its status and the files in
// the folder afterwards with their contents.
struct Outcome {
    testsupport::RunResult result;
    std::map<std::string, std::string> files;
};

// Copies example NAME into a fresh folder and runs BIN/quarn on it there
// with the given options, the example's input (NAME.in) on standard input.
Outcome runexample(const std::string& bin, const std::string& name,
                   const std::vector<std::string>& options) {
    TempDir work;
    fs::copy_file(source("examples/" + name + ".pl0"), work.file(name + ".pl0"));
    std::vector<std::string> argv = {bin + "/quarn", name};
    argv.insert(argv.end(), options.begin(), options.end());
    Outcome o;
    o.result = run(argv, work.path(), slurp(source("examples/" + name + ".in")), 300, {systempath});
    for (const auto& entry : fs::directory_iterator(work.path()))
        o.files[entry.path().filename().string()] = slurp(entry.path().string());
    return o;
}

// The option sets a tree can run: interpreting always; the DOS path for both
// targets when the tree holds the assembler, linker and runner.
std::vector<std::vector<std::string>> optionsets(const std::string& bin) {
    std::vector<std::vector<std::string>> sets = {{"-i"}};
    if (executable(bin + "/tasm") && executable(bin + "/tlink") && executable(bin + "/dosrun")) {
        sets.push_back({"-e"});
        sets.push_back({"-2", "-e"});
    }
    return sets;
}

// An installed tree must behave like the build tree on every example:
// the same output, messages, status and files left behind, byte for byte
// (the examples' own test holds the build tree to their expected output).
void expectlikebuild(const std::string& bin) {
    const auto names = examples();
    if (names.empty()) GTEST_SKIP() << "no examples yet";
    for (const auto& options : optionsets(bin)) {
        for (const auto& name : names) {
            std::string label = name;
            for (const auto& o : options) label += " " + o;
            SCOPED_TRACE(label);
            const Outcome want = runexample(QUARN_BIN_DIR, name, options);
            const Outcome got = runexample(bin, name, options);
            EXPECT_FALSE(got.result.timedout);
            EXPECT_EQ(got.result.out, want.result.out);
            EXPECT_EQ(got.result.err, want.result.err);
            EXPECT_EQ(got.result.status, want.result.status);
            EXPECT_EQ(got.files, want.files);
            // Not merely the same as the build tree: the example's own output.
            const std::string expected = source("examples/" + name + ".out");
            if (testsupport::exists(expected)) {
                EXPECT_EQ(got.result.status, 0) << got.result.err;
                if (options == std::vector<std::string>{"-i"}) {
                    EXPECT_EQ(got.result.out, banners + slurp(expected));
                }
            }
        }
    }
}

// The same files, byte for byte, in two folders (the programs' ../lib/quarn).
void expectsamefolder(const std::string& want, const std::string& got) {
    if (!fs::is_directory(want)) return;
    for (const auto& entry : fs::directory_iterator(want)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(got + "/" + name));
        EXPECT_EQ(slurp(got + "/" + name), slurp(entry.path().string()));
    }
}

// Installs the build tree into PREFIX, as `make install` does.
void install(const std::string& prefix) {
    const auto r = run({QUARN_CMAKE, "--install", QUARN_BUILD_DIR, "--prefix", prefix}, prefix);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// ---- Manual pages ----

TEST(ManPages, PassManWarnings) {
    if (!executable("/usr/bin/man")) GTEST_SKIP() << "man-db not installed";
    TempDir work;
    for (const auto& page : manpages()) {
        SCOPED_TRACE(page);
        const auto r = run({"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", page}, work.path(), {}, 60,
                           {"MANWIDTH=80", "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos);
    }
}

TEST(ManPages, HaveTheUsualSectionsInOrder) {
    const std::vector<std::string> sections = {"NAME",  "SYNOPSIS",    "DESCRIPTION", "OPTIONS",
                                               "FILES", "EXIT STATUS", "EXAMPLES",    "SEE ALSO"};
    for (const auto& page : manpages(".1")) {
        SCOPED_TRACE(page);
        const std::string text = slurp(page);
        std::vector<std::string> found;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(".SH ", 0) != 0) continue;
            std::string name = line.substr(4);
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            if (std::find(sections.begin(), sections.end(), name) != sections.end()) found.push_back(name);
        }
        EXPECT_EQ(found, sections);
        // The page's title and NAME line name its own program.
        const std::string program = fs::path(page).stem().string();
        EXPECT_NE(text.find("\n" + program + " \\- "), std::string::npos);
    }
}

TEST(ManPages, EveryProgramHasOneAndEveryReferenceExists) {
    std::set<std::string> pages;  // "name.section"
    for (const auto& page : manpages()) pages.insert(fs::path(page).filename().string());
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        EXPECT_TRUE(pages.count(program + ".1"));
    }
    // References to our own programs and to the language must lead to a
    // page; other programs' pages (dosbox, kill) are the system's business.
    const std::regex reference(R"(\.BR (\w+) \(([17])\))");
    for (const auto& page : manpages()) {
        const std::string text = slurp(page);
        for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it) {
            const std::string name = (*it)[1].str();
            if (name.rfind("quarn", 0) != 0 && name != "pl0" &&
                std::find(programs.begin(), programs.end(), name) == programs.end())
                continue;
            SCOPED_TRACE(page + " refers to " + name);
            EXPECT_TRUE(pages.count(name + "." + (*it)[2].str()));
        }
        // Every program's page leads to the language and the user's guide.
        if (fs::path(page).extension() == ".1") {
            SCOPED_TRACE(page);
            EXPECT_NE(text.find(".BR pl0 (7)"), std::string::npos);
            EXPECT_NE(text.find("share/doc/quarn/README.md"), std::string::npos);
        }
    }
}

// ---- Install into a prefix ----

TEST(Install, PrefixTreeRunsTheExamplesFromAnyFolder) {
    TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
    if (!executable(prefix.file("bin/quarn"))) GTEST_SKIP() << "quarn not built";
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        EXPECT_EQ(executable(prefix.file("bin/" + program)), executable(std::string(QUARN_BIN_DIR) + "/" + program));
        if (executable(prefix.file("bin/" + program))) {
            EXPECT_TRUE(testsupport::exists(prefix.file("share/bash-completion/completions/" + program)));
            EXPECT_TRUE(testsupport::exists(prefix.file("share/man/man1/" + program + ".1.gz")));
        }
    }
    expectsamefolder(std::string(QUARN_BUILD_DIR) + "/lib/quarn", prefix.file("lib/quarn"));
    for (const auto& name : examples())
        EXPECT_TRUE(testsupport::exists(prefix.file("share/doc/quarn/examples/" + name + ".pl0")));
    EXPECT_TRUE(testsupport::exists(prefix.file("share/man/man7/pl0.7.gz")));
    // The guide the manual pages point to.
    EXPECT_TRUE(testsupport::exists(prefix.file("share/doc/quarn/README.md")));
    expectlikebuild(prefix.file("bin"));
}

TEST(Install, UninstallRemovesWhatWasInstalledAndNothingElse) {
    TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
    // The manifest as cmake writes it: one installed file a line.
    std::string manifest;
    for (const auto& e : fs::recursive_directory_iterator(prefix.path()))
        if (!e.is_directory()) manifest += e.path().string() + "\n";
    ASSERT_FALSE(manifest.empty());
    TempDir work;
    testsupport::spit(work.file("install_manifest.txt"), manifest);
    testsupport::spit(prefix.file("bin/other"), "someone else's");
    const auto r = run({QUARN_CMAKE, "-DMANIFEST=" + work.file("install_manifest.txt"), "-P",
                        source("cmake/uninstall.cmake")},
                       work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(prefix.path()))
        left.insert(fs::relative(e.path(), prefix.path()).string());
    // Shared folders stay, ours go.
    for (const auto& name : left) EXPECT_EQ(name.find("quarn"), std::string::npos) << name;
    EXPECT_TRUE(left.count("bin/other"));
    EXPECT_FALSE(testsupport::exists(work.file("install_manifest.txt")));
}

TEST(ManPages, NameTheToolchainsVersion) {
    // The version is the project's; a page that names another went stale.
    for (const auto& page : manpages()) {
        SCOPED_TRACE(page);
        const std::string text = slurp(page);
        const auto th = text.find("\n.TH ");
        ASSERT_NE(th, std::string::npos);
        const std::string line = text.substr(th + 1, text.find('\n', th + 1) - th - 1);
        EXPECT_NE(line.find("\"quarn " QUARN_VERSION "\""), std::string::npos) << line;
    }
}

TEST(Package, ChangelogNamesThePackagesVersion) {
    const std::string changelog = slurp(source("cmake/debian/changelog"));
    EXPECT_EQ(changelog.rfind("quarn (" QUARN_VERSION ") ", 0), 0u) << changelog.substr(0, changelog.find('\n'));
}

TEST(Install, ManFindsTheInstalledPages) {
    if (!executable("/usr/bin/man")) GTEST_SKIP() << "man-db not installed";
    TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
    for (const auto& program : programs) {
        if (!executable(prefix.file("bin/" + program))) continue;
        SCOPED_TRACE(program);
        const auto r = run({"/usr/bin/man", "-M", prefix.file("share/man"), program}, prefix.path(), {}, 60,
                           {"MANWIDTH=80", "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos);
    }
    const auto r = run({"/usr/bin/man", "-M", prefix.file("share/man"), "7", "pl0"}, prefix.path(), {}, 60,
                       {"MANWIDTH=80", "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("GRAMMAR"), std::string::npos);
}

// ---- Debian package ----

TEST(Package, DebHasItsDependenciesAndRunsTheExamples) {
    if (!executable("/usr/bin/dpkg-deb") || !executable("/usr/bin/dpkg") || !executable(QUARN_CPACK))
        GTEST_SKIP() << "no dpkg or cpack";
    if (!executable(std::string(QUARN_BIN_DIR) + "/quarn")) GTEST_SKIP() << "quarn not built";
    TempDir out;
    const auto built = run({QUARN_CPACK, "-G", "DEB", "--config", std::string(QUARN_BUILD_DIR) + "/CPackConfig.cmake",
                            "-B", out.path()},
                           out.path(), {}, 300);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::string deb;
    for (const auto& entry : fs::directory_iterator(out.path()))
        if (entry.path().extension() == ".deb") deb = entry.path().string();
    ASSERT_FALSE(deb.empty()) << built.out;

    // Only the C and C++ runtime: the runner loads Unicorn only when asked.
    const auto fields = run({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}, out.path());
    ASSERT_EQ(fields.status, 0) << fields.err;
    std::set<std::string> depends;
    const std::regex package(R"(([a-z0-9][a-z0-9.+-]*)(\s*\([^)]*\))?\s*(,|$))");
    const std::string line = fields.out.substr(0, fields.out.find('\n'));
    for (std::sregex_iterator it(line.begin(), line.end(), package), end; it != end; ++it)
        depends.insert((*it)[1].str());
    const std::set<std::string> allowed = {"libc6", "libgcc-s1", "libstdc++6"};
    for (const auto& d : depends) {
        SCOPED_TRACE(d);
        if (!QUARN_INSTRUMENTED) {
            EXPECT_TRUE(allowed.count(d)) << "unexpected dependency in: " << line;
        }
    }
    EXPECT_TRUE(depends.count("libc6")) << line;
    EXPECT_TRUE(depends.count("libstdc++6")) << line;
    EXPECT_EQ(depends.count("libunicorn2"), 0u) << line;

    // lintian finds no error (its warnings and notes are listed in the
    // package's history where they stay for a reason).
    if (executable("/usr/bin/lintian")) {
        const auto lint = run({"/usr/bin/lintian", "--fail-on", "error", deb}, out.path(), {}, 300);
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
    }

    TempDir root;
    const auto unpacked = run({"/usr/bin/dpkg", "-x", deb, root.path()}, root.path());
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_TRUE(testsupport::exists(root.file("usr/share/man/man1/quarn.1.gz")));
    EXPECT_TRUE(testsupport::exists(root.file("usr/share/doc/quarn/copyright")));
    EXPECT_TRUE(testsupport::exists(root.file("usr/share/doc/quarn/changelog.gz")));
    expectsamefolder(std::string(QUARN_BUILD_DIR) + "/lib/quarn", root.file("usr/lib/quarn"));
    expectlikebuild(root.file("usr/bin"));
}

// ---- bash completion ----

// Completes WORDS (the last one being completed) in FOLDER as bash does for
// the command WORDS[0], and gives back the offered words, sorted, one a line.
std::string complete(const std::string& folder, const std::vector<std::string>& words) {
    std::string script = "source '" + source("contrib/quarn.bash-completion") + "'\nCOMP_WORDS=(";
    for (const auto& w : words) script += "'" + w + "' ";
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
    script += "fn=$(complete -p " + words[0] + " | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')\n";
    script += "$fn\nprintf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
    const auto r = run({"/bin/bash", "--norc", "-c", script}, folder);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Completion, OffersEachProgramItsInputsAndOptions) {
    if (!executable("/bin/bash")) GTEST_SKIP() << "no bash";
    TempDir work;
    for (const char* f : {"primes.pl0", "prog.pl0", "prog.lst", "prog.tok", "prog.cod", "prog.asm", "prog.obj",
                          "prog.exe", "sub/inner.pl0"})
        testsupport::spit(work.file(f), "");
    struct Case {
        std::vector<std::string> words;
        std::string offered;
    };
    const std::vector<Case> cases = {
        // quarn: sources and folders first, then each option once
        {{"quarn", ""}, "primes.pl0\nprog.pl0\nsub\n"},
        {{"quarn", "pr"}, "primes.pl0\nprog.pl0\n"},
        {{"quarn", "sub/"}, "sub/inner.pl0\n"},
        {{"quarn", "prog", ""}, "-2\n-e\n-i\n-k\n-q\n"},
        // Once -i is given, -e and -2 change nothing; the interpreter's options do.
        {{"quarn", "prog", "-i", ""}, "--exact\n-d\n-k\n-n\n-q\n-s\n-t\n-x\n"},
        {{"quarn", "prog", "-e", "-2", "-"}, "-i\n-k\n-q\n"},
        {{"quarn", "prog", "-i", "-q", "-k", "-t", "-s", "-n", "-d", "-x", ""}, "--exact\n"},
        {{"quarn", "prog", "-i", "-q", "-k", "-t", "-s", "-n", "--exact", "-d", "-x", ""}, "\n"},
        {{"quarn", "--"}, "--help\n--version\n"},
        // Options before the source, as quarn takes them.
        {{"quarn", "-"}, "-2\n-e\n-i\n-k\n-q\n"},
        {{"quarn", "-i", "p"}, "primes.pl0\nprog.pl0\n"},
        {{"quarn", "-i", "prog", ""}, "--exact\n-d\n-k\n-n\n-q\n-s\n-t\n-x\n"},
        {{"quarn", "-i", "-n", "5", "p"}, "primes.pl0\nprog.pl0\n"},
        {{"quarnlex", "--v"}, "--version\n"},
        // the stages: the file each reads
        {{"quarnlex", "p"}, "primes.pl0\nprog.pl0\n"},
        {{"quarnsyn", "p"}, "prog.tok\n"},
        {{"quarnrun", "p"}, "prog.cod\n"},
        {{"quarngen", "p"}, "prog.cod\n"},
        {{"quarngen", "prog", "-c", ""}, "-2\n"},
        {{"quarnsyn", "prog", ""}, "-l\n"},
        {{"quarnrun", "prog", "-s", ""}, "--exact\n-d\n-n\n-t\n-x\n"},
        {{"tasm", "p"}, "prog.asm\n"},
        {{"tlink", "p"}, "prog.obj\n"},
        {{"tlink", "prog", ""}, "\n"},
        // dosrun: options, then the executable, then nothing of ours
        {{"dosrun", "p"}, "prog.exe\n"},
        {{"dosrun", "--c"}, "--cpu=8086\n--cpu=jit\n--cpu=unicorn\n"},
        {{"dosrun", "--h"}, "--help\n"},
        {{"dosrun", "--budget", "9", "--h"}, "\n"},
        {{"dosrun", "--budget", ""}, "\n"},
        {{"dosrun", "--budget", "99", "p"}, "prog.exe\n"},
        {{"dosrun", "prog.exe", ""}, "\n"},
        // quarnls: its options only, and only first
        {{"quarnls", "--"}, "--help\n--stdio\n--version\n"},
        {{"quarnls", "--stdio", ""}, "\n"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& w : c.words) label += "[" + w + "]";
        SCOPED_TRACE(label);
        EXPECT_EQ(complete(work.path(), c.words), c.offered);
    }
}

// ---- Vim syntax ----

TEST(VimSyntax, ClassifiesWordsStringsCommentsAndWrongCharacters) {
    if (!executable("/usr/bin/vim")) GTEST_SKIP() << "no vim";
    TempDir work;
    testsupport::spit(work.file("t.pl0"),
                      "(* note *) const k = 7;\nbegin write('it''s', k); Begin end.\nend_x BEGIN xBeGin _a\n");
    struct Case {
        int line, column;
        std::string group;
    };
    const std::vector<Case> cases = {
        {1, 4, "pl0Comment"}, {1, 12, "pl0Declare"}, {1, 22, "pl0Number"}, {2, 1, "pl0Statement"},
        {2, 7, "pl0IO"},      {2, 13, "pl0String"},  {2, 16, "pl0Quote"},  {2, 26, "pl0Error"},
        // As the scanner reads them: only the B of Begin is wrong, "_" ends a
        // name, a capital inside a name is part of it.
        {2, 27, ""},          {3, 1, "pl0Statement"}, {3, 4, "pl0Error"},  {3, 5, ""},
        {3, 7, "pl0Error"},   {3, 11, "pl0Error"},   {3, 14, ""},          {3, 20, "pl0Error"},
        {3, 21, ""},
    };
    std::string expr;
    for (const auto& c : cases)
        expr += "synIDattr(synID(" + std::to_string(c.line) + "," + std::to_string(c.column) + ",1),'name').' '.";
    expr += "''";
    const auto r = run({"/usr/bin/vim", "-Nu", "NONE", "-es", "-c", "set rtp^=" + source("contrib/vim"), "-c",
                        "filetype on", "-c", "syntax on", "-c", "e t.pl0", "-c", "redir! > out.txt", "-c",
                        "echo &filetype " + expr, "-c", "redir END", "-c", "qa!"},
                       work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = "pl0 ";
    for (const auto& c : cases) want += c.group + " ";
    std::string got = slurp(work.file("out.txt"));
    got.erase(0, got.find_first_not_of('\n'));
    EXPECT_EQ(got, want);
}

}  // namespace
