// The debugger against the reference engine: every stop of a session that
// breaks at each procedure, watches a variable and mixes every way of moving
// on leaves the machine, and the output, exactly as a plain watched run
// leaves them after the same number of instructions. Programs are compiled
// in memory, the examples among them, so the debugger sees real code
// listings. The transcripts of sessions are the golden cases'.
#include <gtest/gtest.h>

#include <filesystem>

#include "interpreter/debugger.h"
#include "parser/parser.h"
#include "scanner/scanner.h"
#include "tests/interpreter/harness.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using interpreter::Debugger;

struct Compiled {
    std::vector<pcode::Instruction> code;
    std::string listing;
};

Compiled compile(const std::string& source) {
    const auto scanned = scanner::scantext(source, "p.pl0");
    const auto parsed = parser::parsetext(scanned.tokens, scanned.listing);
    EXPECT_EQ(parsed.failure, "");
    return {pcode::readcode(parsed.code, pcode::interpcapacity).code, parsed.codelisting};
}

struct Program {
    std::string name;
    std::string source;
    std::string input;
};

std::vector<Program> programs() {
    std::vector<Program> out;
    const std::string dir = std::string(QUARN_SOURCE_DIR) + "/examples";
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".pl0" || fs::exists(fs::path(e.path()).replace_extension(".err"))) continue;
        const std::string stem = e.path().stem().string();
        out.push_back({stem, testsupport::slurp(e.path().string()), testsupport::slurp(dir + "/" + stem + ".in")});
    }
    // Recursion through a nested procedure that reaches its caller's
    // variables, and a loop on one line.
    out.push_back({"nested", R"(var depth, x, i;
procedure outer;
  var x;
  procedure inner;
  begin depth := depth + 1; x := x + depth end;
begin
  x := 10;
  call inner;
  if depth < 3 then call outer;
  i := 0; while i < 3 do i := i + 1
end;
begin
  call outer;
  write(depth, x, i)
end.
)", ""});
    std::sort(out.begin(), out.end(), [](const Program& a, const Program& b) { return a.name < b.name; });
    return out;
}

// The debugger's machine and output are a plain watched run's after as
// many instructions (input read in pieces of another size).
void expectreference(const Compiled& c, const std::string& input, const Debugger& d, const std::string& out) {
    interptest::Outcome want;
    std::size_t pos = 0;
    interpreter::Machine ref(c.code, interptest::io(want.out, input, pos, 5));
    interpreter::Watch steps;
    steps.steps = d.executed();
    ASSERT_EQ(ref.run(steps), interpreter::Status::stopped);
    EXPECT_EQ(ref.next(), d.machine().next());
    EXPECT_EQ(ref.base, d.machine().base);
    EXPECT_EQ(ref.sptr, d.machine().sptr);
    EXPECT_EQ(ref.stack, d.machine().stack);
    EXPECT_EQ(want.out, out);
}

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class DebuggerStops : public testing::TestWithParam<Program> {};

TEST_P(DebuggerStops, EveryStopIsTheReferenceEngineAfterAsManyInstructions) {
    const Program& p = GetParam();
    const Compiled c = compile(p.source);
    std::string out;
    std::size_t pos = 0;
    interpreter::Watch watch;
    interpreter::DebugInfo info = interpreter::debuginfo(c.listing, c.code);
    ASSERT_TRUE(info.known());
    const auto blocks = info.blocks;
    Debugger d(c.code, std::move(info), interptest::io(out, p.input, pos, 3), watch);

    for (const auto& b : blocks) {
        if (b.owner == "main") continue;
        EXPECT_EQ(d.execute("break " + b.owner).rfind("Breakpoint", 0), 0u);
    }
    for (const auto& n : blocks.back().names) {
        if (n.kind != 2) continue;
        EXPECT_EQ(d.execute("watch " + n.name).rfind("Watchpoint", 0), 0u);
        break;
    }
    const std::vector<std::string> moves = {"step", "next", "stepi", "step 3", "finish", "continue", "next 2",
                                            "stepi 4", "step", "continue", "finish", "next"};
    int stops = 0;
    for (std::size_t i = 0; i < 400 && d.state() != Debugger::State::ended; ++i) {
        const std::string command = moves[i % moves.size()];
        d.execute(command);
        if (d.state() != Debugger::State::stopped) break;
        ++stops;
        SCOPED_TRACE(command + " after " + std::to_string(d.executed()) + " instructions");
        expectreference(c, p.input, d, out);
        // Every procedure the backtrace names is an active frame's.
        const auto frames = d.frames();
        EXPECT_FALSE(frames.empty());
        for (const auto& f : frames) EXPECT_GE(f.block, 0);
    }
    EXPECT_GT(stops, 3);
    d.finish();
    EXPECT_EQ(d.state(), Debugger::State::ended);
    EXPECT_EQ(out, interptest::run(c.code, p.input, interpreter::Engine::reference).out);
}
INSTANTIATE_TEST_SUITE_P(Programs, DebuggerStops, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

// A run stopped from outside (Ctrl-C at the terminal) between the long
// stretches it runs in stops where a plain run stands after as many
// instructions; a failure inside a stretch counts the instructions before it.
TEST(DebuggerStretches, StopsFromOutsideAndFailuresCountAsThePlainRun) {
    const Compiled c = compile(R"(var i, s, z;
begin
  i := 0; s := 0; z := 0;
  while i < 20000 do begin i := i + 1; s := s + i end;
  write(s / z)
end.
)");
    std::string out;
    std::size_t pos = 0;
    interpreter::Watch watch;
    Debugger d(c.code, interpreter::debuginfo(c.listing, c.code), interptest::io(out, "", pos), watch);
    int asked = 0;
    d.interrupted = [&] { return ++asked % 2 == 0; };
    int stops = 0;
    while (d.state() != Debugger::State::failed && stops < 100) {
        const std::string said = d.execute("continue");
        if (d.state() != Debugger::State::stopped) break;
        EXPECT_EQ(said.rfind("\nProgram received SIGINT.\n", 0), 0u) << said;
        ++stops;
        expectreference(c, "", d, out);
    }
    EXPECT_GT(stops, 2);
    ASSERT_EQ(d.state(), Debugger::State::failed);
    EXPECT_EQ(d.failure(), "Division by zero at instruction 23, line 5\n");
    interptest::Outcome plain;
    std::size_t plainpos = 0;
    interpreter::Machine ref(c.code, interptest::io(plain.out, "", plainpos));
    interpreter::Watch all;
    EXPECT_THROW(ref.run(all), interpreter::RunError);
    EXPECT_EQ(d.executed(), all.stats.executed);
    EXPECT_EQ(d.machine().stack, ref.stack);
}

}  // namespace
