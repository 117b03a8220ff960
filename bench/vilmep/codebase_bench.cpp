// The project file list and the folder tree text on the large listing tree (bench/base): the
// whole refresh as the session runs it (ignore files read, matcher built, tree walked), next to
// the base walk's figures and `git ls-files` / `rg --files` in fswalk_bench; and the drawing of
// the listed files in both views, as the prompts ask for it (no summaries).
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/aio/aio.hpp"

#include "vilmep/index/codebase.hpp"

#include "../base/bench_tree.hpp"

namespace {

// The tree's ignore lines as an ignore file beside the tree (the root .gitignore alone would
// leave .git/ in).
const std::string& ignore_file() {
  static const std::string path = [] {
    const bench_tree::Tree& tree = bench_tree::get();
    const std::string file = (tree.root.parent_path() / "codebase_bench.ignore").string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const std::string& line : tree.ignore_lines)
      out << line << '\n';
    return file;
  }();
  return path;
}

void BM_GenProjectFilesList(benchmark::State& state) {
  const bench_tree::Tree& tree = bench_tree::get();
  const std::vector<std::string> ignore_files = {ignore_file()};
  std::size_t files = 0;
  for (auto _ : state)
    files = vilmep::gen_project_files_list(tree.root, ignore_files).size();
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_GenProjectFilesList)->Unit(benchmark::kMillisecond)->UseRealTime();

void draw_tree(benchmark::State& state, bool folders_only) {
  const std::vector<std::string> files =
      vilmep::gen_project_files_list(bench_tree::get().root, {ignore_file()});
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = aio::run(vilmep::build_tree(files, {.folders_only = folders_only})).size();
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_BuildTree_Full(benchmark::State& state) {
  draw_tree(state, false);
}
BENCHMARK(BM_BuildTree_Full)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildTree_FoldersOnly(benchmark::State& state) {
  draw_tree(state, true);
}
BENCHMARK(BM_BuildTree_FoldersOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
