// What every program shares: the base-name rule, the one main that answers
// --help and --version and turns anything thrown into one line and status 1,
// and those answers from each real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "common/basename.h"
#include "common/failure.h"
#include "common/fieldreader.h"
#include "common/outfile.h"
#include "common/programdir.h"
#include "common/text.h"
#include "common/toolmain.h"
#include "tests/support/process.h"

namespace {

TEST(StageBase, StripsOnlyATrailingExtensionOfOurOwn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"prog", "prog"},
        {"prog.pl0", "prog"},
        {"prog.cod", "prog"},
        {"prog.map", "prog"},
        {"../x/prog.cod", "../x/prog"},
        {"./prog", "./prog"},
        {"lab1.v2.pl0", "lab1.v2"},
        {"lab1.v2", "lab1.v2"},
        {"prog.pl0.bak", "prog.pl0.bak"},
        {"prog.pl0.pl0", "prog.pl0"},  // one extension only
        {"prog.PL0", "prog.PL0"},      // file names are case-sensitive here
        {"dir.pl0/prog", "dir.pl0/prog"},
        {".pl0", ".pl0"},  // a name, not an empty one
        {"dir/.pl0", "dir/.pl0"},
        {"", ""},
    };
    for (const auto& [arg, base] : cases) EXPECT_EQ(common::stagebase(arg), base) << arg;
}

namespace fs = std::filesystem;

// The names in a folder: no temporary file may be left beside the target.
std::set<std::string> names(const std::string& dir) {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
}

TEST(OutputFile, ReplacesWholeOrNotAtAll) {
    testsupport::TempDir dir;
    const std::string path = dir.file("out.txt");
    EXPECT_TRUE(common::writefile(path, "first"));
    EXPECT_TRUE(common::writefile(path, "second, longer"));
    EXPECT_EQ(testsupport::slurp(path), "second, longer");
    {
        // Opened and never committed: the old file stays as it was.
        common::OutputFile file(path);
        ASSERT_TRUE(file.opened());
        EXPECT_EQ(names(dir.path()).size(), 2u);  // the target and the file being written
    }
    EXPECT_EQ(testsupport::slurp(path), "second, longer");
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"out.txt"});
    // What fopen would refuse is refused at once.
    fs::create_directory(dir.file("folder"));
    EXPECT_FALSE(common::OutputFile(dir.file("folder")).opened());
    EXPECT_FALSE(common::OutputFile(dir.file("none/out.txt")).opened());
    // Through a link: the file it names is replaced, the link stays.
    fs::create_symlink("out.txt", dir.file("link"));
    EXPECT_TRUE(common::writefile(dir.file("link"), "through"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link")));
    EXPECT_EQ(testsupport::slurp(path), "through");
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"folder", "link", "out.txt"}));
    // A device is written in place, and a full one is a failure.
    if (testsupport::exists("/dev/full")) {
        EXPECT_FALSE(common::writefile("/dev/full", "x"));
    }
    if (testsupport::exists("/dev/null")) {
        EXPECT_TRUE(common::writefile("/dev/null", "x"));
    }
}

TEST(FieldReader, NumbersAsTheFormattedInputReadsThem) {
    struct Case {
        std::string text;
        std::size_t width;
        common::Field field;
        std::int32_t value;
        std::size_t end;  // where reading stopped
    };
    const std::vector<Case> cases = {
        {" \t\r\n 12 x", 0, common::Field::read, 12, 7},
        {"+7", 0, common::Field::read, 7, 2},
        {"-0012", 0, common::Field::read, -12, 5},
        {"", 0, common::Field::ended, 0, 0},
        {" \n ", 0, common::Field::ended, 0, 3},
        {"x1", 0, common::Field::nonumber, 0, 0},
        {"- 1", 0, common::Field::nonumber, 0, 1},  // the sign is taken
        {"99999999999", 0, common::Field::read, INT32_MAX, 11},
        {"-99999999999", 0, common::Field::read, INT32_MIN, 12},
        {"2147483648", 0, common::Field::read, INT32_MAX, 10},
        {"-2147483648", 0, common::Field::read, INT32_MIN, 11},
        // A width counts the sign and the digits, never the white space.
        {"  12345", 2, common::Field::read, 12, 4},
        {"-5", 1, common::Field::nonumber, 0, 1},
        {"-5", 2, common::Field::read, -5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " width " + std::to_string(c.width));
        std::size_t pos = 0;
        common::TextSource source(c.text, pos);
        std::int32_t value = 0;
        EXPECT_EQ(common::readfield(source, value, c.width), c.field);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(pos, c.end);
    }
    std::size_t pos = 0;
    common::TextSource words("  LIT 0\tabcdef", pos);
    EXPECT_EQ(words.word(3), "LIT");
    EXPECT_EQ(words.word(), "0");
    EXPECT_EQ(words.word(4), "abcd");
    EXPECT_EQ(words.word(), "ef");
    EXPECT_EQ(words.word(), "");
}

TEST(Text, HexAndUpper) {
    const std::vector<std::tuple<std::uint64_t, int, std::string>> cases = {
        {0, 1, "0"}, {0, 4, "0000"}, {0x9A, 2, "9A"}, {5, 4, "0005"}, {0xABCDE, 2, "ABCDE"}, {0xFFFFFFFF, 8, "FFFFFFFF"},
    };
    for (const auto& [v, width, text] : cases) EXPECT_EQ(common::hex(v, width), text);
    EXPECT_EQ(common::upper("dgroup _Text1\xe9"), "DGROUP _TEXT1\xe9");
}

TEST(ProgramDir, TheLibraryFolderIsBesideTheProgramsFolder) {
    const std::string dir = common::programdir();
    EXPECT_EQ(fs::path(dir), fs::canonical("/proc/self/exe").parent_path());
    EXPECT_EQ(fs::path(common::libraryfolder()), fs::path(dir).parent_path() / "lib" / "quarn");
}

// Runs toolmain on `args` with `body`, its standard streams captured.
struct Captured {
    int status;
    std::string out, err;
};

Captured runmain(std::vector<std::string> args, const common::ProgramBody& body) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    auto* oldout = std::cout.rdbuf(out.rdbuf());
    auto* olderr = std::cerr.rdbuf(err.rdbuf());
    const int status = common::toolmain(static_cast<int>(argv.size()), argv.data(),
                                        {"prog", "Usage: prog X\n", "  -x X           an option\n", "  X  the file\n", ""}, body);
    std::cout.rdbuf(oldout);
    std::cerr.rdbuf(olderr);
    return {status, out.str(), err.str()};
}

TEST(ToolMain, AnswersHelpAndVersionOnlyAsTheSoleArgument) {
    int calls = 0;
    auto body = [&](const std::vector<std::string>&) {
        ++calls;
        return 0;
    };
    auto r = runmain({"prog", "--help"}, body);
    EXPECT_EQ(r.status, 0);
    // --help and --version join the program's options in their columns.
    EXPECT_EQ(r.out,
              "Usage: prog X\n\nOptions:\n  -x X           an option\n  --help         show this text\n"
              "  --version      show the version\n\nFiles:\n  X  the file\n");
    r = runmain({"prog", "--version"}, body);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "prog (quarn) " QUARN_VERSION "\n");
    EXPECT_EQ(calls, 0);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"prog"}, {"prog", "--help", "x"}, {"prog", "x", "--version"}, {"prog", "-help"}, {"prog", "--HELP"}}) {
        r = runmain(args, body);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(calls, 5);
}

TEST(ToolMain, AnythingThrownIsOneLineAndStatusOne) {
    struct Case {
        std::function<void()> fail;
        std::string err;
    };
    const std::vector<Case> cases = {
        {[] { throw common::Failure("Cannot open source file x.pl0\n"); }, "Cannot open source file x.pl0\n"},
        {[] { throw std::runtime_error("two\nlines"); }, "prog: two lines\n"},
        {[] { throw std::bad_alloc(); }, "prog: out of memory\n"},
        {[] { throw 42; }, "prog: unexpected failure\n"},
    };
    for (const auto& c : cases) {
        const auto r = runmain({"prog", "x"}, [&](const std::vector<std::string>&) -> int {
            std::cout << "banner\n";
            c.fail();
            return 0;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "banner\n");
        EXPECT_EQ(r.err, c.err);
    }
    const auto r = runmain({"prog", "x"}, [](const std::vector<std::string>& args) { return args[1] == "x" ? 3 : 0; });
    EXPECT_EQ(r.status, 3);  // the body's own status passes unchanged
    EXPECT_EQ(r.err, "");
}

// Every program, as a user asks it.
TEST(Programs, AnswerHelpAndVersion) {
    const std::vector<std::string> programs = {"quarn", "quarnlex", "quarnsyn", "quarnrun", "quarngen",
                                               "tasm",  "tlink",    "dosrun",   "omflib"};
    testsupport::TempDir work;
    for (const auto& p : programs) {
        SCOPED_TRACE(p);
        const auto help = testsupport::run({p, "--help"}, work.path());
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind("Usage: " + p + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("\n  --version "), std::string::npos) << help.out;
        const auto version = testsupport::run({p, "--version"}, work.path());
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.out, p + " (quarn) " QUARN_VERSION "\n");
        // With anything more it is an ordinary argument again.
        const auto more = testsupport::run({p, "--help", "--version"}, work.path());
        EXPECT_NE(more.out, help.out);
    }
    const auto gen = testsupport::run({"quarngen", "--help"}, work.path());
    EXPECT_EQ(gen.out.rfind("Usage: quarngen NAME [-c] [-2]\n", 0), 0u) << gen.out;
}

// `quarn many -i | head -2`: a reader that has what it wants and closes the
// pipe is no error. A program whose output is still coming ends at once and
// says nothing, as SIGPIPE ends one (status 141 to a shell); a stage that
// writes only its banner does its work, whose status it keeps. The files
// are as after a complete run, or as after an interrupted one.
TEST(Programs, AReaderThatClosesThePipeEarlyIsNoError) {
    testsupport::TempDir work;
    for (const char* p : {"quarn", "quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink", "dosrun"})
        if (!testsupport::exists(testsupport::bindir() + "/" + p)) GTEST_SKIP() << p << " is not built yet";
    testsupport::spit(work.file("many.pl0"),
                      "var i;\nbegin i := 0; while i < 30000 do begin write(i); writeln; i := i + 1 end end.\n");
    for (const std::vector<std::string>& step : {std::vector<std::string>{"quarnlex", "many"}, {"quarnsyn", "many", "-l"},
                                                  {"quarngen", "many"}, {"tasm", "many"}, {"tlink", "many"}})
        ASSERT_EQ(testsupport::run(step, work.path()).status, 0) << step[0];
    struct Case {
        std::vector<std::string> argv;
        int lines;  // taken before the pipe is closed
        int status;
        std::string out;  // what was taken
    };
    const std::string banners = "PL/0-Compiler: Scanner\nPL/0-Compiler: Parser\n";
    const std::vector<Case> cases = {
        {{"quarnrun", "many"}, 2, 141, "       0\n       1\n"},
        {{"quarnrun", "many", "-t", "many.trace", "-s"}, 1, 141, "       0\n"},
        {{"dosrun", "many.exe"}, 1, 141, "     0 \r\n"},
        {{"dosrun", "--cpu=8086", "many.exe"}, 1, 141, "     0 \r\n"},
        {{"quarn", "--help"}, 0, 141, ""},
        {{"quarnrun", "--version"}, 0, 141, ""},
        // Only a banner to lose: the work is done all the same.
        {{"quarnlex", "many"}, 0, 0, ""},
        {{"quarngen", "many"}, 0, 0, ""},
        // The driver ends as its stage did, and cleans up as after an interrupt.
        {{"quarn", "many", "-i"}, 2, 141, banners},
        {{"quarn", "many", "-i"}, 4, 141, banners + "       0\n       1\n"},
        {{"quarn", "many", "-i", "-q"}, 1, 141, "       0\n"},
        {{"quarn", "many", "-e", "-q"}, 1, 141, "     0 \r\n"},
        {{"quarn", "many", "-e", "-2", "-q"}, 1, 141, "     0 \r\n"},
        {{"quarn", "many"}, 1, 0, "PL/0-Compiler: Scanner\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv) + " | head -" + std::to_string(c.lines));
        const auto r = testsupport::runclosing(c.argv, work.path(), c.lines);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        if (c.argv[0] == "quarnrun" && c.argv.size() > 2) {
            // The trace up to the end, in whole lines.
            const std::string trace = testsupport::slurp(work.file("many.trace"));
            EXPECT_FALSE(trace.empty());
            EXPECT_EQ(trace.back(), '\n');
        }
    }
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(work.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"many.pl0", "many.exe", "many.map", "many.trace"}));
}

// One line of a manual page as it shows: the font macro gone (alternating
// ones join their arguments, as .IB name .pcl shows name.pcl), font escapes
// gone, "\-" a hyphen.
std::string roffshown(const std::string& line) {
    std::string text = line;
    if (!line.empty() && line[0] == '.') {
        const auto blank = line.find(' ');
        const std::string macro = line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
        const bool alternating = macro.size() == 2 && macro != "TP" && macro != "TQ";
        text.clear();
        bool quoted = false, first = true;
        for (std::size_t i = blank == std::string::npos ? line.size() : blank + 1; i < line.size(); ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else if (line[i] == ' ' && !quoted) {
                if (!alternating && !first) text += ' ';
                first = true;
            } else {
                text += line[i];
                first = false;
            }
        }
    }
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The heads of the items (.TP, .TQ) of one section of a manual page.
std::vector<std::string> itemheads(const std::string& page, const std::string& section) {
    std::istringstream in(page);
    std::vector<std::string> heads;
    bool inside = false, head = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0) {
            inside = line == ".SH " + section;
            continue;
        }
        if (inside && head) heads.push_back(roffshown(line));
        head = inside && (line == ".TP" || line == ".TQ");
    }
    return heads;
}

// The options named in `text`: -x, --word, --word=value, and -- alone.
std::set<std::string> optionsin(const std::string& text) {
    static const std::regex option(R"((^|[\s,\[(])(--?[A-Za-z0-9][A-Za-z0-9-]*(=[A-Za-z0-9]+)?|--)(?=$|[\s,\])]))");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert((*it)[2]);
    return found;
}

// Whether `help` shows `word` as a word of its own.
bool shows(const std::string& help, const std::string& word) {
    for (auto at = help.find(word); at != std::string::npos; at = help.find(word, at + 1)) {
        const char before = at == 0 ? ' ' : help[at - 1];
        const char after = at + word.size() < help.size() ? help[at + word.size()] : ' ';
        if (std::string_view(" [,\n").find(before) != std::string_view::npos &&
            std::string_view(" ],\n").find(after) != std::string_view::npos)
            return true;
    }
    return false;
}

// Each program's --help names every option and file its manual page lists,
// and the manual every option the help names: one cannot fall behind.
TEST(Programs, HelpNamesEveryOptionAndFileOfTheManual) {
    testsupport::TempDir work;
    for (const std::string p : {"quarn", "quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink", "dosrun"}) {
        SCOPED_TRACE(p);
        const std::string page = testsupport::slurp(std::string(QUARN_SOURCE_DIR) + "/man/" + p + ".1");
        ASSERT_FALSE(page.empty());
        const std::string help = testsupport::run({p, "--help"}, work.path()).out;
        std::set<std::string> manoptions;
        for (const std::string& head : itemheads(page, "OPTIONS"))
            for (const std::string& o : optionsin(head)) {
                manoptions.insert(o.substr(0, o.find('=') + 1));
                // --budget=n is --budget N in the help; --cpu=jit is itself.
                EXPECT_TRUE(shows(help, o) || shows(help, o.substr(0, o.find('=')))) << o << " in\n" << help;
            }
        const std::string helpoptions = help.substr(0, help.find("\nFiles:"));
        for (const std::string& o : optionsin(helpoptions.substr(helpoptions.find("\nOptions:")))) {
            if (o == "--help" || o == "--version") continue;
            EXPECT_TRUE(manoptions.count(o.substr(0, o.find('=') + 1))) << o << " is not in man/" << p << ".1";
        }
        static const std::regex file(R"((name|program)(\.[a-z0-9]+)|lib/quarn/([a-z0-9]+\.[a-z0-9]+))");
        int files = 0;
        for (const std::string& head : itemheads(page, "FILES"))
            for (auto it = std::sregex_iterator(head.begin(), head.end(), file); it != std::sregex_iterator(); ++it) {
                const auto& m = *it;
                const std::string name = m[3].matched ? m[3].str() : common::upper(m[1].str()) + m[2].str();
                EXPECT_TRUE(shows(help, name)) << name << " in\n" << help;
                ++files;
            }
        EXPECT_GT(files, 0) << "no files found in man/" << p << ".1";
    }
}

}  // namespace
