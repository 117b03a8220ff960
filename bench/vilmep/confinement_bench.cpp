// What confinement adds to a command: `true` run plainly, and run confined to a project as the
// commands that run without asking are (bubblewrap with its own namespaces and mounts).
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "vilmep/session/confinement.hpp"

namespace {

namespace fs = std::filesystem;

// A project folder for the run, removed at the end, with the cache folder that holds the home
// of its confined commands beside it.
struct Project {
  fs::path folder;
  fs::path path;
  Project() {
    std::string pattern = (fs::temp_directory_path() / "vilmep-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    path = folder / "project";
    fs::create_directories(path / ".git");
    ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

void run_true(benchmark::State& state, bool confined) {
  const Project project;
  process::Options options{.argv = {"true"}, .cwd = project.path.string()};
  for (auto _ : state) {
    // Described on each run, as each confined command is.
    if (confined) options.confinement = vilmep::project_confinement(project.path, {});
    const process::Result result = process::run(options);
    if (result.returncode != 0) {
      state.SkipWithError(("the command failed: " + result.err).c_str());
      return;
    }
  }
}

void BM_PlainTrue(benchmark::State& state) {
  run_true(state, false);
}
BENCHMARK(BM_PlainTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfinedTrue(benchmark::State& state) {
  run_true(state, true);
}
BENCHMARK(BM_ConfinedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
