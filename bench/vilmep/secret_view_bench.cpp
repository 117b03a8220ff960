// What each read of the model's file tools and each file of a summary run pays to see the user's
// secret files as confined commands do (ai/tools/secret_view.hpp): the view of a repository made
// by `git init` (its hooks and the files at the top of .git, the user's git and toolchain settings
// in a home folder of its own), then the judgement of one opened file: a plain source file, a
// file with a second name (whose look through vilmep's own folder of 2,000 entries, 200 in a
// smoke run, is made once and remembered), and .git/config.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "base/files/unique_fd.hpp"
#include "base/process/process.hpp"

#include "vilmep/ai/tools/secret_view.hpp"
#include "vilmep/session/project_file.hpp"

#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;

const int kOwnEntries = bench::smoke() ? 200 : 2000;

// The repository and its home folder, made once; HOME names the home folder.
const fs::path& repository() {
  static const fs::path root = [] {
    const fs::path base = bench::private_folder("vilmep-secret-view");
    const fs::path home = base / "home";
    fs::create_directories(home / ".cargo");
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = A\n[credential]\n\thelper = store\n";
    std::ofstream(home / ".git-credentials") << "https://u:p@h.example\n";
    std::ofstream(home / ".cargo/config.toml") << "[http]\nproxy = \"u:p@proxy:3128\"\n";
    ::setenv("HOME", home.c_str(), 1);
    const fs::path project = base / "project";
    process::run({.argv = {"git", "init", "-q", project.string()}});
    std::ofstream source(project / "main.c");
    for (int i = 0; i < 300; ++i)
      source << "int f" << i << "(void) { return " << i << "; }\n";
    source.close();
    fs::copy_file(project / "main.c", project / "lib.c");
    fs::create_hard_link(project / "lib.c", project / "lib-again.c");
    for (int i = 0; i < kOwnEntries; ++i) {
      const fs::path folder = project / ".vilmep/checkpoints" / std::to_string(i % 20);
      fs::create_directories(folder);
      std::ofstream(folder / std::to_string(i)) << i;
    }
    return project;
  }();
  return root;
}

void judge(benchmark::State& state, const char* path) {
  const fs::path& root = repository();
  const vilmep::ProjectFile file = vilmep::ProjectFile::locate(path, root);
  const files::UniqueFd fd = file.open_regular();
  std::size_t shown = 0;
  for (auto _ : state) {
    vilmep::ai::tools::SecretView view(root);
    shown = view.shown_instead(file, fd.get()).value_or("").size();
  }
  state.counters["shown_bytes"] = static_cast<double>(shown);
}

void BM_SecretView_PlainFile(benchmark::State& state) {
  judge(state, "main.c");
}
BENCHMARK(BM_SecretView_PlainFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SecretView_FileWithTwoNames(benchmark::State& state) {
  judge(state, "lib-again.c");
}
BENCHMARK(BM_SecretView_FileWithTwoNames)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SecretView_GitSettings(benchmark::State& state) {
  judge(state, ".git/config");
}
BENCHMARK(BM_SecretView_GitSettings)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
