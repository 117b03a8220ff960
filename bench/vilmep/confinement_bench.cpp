// What confinement adds to a command: `true` run plainly, run confined to a project as the
// commands that run without asking are (bubblewrap with its own namespaces and mounts), and run
// confined through the overlay that gives its write report, recorded before and applied after as
// shell_runs does; applying the report of a command that wrote 10,000 small files; and a real test
// suite (Python's unittest over a generated project) plain and confined with its report.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/git/git.hpp"
#include "base/process/process.hpp"

#include "vilmep/session/command_overlay.hpp"
#include "vilmep/session/confinement.hpp"
#include "vilmep/session/project_stats.hpp"
#include "vilmep/session/write_report.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
    ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    const process::Result init = process::run({.argv = {"git", "init", "-q", path.string()}});
    if (init.returncode != 0) throw std::runtime_error("git init failed: " + init.err);
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Runs `command` in `root` as shell_runs runs a confined command: the project's status recorded,
// the command in an overlay of its own, its report applied. Answers the time the apply took.
Clock::duration run_with_report(const fs::path& root, const std::string& command,
                                benchmark::State& state) {
  process::Options options{.argv = process::shell_argv(command), .cwd = root.string()};
  options.confinement = vilmep::project_confinement(root, {});
  const vilmep::CommandOverlay run = vilmep::CommandOverlay::make(root);
  options.confinement->overlay = run.overlay();
  const vilmep::ProjectStats before = vilmep::ProjectStats::take(run.root_fd());
  const process::Result result = process::run(options);
  if (result.returncode != 0) state.SkipWithError(("the command failed: " + result.err).c_str());
  // As shell_runs asks: which files git reads settings from, which of the changed ones it ignores.
  const vilmep::ApplyOptions apply{
      .git_settings_files =
          [&root] {
            std::vector<std::string> files;
            for (const fs::path& file : git::Repository::open(root).settings_files_in_work_tree())
              files.push_back(file.string());
            return files;
          },
      .ignored_by_git = [&root](const std::vector<std::string>& paths) {
        return git::Repository::open(root).ignored_paths(paths);
      }};
  const Clock::time_point start = Clock::now();
  const vilmep::AppliedReport applied = vilmep::apply_write_report(run, before, apply);
  if (!applied.all_applied()) state.SkipWithError(vilmep::describe_unapplied(applied).c_str());
  return Clock::now() - start;
}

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

// The whole of a confined `true` with its write report: overlay folders, the project's status,
// the overlay's namespaces and mount, the (empty) apply, the clean-up.
void BM_ConfinedTrueWithReport(benchmark::State& state) {
  const Project project;
  write(project.path / "src/main.py", "print('hi')\n");
  for (auto _ : state)
    run_with_report(project.path, "true", state);
}
BENCHMARK(BM_ConfinedTrueWithReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// Applying the report of a command that wrote 10,000 small files (the time of the apply alone).
void BM_ApplyTenThousandFiles(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const Project project;
    state.ResumeTiming();
    const Clock::duration took = run_with_report(
        project.path,
        "for d in $(seq 100); do mkdir -p out/$d; for f in $(seq 100); do echo $f > out/$d/$f.txt; "
        "done; done",
        state);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_ApplyTenThousandFiles)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// A test suite of a real runner: 200 unittest cases that each write, read and remove files in the
// project and in the temporary folder.
void make_suite(const fs::path& root) {
  for (int module = 0; module < 20; ++module) {
    std::string code = "import os, tempfile, unittest\n\nclass T(unittest.TestCase):\n";
    for (int test = 0; test < 10; ++test) {
      code += "    def test_" + std::to_string(test) +
              "(self):\n"
              "        p = os.path.join('data', 'm" +
              std::to_string(module) + "_" + std::to_string(test) +
              ".txt')\n"
              "        os.makedirs('data', exist_ok=True)\n"
              "        with open(p, 'w') as f: f.write('x' * 4096)\n"
              "        with tempfile.NamedTemporaryFile() as t: t.write(b'y' * 4096)\n"
              "        self.assertEqual(len(open(p).read()), 4096)\n"
              "        self.assertEqual(sum(range(20000)), 199990000)\n";
    }
    write(root / ("test_m" + std::to_string(module) + ".py"), code);
  }
}

void run_suite(benchmark::State& state, bool confined) {
  const Project project;
  make_suite(project.path);
  const std::string command = "python3 -m unittest -q 2>/dev/null";
  for (auto _ : state) {
    if (confined) {
      run_with_report(project.path, command, state);
      continue;
    }
    const process::Result result =
        process::run({.argv = process::shell_argv(command), .cwd = project.path.string()});
    if (result.returncode != 0) state.SkipWithError("the suite failed");
  }
}

void BM_TestSuitePlain(benchmark::State& state) {
  run_suite(state, false);
}
BENCHMARK(BM_TestSuitePlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TestSuiteConfinedWithReport(benchmark::State& state) {
  run_suite(state, true);
}
BENCHMARK(BM_TestSuiteConfinedWithReport)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
