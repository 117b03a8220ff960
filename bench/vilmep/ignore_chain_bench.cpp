// The project walk under nested ignore files: a chain of 1,000 folders, one inside the other,
// each holding a .gitignore of a few lines and two files. Every folder's file applies to all that
// lies below it, so the walk's cost must grow with the folders and the ignore lines, not with the
// length of the paths (the target: well within a second). A smoke run makes a chain of 50.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vilmep/index/codebase.hpp"

#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;

const int kDepth = bench::smoke() ? 50 : 1000;

// The chain, made once in a private folder that goes when the program ends.
const fs::path& chain_root() {
  static const fs::path root = [] {
    const fs::path base = bench::private_folder("vilmep-ignore-chain");
    fs::path folder = base;
    for (int i = 0; i < kDepth; ++i) {
      std::ofstream(folder / ".gitignore") << "*.tmp\n/local-" << i << "\n!keep.tmp\nbuild/\n";
      std::ofstream(folder / "a.c") << "x";
      std::ofstream(folder / "b.tmp") << "x";
      folder /= "d" + std::to_string(i % 10);
      fs::create_directory(folder);
    }
    return base;
  }();
  return root;
}

void BM_GenProjectFilesList_NestedIgnoreChain(benchmark::State& state) {
  const fs::path& root = chain_root();
  const std::vector<std::string> ignore_files = {".gitignore"};
  std::size_t files = 0;
  for (auto _ : state)
    files = vilmep::gen_project_files_list(root, ignore_files).size();
  state.counters["files"] = static_cast<double>(files);
  state.counters["folders"] = kDepth;
}
BENCHMARK(BM_GenProjectFilesList_NestedIgnoreChain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
