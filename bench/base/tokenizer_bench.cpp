// Token counting speed with o200k_base. "Sources" counts the project's own source files (code
// and English prose) and reports, next to our rate, the tiktoken package's rate on the same
// file, measured by a node run (bench/tiktoken_throughput.mjs) before the timing starts.
// "OneLongWord" counts a line of random letters without spaces, one piece that byte-pair
// merging works on whole, at growing sizes: its complexity fit shows the merge stays linear (up to
// 1 MiB; 4 KiB in a smoke run).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process/process.hpp"
#include "base/tokenizer/tokenizer.hpp"

#include "bench/build_paths.hpp"
#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = VILMEP_SOURCE_ROOT;

// The project's sources and notes, concatenated in a fixed order (their first 64 KiB in a smoke
// run).
const std::string& sources_text() {
  static const std::string text = [] {
    std::vector<fs::path> files;
    for (const char* dir : {"src", "tests", "bench", "scripts"}) {
      for (const auto& entry : fs::recursive_directory_iterator(kRoot / dir)) {
        const std::string ext = entry.path().extension().string();
        if (entry.path().string().find("node_modules") != std::string::npos) continue;
        if (ext == ".cpp" || ext == ".hpp" || ext == ".md" || ext == ".sh" || ext == ".mjs") {
          files.push_back(entry.path());
        }
      }
    }
    files.push_back(kRoot / "README.md");
    std::sort(files.begin(), files.end());
    const std::size_t most = bench::smoke() ? std::size_t{64} << 10 : SIZE_MAX;
    std::string out;
    for (const fs::path& file : files) {
      if (out.size() >= most) break;
      std::ifstream in(file, std::ios::binary);
      out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out.resize(std::min(out.size(), most));
    return out;
  }();
  return text;
}

// tiktoken's rate on the text in MB/s, or a negative value when node or the package is missing.
// Five passes, one in a smoke run.
double tiktoken_rate(const std::string& text) {
  const fs::path file = bench::private_folder("vilmep-tokenizer-bench") / "text.txt";
  std::ofstream(file, std::ios::binary) << text;
  try {
    const process::Result r = process::run(
        {.argv = {"node", (kRoot / "bench/tiktoken_throughput.mjs").string(), file.string(),
                  bench::smoke() ? "1" : "5"},
         .env_set = {{"VILMEP_TIKTOKEN_FROM", (kRoot / "data/tokenizer/npm").string()}}},
        {.timeout = std::chrono::minutes(5)});
    if (r.returncode != 0) return -1;
    return std::strtod(r.out.c_str(), nullptr);
  } catch (const process::SpawnError&) {
    return -1;
  }
}

void Sources(benchmark::State& state) {
  const tokenizer::Encoding& enc = tokenizer::o200k_base();
  const std::string& text = sources_text();
  static const double tiktoken = tiktoken_rate(text);
  for (auto _ : state)
    benchmark::DoNotOptimize(enc.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  if (tiktoken > 0) {
    state.counters["tiktoken_MB/s"] = tiktoken;
  } else {
    state.SetLabel("tiktoken not measured (node or data/tokenizer/npm missing)");
  }
}
BENCHMARK(Sources)->Unit(benchmark::kMillisecond);

void OneLongWord(benchmark::State& state) {
  const tokenizer::Encoding& enc = tokenizer::o200k_base();
  std::mt19937 rng(7);
  std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (char& c : text)
    c = static_cast<char>('a' + rng() % 26);
  for (auto _ : state)
    benchmark::DoNotOptimize(enc.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(OneLongWord)
    ->RangeMultiplier(4)
    ->Range(bench::smoke() ? 1 << 10 : 16 << 10, bench::smoke() ? 4 << 10 : 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
