// Every program of the toolchain against the inputs users get wrong: missing,
// a folder, empty, cut short, binary, huge, odd names, an output that cannot
// be created. Each run must end by itself with status 0 or 1, a failure must
// say why on standard error, no sanitizer may speak, and no file the user gave
// may be changed or removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "tests/support/process.h"

namespace fs = std::filesystem;
using testsupport::exists;
using testsupport::slurp;
using testsupport::spit;

namespace {

const char* const source =
    "(* a little of everything *)\n"
    "const n = 5;\n"
    "var i, f;\n"
    "procedure fact;\n"
    "begin if i > 1 then begin f := f * i; i := i - 1; call fact end end;\n"
    "begin\n"
    "  i := n; f := 1; call fact;\n"
    "  write('5! = ', f); writeln\n"
    "end.\n";

// Valid inputs for every stage, made once by the real chain, as far as the
// chain goes.
struct Chain {
    std::map<std::string, std::string> files;  // extension -> bytes
};

const Chain& chain() {
    static const Chain made = [] {
        Chain c;
        testsupport::TempDir dir;
        spit(dir.file("prog.pl0"), source);
        c.files[".pl0"] = source;
        auto step = [&](std::vector<std::string> argv, std::vector<const char*> made) {
            if (!exists(testsupport::bindir() + "/" + argv[0]) ||
                testsupport::run(argv, dir.path()).status != 0)
                return false;
            for (const char* ext : made) c.files[ext] = slurp(dir.file(std::string("prog") + ext));
            return true;
        };
        step({"quarnlex", "prog"}, {".lst", ".tok"}) && step({"quarnsyn", "prog"}, {".cod"}) &&
            step({"quarngen", "prog", "-c"}, {".asm"}) && step({"tasm", "prog"}, {".obj"}) &&
            step({"tlink", "prog"}, {".exe"});
        return c;
    }();
    return made;
}

struct Program {
    const char* name;
    std::vector<const char*> inputs;  // extensions the program reads
    const char* output;               // first file it creates, or "" for none
    std::vector<const char*> extra;   // arguments after the name
    const char* nameext;              // what to append to the name argument
};

const Program programs[] = {
    {"quarnlex", {".pl0"}, ".lst", {}, ""},
    {"quarnsyn", {".tok", ".lst"}, ".err", {}, ""},
    {"quarnrun", {".cod"}, "", {}, ""},
    {"quarngen", {".cod"}, ".asm", {"-c"}, ""},
    {"tasm", {".asm"}, ".obj", {}, ""},
    {"tlink", {".obj"}, ".exe", {}, ""},
    {"dosrun", {".exe"}, "", {}, ".exe"},
    {"quarn", {".pl0"}, "", {"-i"}, ""},
    {"quarn", {".pl0"}, "", {}, ""},
};

enum class Damage { missing, folder, empty, cut, binary, huge, oddname, blocked, unreadable };

struct DamageCase {
    Damage kind;
    const char* label;
    bool mustfail;  // the run cannot succeed, so status 1 is required
};

const DamageCase damages[] = {
    {Damage::missing, "missing", true},     {Damage::folder, "folder", true},
    {Damage::empty, "empty", false},        {Damage::cut, "cut", false},
    {Damage::binary, "binary", false},      {Damage::huge, "huge", false},
    {Damage::oddname, "oddname", false},    {Damage::blocked, "blocked", true},
    {Damage::unreadable, "unreadable", true},
};

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Large but plausible: the valid input repeated, so every reader goes deep.
std::string huge(const std::string& valid) {
    std::string s;
    const std::string unit = valid.empty() ? std::string("x") : valid;
    while (s.size() < (8u << 20)) s += unit;
    return s;
}

void checkone(const Program& p, const DamageCase& d) {
    const Chain& c = chain();
    if (!exists(testsupport::bindir() + "/" + p.name)) GTEST_SKIP() << p.name << " not built";
    for (const char* ext : p.inputs)
        if (!c.files.count(ext)) GTEST_SKIP() << "no stage makes " << ext << " yet";
    if (d.kind == Damage::unreadable && geteuid() == 0) GTEST_SKIP() << "root reads everything";

    testsupport::TempDir dir;
    const std::string base = d.kind == Damage::oddname ? "a b;$(touch pwned)'q\"" : "prog";
    std::map<std::string, std::string> given;  // path -> bytes, what the user gave
    unsigned seed = 1;
    for (const char* ext : p.inputs) {
        const std::string path = dir.file(base + ext);
        const std::string& valid = c.files.at(ext);
        std::string data = valid;
        switch (d.kind) {
            case Damage::missing: continue;
            case Damage::folder: fs::create_directory(path); continue;
            case Damage::empty: data.clear(); break;
            case Damage::cut: data = valid.substr(0, valid.size() / 2); break;
            case Damage::binary: data = noise(4096, seed++); break;
            case Damage::huge: data = huge(valid); break;
            default: break;
        }
        spit(path, data);
        if (d.kind == Damage::unreadable) fs::permissions(path, fs::perms::none);
        given[path] = data;
    }
    if (d.kind == Damage::blocked) fs::create_directory(dir.file(base + p.output));

    std::vector<std::string> argv{p.name, base + p.nameext};
    for (const char* a : p.extra) argv.push_back(a);
    const auto r = testsupport::run(argv, dir.path(), "", 120);

    ASSERT_FALSE(r.timedout) << "did not end";
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
    if (d.mustfail) {
        EXPECT_EQ(r.status, 1) << r.err;
    }
    if (r.status != 0) {
        EXPECT_FALSE(r.err.empty()) << "a failure must say why";
    }
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir.file("pwned"))) << "a file name ran as a command";
    for (const auto& [path, data] : given) {
        // The parser removes the listing after a complete run, by design.
        if (r.status == 0 && std::string(p.name) == "quarnsyn" && path.ends_with(".lst")) continue;
        ASSERT_TRUE(exists(path)) << path << " was removed";
        if (d.kind == Damage::unreadable) continue;
        EXPECT_TRUE(slurp(path) == data) << path << " was changed";
    }
}

class BadInput : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(BadInput, EndsCleanly) {
    checkone(programs[std::get<0>(GetParam())], damages[std::get<1>(GetParam())]);
}

// Every program with every damage; an output can be blocked only where the
// program writes one.
std::vector<std::tuple<int, int>> allcases() {
    std::vector<std::tuple<int, int>> cases;
    for (int pi = 0; pi < static_cast<int>(std::size(programs)); ++pi)
        for (int di = 0; di < static_cast<int>(std::size(damages)); ++di)
            if (damages[di].kind != Damage::blocked || *programs[pi].output)
                cases.emplace_back(pi, di);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    AllPrograms, BadInput, testing::ValuesIn(allcases()),
    [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
        const Program& p = programs[std::get<0>(info.param)];
        std::string name = p.name;
        for (const char* a : p.extra) name += std::string("_") + (a + 1);
        return name + "_" + damages[std::get<1>(info.param)].label;
    });

// A name from the command line that holds a control byte: every message that
// shows it, from the stage itself or passed on by quarn, shows the byte as
// \xhh, so nothing a name holds can act on the terminal.
const std::string escname = "a\x1b[2Jb";

struct EscapeCase {
    const char* label;
    std::vector<std::string> argv;   // NAME stands for escname
    std::vector<const char*> given;  // inputs made by the chain, as NAME.ext
    const char* blocked;             // a folder where this file should be written, or ""
    const char* commands = "";       // the debugger's command file "cmds", or ""
    int status = 1;
};

void PrintTo(const EscapeCase& e, std::ostream* os) { *os << e.label; }

const EscapeCase escapecases[] = {
    {"quarnlex_source", {"quarnlex", "NAME"}, {}, ""},
    {"quarnlex_listing", {"quarnlex", "NAME"}, {".pl0"}, "NAME.lst"},
    {"quarnlex_usage", {"./NAME"}, {}, ""},
    {"quarnsyn_tokens", {"quarnsyn", "NAME"}, {}, ""},
    {"quarnsyn_errlist", {"quarnsyn", "NAME"}, {".tok", ".lst"}, "NAME.err"},
    {"quarnrun_code", {"quarnrun", "NAME"}, {}, ""},
    {"quarnrun_trace", {"quarnrun", "NAME", "-t", "NAME.trace"}, {".cod"}, "NAME.trace"},
    {"quarnrun_commands", {"quarnrun", "NAME", "-d", "-x", "NAME.cmd"}, {".cod"}, ""},
    {"quarnrun_debugger", {"quarnrun", "NAME", "-d", "-x", "cmds"}, {".cod"}, "", "print NAME\nquit\n", 0},
    {"quarngen_code", {"quarngen", "NAME", "-c"}, {}, ""},
    {"quarngen_asm", {"quarngen", "NAME", "-c"}, {".cod"}, "NAME.asm"},
    {"tasm_source", {"tasm", "NAME"}, {}, ""},
    {"tasm_object", {"tasm", "NAME"}, {".asm"}, "NAME.obj"},
    {"tlink_object", {"tlink", "NAME"}, {}, ""},
    {"tlink_exe", {"tlink", "NAME"}, {".obj"}, "NAME.exe"},
    {"omflib_library", {"omflib", "NAME.lib", "NAME.obj"}, {".obj"}, "NAME.lib"},
    {"dosrun_program", {"dosrun", "NAME.exe"}, {}, ""},
    {"dosrun_option", {"dosrun", "-NAME", "prog.exe"}, {}, ""},
    {"quarn_interpret", {"quarn", "NAME", "-i"}, {}, ""},
    {"quarn_translate", {"quarn", "NAME"}, {}, ""},
    {"quarn_listing", {"quarn", "NAME", "-i"}, {".pl0"}, "NAME.lst"},
    {"quarn_asm", {"quarn", "NAME"}, {".pl0"}, "NAME.asm"},
    {"quarnls_option", {"quarnls", "--NAME"}, {}, ""},
};

std::string withname(std::string text) {
    for (std::size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, escname);
    return text;
}

class EscapedName : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedName, ShowsControlBytesEscaped) {
    const EscapeCase& e = GetParam();
    const Chain& c = chain();
    testsupport::TempDir dir;
    std::vector<std::string> argv;
    for (const std::string& a : e.argv) argv.push_back(withname(a));
    if (argv[0].starts_with("./")) {
        // A program started under a name of its own: its usage line shows it.
        fs::create_symlink(testsupport::bindir() + "/quarnlex", dir.file(argv[0].substr(2)));
    } else if (!exists(testsupport::bindir() + "/" + argv[0])) {
        GTEST_SKIP() << argv[0] << " not built";
    }
    for (const char* ext : e.given) {
        if (!c.files.count(ext)) GTEST_SKIP() << "no stage makes " << ext << " yet";
        spit(dir.file(escname + ext), c.files.at(ext));
    }
    if (*e.blocked) fs::create_directory(dir.file(withname(e.blocked)));
    if (*e.commands) spit(dir.file("cmds"), withname(e.commands));

    const auto r = testsupport::run(argv, dir.path(), "", 60);
    EXPECT_EQ(r.status, e.status) << r.err;
    EXPECT_NE(r.err.find("a\\x1b[2Jb"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(EveryMessage, EscapedName, testing::ValuesIn(escapecases),
                         [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.label); });

}  // namespace
