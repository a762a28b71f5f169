// The language server's analysis of a 5000-line program, as it runs on every
// change the editor sends: the toolchain's scan and parse with names and
// constructs recorded, and the tables the requests look things up in; next
// to it the bare scan and parse, and the layout. The program parses whole
// (fewer instructions than the code buffer holds): declarations over many
// lines, statements, comments. Run: build/bench/langserver_bench; the time
// of "analyse" must stay well under 20 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "langserver/document.h"
#include "langserver/format.h"
#include "parser/parser.h"
#include "scanner/scanner.h"

namespace {

constexpr int programlines = 5000;

// Procedures of 50 lines each (so fewer than the symbol table holds), then
// the main block: 5000 lines in all.
std::string program() {
    std::string text = "(* a long program of many small procedures *)\nvar total;\n";
    const auto lines = [&] { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
    const std::string tail = "\nbegin\n  total := 0\nend.\n";
    for (int n = 1; lines() + 50 + 4 <= programlines; ++n) {
        text += "\nprocedure p" + std::to_string(n) + ";\n  const limit = 10;\n  var counter,\n";
        for (int i = 0; i < 41; ++i) text += "      v" + std::to_string(i) + ",\n";
        text += "      last;\nbegin\n  (* count up to the limit *)\n  counter := 0;\n"
                "  while counter < limit do counter := counter + 1;\n  total := total + counter\nend;\n";
    }
    while (lines() + 4 < programlines) text += "(* filler *)\n";
    return text + tail;
}

const std::string& source() {
    static const std::string text = program();
    return text;
}

void analyse(benchmark::State& state) {
    state.counters["lines"] = static_cast<double>(std::count(source().begin(), source().end(), '\n'));
    for (auto _ : state) {
        const langserver::Document doc(source());
        benchmark::DoNotOptimize(doc.tokencount());
        if (!doc.clean()) state.SkipWithError(doc.diagnostics().front().message.c_str());
    }
}

void scanandparse(benchmark::State& state) {
    for (auto _ : state) {
        const auto scanned = scanner::scantext(source(), "bench.pl0");
        const auto parsed = parser::parsetext(scanned.tokens, scanned.listing);
        benchmark::DoNotOptimize(parsed.code.size());
    }
}

void layout(benchmark::State& state) {
    const langserver::Document doc(source());
    for (auto _ : state) benchmark::DoNotOptimize(langserver::format(doc));
}

}  // namespace

BENCHMARK(analyse)->Unit(benchmark::kMillisecond);
BENCHMARK(scanandparse)->Unit(benchmark::kMillisecond);
BENCHMARK(layout)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
