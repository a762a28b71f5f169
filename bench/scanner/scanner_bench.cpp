// Scanning time against source size, from 1 MB to 32 MB of a realistic mix
// (declarations, expressions, comments, literals, long lines and blank ones),
// and of pure comment text. Run: build/bench/scanner_bench; the "BigO" line
// reports the fitted complexity, which must come out as N. Files go to the
// system's temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scanner/scanner.h"

namespace {

std::string program(std::size_t bytes) {
    const std::string block =
        "(* one procedure of a larger program *)\n"
        "procedure step;\n"
        "  var counter, limit;\n"
        "begin\n"
        "  counter := 0; limit := 32767;\n"
        "  while counter <= limit do\n"
        "  begin\n"
        "    if odd counter then write('odd: ', counter) else write('even: ', counter);\n"
        "    counter := counter * 2 + (limit - counter) / 3 # 1\n"
        "  end;\n"
        "  writeln\n"
        "end;\n\n";
    std::string text;
    text.reserve(bytes + block.size());
    while (text.size() < bytes) text += block;
    return text;
}

std::string comments(std::size_t bytes) {
    std::string text = "(*";
    while (text.size() < bytes) text += " a comment that goes on and on ** (\n";
    return text + "*)\n";
}

// The whole program run as a user starts it, minus the process: read the
// source file, write listing and token file through their buffers.
template <std::string (*make)(std::size_t)>
void scan(benchmark::State& state) {
    const std::string source = make(static_cast<std::size_t>(state.range(0)) << 20);
    const auto dir = std::filesystem::temp_directory_path() / "quarn-scanner-bench";
    std::filesystem::create_directories(dir);
    const std::string base = (dir / "bench").string();
    std::ofstream(base + ".pl0", std::ios::binary) << source;
    std::ostringstream out, err;
    for (auto _ : state) {
        scanner::quarnlex({"quarnlex", base}, out, err);
        out.str("");
    }
    std::filesystem::remove_all(dir);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(scan<program>)->RangeMultiplier(2)->Range(1, 32)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(scan<comments>)->RangeMultiplier(2)->Range(1, 32)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
