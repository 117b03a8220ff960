// What keeping a goal's record of the project costs in git: the snapshot of the work tree taken
// before the goal writes, the one taken when it ends, and the commit of the file it changed as a
// goal's commit makes it (git checked, the repository opened, no operation in progress, the
// settings files in the work tree, the branch, HEAD, the commit of exactly that file, the branch
// again), in a project of 200 committed files (20 in a smoke run). Every git process is a program
// start, the dearest thing a goal does beside the model's answers: `git_processes` counts those of
// one goal, through a program named git first on PATH that notes each start and hands over to git;
// the time is taken without it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "base/git/git.hpp"
#include "base/process/process.hpp"
#include "base/process/program_table.hpp"

#include "vilmep/write_record/work_tree_snapshot.hpp"

#include "git_project.hpp"
#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;

const int kFiles = bench::smoke() ? 20 : 200;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A repository of kFiles committed files, with an identity for its commits.
fs::path make_project() {
  for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
    ::setenv((std::string(who) + "_NAME").c_str(), "Bench", 1);
    ::setenv((std::string(who) + "_EMAIL").c_str(), "bench@example.com", 1);
  }
  const fs::path root = bench::private_folder("vilmep-goal-git") / "project";
  for (int i = 0; i < kFiles; ++i)
    write(root / ("src/d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"),
          "line " + std::to_string(i) + "\n");
  bench::commit_all(root);
  return root;
}

// One goal's git work: it changes src/d0/f0.txt.
void one_goal(const fs::path& root, int round) {
  const vilmep::WorkTreeSnapshot start = vilmep::WorkTreeSnapshot::take(root, {});
  write(root / "src/d0/f0.txt", "round " + std::to_string(round) + "\n");
  const vilmep::WorkTreeSnapshot now = vilmep::WorkTreeSnapshot::take(root, {}, &start);
  if (!now.through_git() || start.changes_until(now)->size() != 1)
    throw std::runtime_error("the snapshots do not show the goal's one change");
  git::ensure_ready();
  const git::Repository repo = git::Repository::open(root);
  if (repo.operation_in_progress()) throw std::runtime_error("an operation is in progress");
  benchmark::DoNotOptimize(repo.settings_file_in_work_tree());
  benchmark::DoNotOptimize(repo.active_branch());
  benchmark::DoNotOptimize(repo.head_commit());
  repo.commit_entries({{"src/d0/f0.txt", now.files().at("src/d0/f0.txt")}},
                      "Goal " + std::to_string(round));
  benchmark::DoNotOptimize(repo.active_branch());
}

// The git processes of one goal, after one goal that is not counted (the check that git runs is
// made once a program).
int git_processes_of_a_goal(const fs::path& root, int& round) {
  const std::optional<std::string> git = process::find_program("git");
  if (!git) throw std::runtime_error("no git program");
  const fs::path folder = bench::private_folder("vilmep-goal-git-count");
  const fs::path count = folder / "starts";
  write(folder / "bin/git",
        "#!/bin/sh\necho >> '" + count.string() + "'\nexec '" + *git + "' \"$@\"\n");
  fs::permissions(folder / "bin/git", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", ((folder / "bin").string() + ":" + path).c_str(), 1);
  one_goal(root, ++round);
  fs::remove(count);
  one_goal(root, ++round);
  ::setenv("PATH", path.c_str(), 1);
  std::ifstream starts(count);
  int lines = 0;
  for (std::string line; std::getline(starts, line);)
    ++lines;
  return lines;
}

void BM_GoalGitWork(benchmark::State& state) {
  try {
    const fs::path root = make_project();
    int round = 0;
    const int processes = git_processes_of_a_goal(root, round);
    for (auto _ : state)
      one_goal(root, ++round);
    state.counters["git_processes"] = processes;
    state.counters["files"] = kFiles;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_GoalGitWork)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
