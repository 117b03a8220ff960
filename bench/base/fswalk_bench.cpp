// Listing a large tree under its .gitignore: our walk with the matcher, next to
// `git ls-files --cached --others --exclude-standard` and `rg --files` on the same tree, in one
// run. Each reports the number of files it listed. Times are wall-clock, warm cache.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/fswalk/fswalk.hpp"
#include "base/gitignore/gitignore.hpp"

#include "bench_tree.hpp"

namespace {

// Our walk as the project file list uses it: one matcher built per call.
void list_with_matcher(benchmark::State& state, unsigned threads) {
  const bench_tree::Tree& tree = bench_tree::get();
  std::size_t files = 0;
  for (auto _ : state) {
    const gitignore::Matcher ignore(tree.ignore_lines);
    fswalk::Options options;
    options.exclude = [&ignore](std::string_view path) { return ignore.matches(path); };
    options.threads = threads;
    files = fswalk::list_files(tree.root, options).size();
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_ListFiles_Ours(benchmark::State& state) {
  list_with_matcher(state, 0);
}
BENCHMARK(BM_ListFiles_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListFiles_OursOneThread(benchmark::State& state) {
  list_with_matcher(state, 1);
}
BENCHMARK(BM_ListFiles_OursOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs a listing command in the tree and counts the lines it prints.
void list_with_command(benchmark::State& state, const std::string& program,
                       const std::string& arguments) {
  const bench_tree::Tree& tree = bench_tree::get();
  if (std::system(("command -v " + program + " >/dev/null").c_str()) != 0) {
    state.SkipWithError((program + " is not installed (scripts/setup.sh installs it)").c_str());
    return;
  }
  const std::string command = "cd '" + tree.root.string() + "' && " + program + " " + arguments;
  std::size_t files = 0;
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) {
      state.SkipWithError("popen failed");
      return;
    }
    char buffer[1 << 16];
    files = 0;
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
      for (std::size_t i = 0; i < n; ++i)
        files += buffer[i] == '\n';
    }
    if (::pclose(out) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_ListFiles_GitLsFiles(benchmark::State& state) {
  list_with_command(state, "git", "ls-files --cached --others --exclude-standard");
}
BENCHMARK(BM_ListFiles_GitLsFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListFiles_RgFiles(benchmark::State& state) {
  list_with_command(state, "rg", "--files");
}
BENCHMARK(BM_ListFiles_RgFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
