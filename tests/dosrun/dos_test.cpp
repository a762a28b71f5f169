// The DOS layer and the loader, run in-process on both engines: console
// reads line by line, writes, exit status, divide overflow, the failures
// (unsupported interrupt or function, budget, HLT, invalid opcode) and
// invalid executables.
#include <gtest/gtest.h>

#include <memory>

#include "common/failure.h"
#include "tests/dosrun/fixture.h"
#include "tests/support/process.h"

namespace {

using dosruntest::MemoryHost;

struct Outcome {
    int status = -1;
    std::string out, err, failure;
};

Outcome execute(const std::vector<std::uint8_t>& exe, bool unicorn, const std::string& input = {},
                const std::vector<std::string>& args = {}, std::uint64_t budget = 10'000'000,
                bool console = false, std::size_t room = std::string::npos, bool interpret = false) {
    MemoryHost host(input);
    host.terminal = console;
    host.room = room;
    Outcome o;
    dosrun::Options options;
    options.unicorn = unicorn;
    options.interpret = interpret;
    options.budget = budget;
    try {
        o.status = dosrun::run("t.exe", exe, args, options, host).status;
    } catch (const common::Failure& f) {
        o.failure = f.message;
    }
    o.out = host.out;
    o.err = host.err;
    return o;
}

// Echoes every read of up to `count` bytes as "[bytes]" until a read of 0.
std::string echo(int count) {
    return R"(
        mov ax, cs
        mov ds, ax
    again:
        mov ah, 3Fh
        mov bx, 0
        mov cx, )" + std::to_string(count) + R"(
        mov dx, buf
        int 21h
        mov si, ax
        mov ah, 02h
        mov dl, '['
        int 21h
        mov ah, 40h
        mov bx, 1
        mov cx, si
        mov dx, buf
        int 21h
        mov ah, 02h
        mov dl, ']'
        int 21h
        cmp si, 0
        jne again
        mov ax, 4C00h
        int 21h
    buf: times 128 db 0
    )";
}

class Dos : public ::testing::TestWithParam<bool> {};

TEST_P(Dos, ConsoleReadsOneLineAtATimeFilesAndPipesAsManyBytesAsAsked) {
    struct Case {
        bool console;
        const char* input;
        int count;
        const char* out;
    };
    const Case cases[] = {
        {true, "12\n-5\r\nlast", 80, "[12\r\n][-5\r\n][last\r\n][]"},  // any host line end; a last line gets one
        {true, "", 80, "[]"},                                          // end of input: 0 bytes
        {true, "\n\n", 80, "[\r\n][\r\n][]"},                          // empty lines
        {true, "abcde\n", 2, "[ab][cd][e\r][\n][]"},                   // a short read leaves the rest for the next
        {false, "12\n-5\r\nlast", 80, "[12\n-5\r\nlast][]"},           // the bytes as they are, lines and all
        {false, "12\n-5\r\nlast", 3, "[12\n][-5\r][\nla][st][]"},       // fewer only at the end
        {false, "", 80, "[]"},
        {false, "x", 1, "[x][]"},
    };
    for (const auto& c : cases) {
        Outcome o = execute(dosruntest::program(echo(c.count)), GetParam(), c.input, {}, 10'000'000, c.console);
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.out, c.out) << "input " << c.input << (c.console ? " from the console" : "");
        EXPECT_EQ(o.status, 0);
    }
}

TEST_P(Dos, AWriteTheHostCannotTakeTakesNoBytesAndTheRunFails) {
    // Writes 3 bytes until a write comes short, then ends with the count
    // of that write as its status; the host takes 7 bytes.
    Outcome o = execute(dosruntest::program(R"(
        mov ax, cs
        mov ds, ax
    again:
        mov ah, 40h
        mov bx, 1
        mov cx, 3
        mov dx, text
        int 21h
        jc bad
        cmp ax, 3
        je again
        mov ah, 4Ch
        int 21h
    bad:
        mov ax, 4C09h
        int 21h
    text: db 'abc'
    )"), GetParam(), {}, {}, 10'000'000, false, 7);
    EXPECT_EQ(o.failure, "dosrun: t.exe: cannot write to standard output\n");
    EXPECT_EQ(o.out, "abcabca");
}

TEST_P(Dos, OutputIsFlushedBeforeAReadWaits) {
    // A prompt, then a read: the host must have been flushed by then, or a
    // user at a terminal would wait for a prompt that never shows.
    MemoryHost host("5\n");
    dosrun::Options options;
    options.unicorn = GetParam();
    dosrun::run("t.exe", dosruntest::program(R"(
        mov ax, cs
        mov ds, ax
        mov ah, 09h
        mov dx, prompt
        int 21h
        mov ah, 3Fh
        mov bx, 0
        mov cx, 80
        mov dx, buf
        int 21h
        int 20h
    prompt: db '? $'
    buf: times 80 db 0
    )"), {}, options, host);
    EXPECT_EQ(host.flushesatinput, 1);
    EXPECT_EQ(host.out, "? ");
}

TEST_P(Dos, WritesReachTheirStreamsUnchanged) {
    Outcome o = execute(dosruntest::program(R"(
        mov ax, cs
        mov ds, ax
        mov ah, 40h
        mov bx, 1
        mov cx, 4
        mov dx, text
        int 21h
        mov ah, 40h
        mov bx, 2
        mov cx, 3
        mov dx, text+4
        int 21h
        mov ah, 09h
        mov dx, dollar
        int 21h
        mov ah, 02h
        mov dl, 0
        int 21h
        mov ah, 30h
        int 21h
        add al, '0'
        mov dl, al
        mov ah, 02h
        int 21h
        mov ah, 40h
        mov bx, 7           ; no such handle: carry set, AX = 6
        mov cx, 1
        int 21h
        jnc bad
        cmp ax, 6
        jne bad
        int 20h
    bad:
        mov ax, 4C09h
        int 21h
    text: db 'a', 13, 10, 0FFh, 'err'
    dollar: db 'x$y$'
    )"), GetParam());
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.out, std::string("a\r\n\xFFx\0" "5", 7));
    EXPECT_EQ(o.err, "err");
    EXPECT_EQ(o.status, 0);
}

// Texts that run past offset FFFFh go on at offset 0 of their segment,
// as the processor's addresses do; 09h's search goes through the whole
// segment, and fails only when there is no '$' in it.
TEST_P(Dos, TextsWrapWithinTheirSegment) {
    Outcome o = execute(dosruntest::program(R"(
        mov ax, 5000h
        mov es, ax
        mov ds, ax
        xor di, di
        mov cx, 0FFFFh
        mov al, 'a'
        rep stosb           ; offsets 0 to FFFEh, FFFFh stays 0
        mov byte [10h], '$'
        mov ah, 09h
        mov dx, 0FF00h
        int 21h
        mov ah, 3Fh
        mov bx, 0
        mov cx, 4
        mov dx, 0FFFEh
        int 21h
        mov ah, 40h
        mov bx, 1
        mov cx, 4
        mov dx, 0FFFEh
        int 21h
        mov ax, 6000h
        mov ds, ax
        mov ah, 09h
        mov dx, 1234h
        int 21h
    )"), GetParam(), "wxyz");
    EXPECT_EQ(o.out, std::string(255, 'a') + std::string(1, '\0') + std::string(16, 'a') + "wxyz");
    EXPECT_EQ(o.failure, "dosrun: t.exe: function 09h: no '$' within the segment\n");
}

TEST_P(Dos, ExitStatusIsAlOfFunction4Ch) {
    for (int status : {0, 1, 7, 255}) {
        Outcome o = execute(dosruntest::program("mov ax, 4C00h + " + std::to_string(status) + "\nint 21h"), GetParam());
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.status, status);
    }
}

TEST_P(Dos, DivideErrorPrintsDivideOverflowAndEndsWithStatus1) {
    Outcome o = execute(dosruntest::program(R"(
        mov ah, 02h
        mov dl, 'x'
        int 21h
        mov ax, 1
        mov bl, 0
        div bl
        int 20h
    )"), GetParam());
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.out, "x");
    EXPECT_EQ(o.err, "\r\nDivide overflow\r\n");
    EXPECT_EQ(o.status, 1);
}

TEST_P(Dos, CommandTailAndPspAreSetUp) {
    Outcome o = execute(dosruntest::program(R"(
        ; DS is the PSP: print the tail, its CR, and whether PSP:0 is INT 20h
        mov ah, 40h
        mov bx, 1
        mov cl, [80h]
        mov ch, 0
        inc cx
        mov dx, 81h
        int 21h
        cmp word [0], 20CDh
        jne bad
        mov ax, es
        mov bx, ds
        cmp ax, bx
        jne bad
        int 20h
    bad:
        mov ax, 4C05h
        int 21h
    )"), GetParam(), "", {"one", "two"});
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.out, " one two\r");
    EXPECT_EQ(o.status, 0);
}

TEST_P(Dos, RelocationsAddTheLoadSegment) {
    // The word at 1Eh holds segment 2 of the image; after relocation the
    // program loads DS from it and prints the text at that segment's start.
    dosruntest::Mz mz;
    mz.image = dosruntest::assemble(R"(
        mov ax, [cs:fix]
        mov ds, ax
        mov ah, 09h
        mov dx, 0
        int 21h
        mov ax, 4C00h
        int 21h
        times 1Eh - ($ - $$) db 0
    fix: dw 2
    data: db 'relocated$'
    )");
    mz.relocs = {{0x1E, 0}};
    Outcome o = execute(dosruntest::mzfile(mz), GetParam());
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.out, "relocated");
}

TEST_P(Dos, FailuresAreOneLine) {
    struct Case {
        const char* source;
        const char* failure;
    };
    const Case cases[] = {
        {"mov ah, 4Bh\nint 21h", "dosrun: t.exe: unsupported function 4Bh of interrupt 21h\n"},
        {"int 10h", "dosrun: t.exe: unsupported interrupt 10h\n"},
        {"again: jmp again", "dosrun: t.exe: instruction budget of 10000000 used up at 0110:0000\n"},
        // every REP iteration counts, so a loop of long ones ends too
        {"mov ax, 5000h\nmov es, ax\nagain: mov cx, 0FFFFh\nrep stosb\njmp again",
         "dosrun: t.exe: instruction budget of 10000000 used up at 0110:0008\n"},
        {"db 0Fh, 0FFh", "dosrun: t.exe: invalid opcode at 0110:0000\n"},
        {"hlt", "dosrun: t.exe: HLT at 0110:0000 with no interrupt to wake it\n"},
        {"in al, 60h", "dosrun: t.exe: port input or output at 0110:0000 (no devices)\n"},
    };
    for (const auto& c : cases) {
        Outcome o = execute(dosruntest::program(c.source), GetParam());
        std::string want = c.failure;
        if (GetParam() && want.find(" at ") != std::string::npos) {
            // Unicorn stops at a place of its own choosing: compare the reason.
            want = want.substr(0, want.find(" at "));
            o.failure = o.failure.substr(0, want.size());
        }
        EXPECT_EQ(o.failure, want) << c.source;
    }
}

// TF set by POPF or IRET traps after the instruction that follows, as the
// processor does: an INT there is served first (and the instruction after
// it traps), a POPF that clears TF traps after itself, and a load of SS puts
// the trap off by one more instruction. Ours both translating and not.
TEST_P(Dos, TheTrapFlagTrapsAfterTheNextInstruction) {
    struct Case {
        const char* source;
        const char* out;
        int status;  // -1: the trap ends the run
    };
    const Case cases[] = {
        {"mov ah, 2\nmov dl, 'a'\npush 0102h\npopf\nint 21h\nint 21h\nnop\nmov ax, 4C05h\nint 21h", "aa", -1},
        {"mov ah, 2\nmov dl, 'b'\npush 0102h\npush cs\npush n\niret\nn: int 21h\nnop\nmov ax, 4C05h\nint 21h", "b", -1},
        {"push 0002h\npush 0102h\npopf\npopf\nmov ah, 2\nmov dl, 'c'\nint 21h\nmov ax, 4C05h\nint 21h", "", -1},
        {"mov ax, 4C05h\npush 0102h\npopf\nmov ss, ax\nint 21h", "", 5},
    };
    for (const auto& c : cases) {
        for (bool interpret : {false, true}) {
            if (interpret && GetParam()) continue;
            Outcome o = execute(dosruntest::program(c.source), GetParam(), "", {}, 10'000'000, false, std::string::npos,
                                interpret);
            EXPECT_EQ(o.out, c.out) << c.source;
            EXPECT_EQ(o.failure, c.status < 0 ? "dosrun: t.exe: unsupported interrupt 01h\n" : "") << c.source;
            if (c.status >= 0) {
                EXPECT_EQ(o.status, c.status) << c.source;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Dos, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unicorn" : "Ours"; });

// A machine its caller keeps runs program after program as a new one
// would, also after a run that failed: none of the last program's memory,
// registers or translations is left.
TEST(ReusedMachine, RunsEachProgramAsANewOneWould) {
    // The first leaves a byte behind, in a loop run often enough to be
    // translated; the second has other code at the loop's address and
    // prints the byte it finds where the first left one.
    const auto leaves = dosruntest::program(R"(
        mov cx, 50
    again:
        mov byte [cs:800h], 'x'
        loop again
        mov ax, 4C03h
        int 21h
    )");
    const auto finds = dosruntest::program(R"(
        mov cx, 50
    again:
        nop
        nop
        loop again
        mov dl, [cs:800h]
        add dl, '0'
        mov ah, 02h
        int 21h
        mov ax, 4C05h
        int 21h
    )");
    const auto endless = dosruntest::program("mov byte [cs:800h], 'y'\nagain: jmp again");
    struct Engine {
        const char* name;
        std::unique_ptr<dosrun::Machine> machine;
        dosrun::Options fresh;  // the same engine made anew
    };
    std::vector<Engine> engines;
    engines.push_back({"core", dosrun::makecpu(), {}});
    engines.back().fresh.interpret = true;
    engines.push_back({"translating", dosrun::makejit(false), {}});
    engines.push_back({"translating eagerly", dosrun::makejit(true), {}});
    engines.back().fresh.eager = true;
    engines.push_back({"unicorn", dosrun::makeunicorn(), {}});
    engines.back().fresh.unicorn = true;
    auto run = [](const std::vector<std::uint8_t>& exe, dosrun::Options options) {
        options.budget = 100'000;
        MemoryHost host;
        try {
            const dosrun::Result r = dosrun::run("t.exe", exe, {}, options, host);
            return "status " + std::to_string(r.status) + " after " + std::to_string(r.executed) + ": " + host.out;
        } catch (const common::Failure& f) {
            return f.message;
        }
    };
    for (Engine& e : engines) {
        dosrun::Options reused = e.fresh;
        reused.machine = e.machine.get();
        for (const auto* exe : {&leaves, &finds, &leaves, &endless, &finds}) {
            const std::string want = run(*exe, e.fresh);
            EXPECT_EQ(run(*exe, reused), want) << e.name;
            if (exe == &finds) {
                EXPECT_TRUE(want.starts_with("status 5 after ") && want.ends_with(": 0")) << want;
            }
        }
    }
}

// ------------------------------------------------------------------ loader

std::vector<std::uint8_t> valid() { return dosruntest::program("int 20h"); }

void putword(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) {
    f[at] = std::uint8_t(v);
    f[at + 1] = std::uint8_t(v >> 8);
}

TEST(Loader, RefusesInvalidExecutables) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        const char* failure;
    };
    std::vector<Case> cases;
    {
        auto f = valid();
        f.resize(20);
        cases.push_back({"truncated header", f, "not an MZ executable: truncated header"});
    }
    {
        auto f = valid();
        f[0] = 'X';
        cases.push_back({"no signature", f, "not an MZ executable: no MZ signature"});
    }
    {
        auto f = valid();
        putword(f, 2, 0);
        putword(f, 4, 40);  // 40 whole pages promised
        cases.push_back({"file shorter than declared", f, "truncated: the header promises 20480 bytes"});
    }
    {
        dosruntest::Mz mz;
        mz.image = {0xCD, 0x20, 0, 0};
        mz.relocs = {{2, 0}, {0xFFF0, 0x0FFF}};  // the second lies far outside the image
        cases.push_back({"relocation out of range", dosruntest::mzfile(mz),
                         "relocation out of range of the load image"});
    }
    {
        dosruntest::Mz mz;
        mz.image = {0xCD, 0x20, 0, 0};
        mz.relocs = {{3, 0}};  // a word half outside
        cases.push_back({"relocation at the last byte", dosruntest::mzfile(mz),
                         "relocation out of range of the load image"});
    }
    {
        auto f = valid();
        putword(f, 6, 500);  // 500 relocations, table past the end
        cases.push_back({"relocation table past the end", f, "relocation table beyond the end of the file"});
    }
    {
        auto f = valid();
        putword(f, 10, 0xF000);  // minalloc: 960 KiB more than the image
        cases.push_back({"image larger than memory", f, "program too big to fit in memory"});
    }
    {
        auto f = valid();
        putword(f, 8, 0x1000);  // header larger than the file
        cases.push_back({"header larger than the file", f, "not an MZ executable: bad header size"});
    }
    for (const auto& c : cases) {
        for (bool unicorn : {false, true}) {
            Outcome o = execute(c.file, unicorn);
            EXPECT_EQ(o.failure, std::string("dosrun: t.exe: ") + c.failure + "\n") << c.name;
        }
    }
}

TEST(Loader, RefusesACommandTailDosCannotHold) {
    Outcome fits = execute(valid(), false, "", {std::string(125, 'a')});
    EXPECT_EQ(fits.failure, "");
    Outcome toolong = execute(valid(), false, "", {std::string(126, 'a')});
    EXPECT_EQ(toolong.failure, "dosrun: t.exe: command line longer than 126 characters\n");
}

// ------------------------------------------------------------------ program

// The program as a user runs it: options, streams, status.
TEST(DosrunProgram, CommandLine) {
    testsupport::TempDir dir;
    auto exe = dosruntest::program(echo(80));
    testsupport::spit(dir.file("echo.exe"), std::string(exe.begin(), exe.end()));
    auto loop = dosruntest::program("again: jmp again");
    testsupport::spit(dir.file("loop.exe"), std::string(loop.begin(), loop.end()));
    struct Case {
        std::vector<std::string> argv;
        std::string input, out, err;
        int status;
    };
    const Case cases[] = {
        {{"dosrun", "echo.exe"}, "hi\n", "[hi\n][]", "", 0},  // a pipe, not the console
        {{"dosrun", "--cpu=unicorn", "echo.exe"}, "hi\n", "[hi\n][]", "", 0},
        {{"dosrun", "--budget", "1000", "loop.exe"}, "", "", "dosrun: loop.exe: instruction budget of 1000 used up at 0110:0000\n", 1},
        {{"dosrun", "--budget=5", "loop.exe"}, "", "", "dosrun: loop.exe: instruction budget of 5 used up at 0110:0000\n", 1},
        {{"dosrun", "--budget", "x", "loop.exe"}, "", "", "dosrun: --budget needs a whole number of instructions from 1 up\n", 1},
        {{"dosrun"}, "", "", "Usage: dosrun [--budget N] [--cpu=jit|--cpu=8086|--cpu=unicorn] [--dos] PROGRAM.exe [ARGS...]\n", 1},
        {{"dosrun", "--fast", "echo.exe"}, "", "", "dosrun: unknown option --fast\n", 1},
        {{"dosrun", "missing.exe"}, "", "", "dosrun: missing.exe: cannot read the file\n", 1},
        {{"dosrun", "."}, "", "", "dosrun: .: cannot read the file\n", 1},
    };
    for (const auto& c : cases) {
        auto r = testsupport::run(c.argv, dir.path(), c.input);
        EXPECT_EQ(r.out, c.out) << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
        EXPECT_EQ(r.status, c.status) << c.argv.back();
    }
}

// The oracle's library is loaded when it is asked for: a missing one is a
// failure line, not a program that cannot start.
TEST(DosrunProgram, UnicornLoadedOnDemand) {
    try {
        dosrun::makeunicorn("libunicorn-missing.so.0");
        ADD_FAILURE() << "a missing library was loaded";
    } catch (const common::Failure& f) {
        EXPECT_EQ(f.message, "dosrun: unicorn: cannot load libunicorn-missing.so.0 (install libunicorn2)\n");
    }
    const auto needed = testsupport::run({"/usr/bin/ldd", std::string(QUARN_BIN_DIR) + "/dosrun"}, ".");
    EXPECT_EQ(needed.out.find("unicorn"), std::string::npos) << needed.out;
}

}  // namespace
