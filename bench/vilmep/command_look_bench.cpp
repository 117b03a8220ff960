// What the look before and after a command that writes the project directly costs (a command a
// person approved, which runs unconfined): an approved `true` with the look that goal_writes
// takes around it, as shell_runs takes it, in a committed git project of 10,000 and of 80,000
// files in nested folders (20 in a smoke run), against `git status` in the same project. The
// goal began before (its start snapshot and status taken once, untimed) and wrote one file.
// The two take turns, each in turn first, so that what else the machine does falls on both
// alike; the time is the look's, `git_status_ms` git status's. `rise_MB` is how far a first,
// untimed look raised this process's resident memory at its peak, `git_status_peak_MB` the peak
// of git status's whole process (-1: GNU time is not installed).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>

#include "base/files/unique_fd.hpp"
#include "base/process/process.hpp"

#include "vilmep/session/goal_record.hpp"
#include "vilmep/write_record/goal_writes.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

#include "git_project.hpp"
#include "resident_memory.hpp"
#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A committed repository of `files` small files, 50 to a folder, 40 folders to a folder above.
fs::path make_project(int files) {
  const fs::path root = bench::private_folder("vilmep-command-look") / "project";
  for (int i = 0; i < files; ++i) {
    const int folder = i / 50;
    const fs::path dir = root / fmt::format("src/a{}/b{}", folder / 40, folder % 40);
    if (i % 50 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{}.txt", i)) << "line " << i << '\n';
  }
  std::ofstream(root / ".gitignore") << "build/\n";
  bench::commit_all(root);
  if (!bench::smoke()) ::sync();  // on disk, as a project's files are
  return root;
}

// A goal that began in `root` (its start taken as the goal workflow takes it) and wrote a file.
std::unique_ptr<vilmep::Issue> begun_goal(const fs::path& root) {
  auto issue = std::make_unique<vilmep::Issue>();
  const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) throw std::runtime_error("cannot open the project");
  issue->start_stats =
      std::make_shared<const vilmep::ProjectStats>(vilmep::ProjectStats::take(root_fd.get()));
  issue->start_snapshot =
      std::make_shared<const vilmep::WorkTreeSnapshot>(vilmep::WorkTreeSnapshot::take(root, {}));
  std::ofstream(root / "src/a0/b0/f0.txt") << "the goal's\n";
  vilmep::note_goal_write(*issue, "src/a0/b0/f0.txt", std::string("the goal's\n"));
  return issue;
}

// The approved `true` with the look before and after it.
void look_around_true(vilmep::Issue& issue, const fs::path& root) {
  const vilmep::BeforeCommand before = vilmep::look_before_command(issue, root);
  const process::Result ran = process::run({.argv = {"true"}, .cwd = root.string()});
  if (ran.returncode != 0) throw std::runtime_error("true failed");
  vilmep::note_command_writes(issue, root, before, vilmep::CommandOrigin::kModel);
}

void BM_LookAroundApprovedTrue(benchmark::State& state) {
  try {
    const int files = bench::smoke() ? 20 : static_cast<int>(state.range(0));
    const fs::path root = make_project(files);
    const std::unique_ptr<vilmep::Issue> issue = begun_goal(root);
    const process::Options status{.argv = {"git", "-C", root.string(), "status", "--porcelain"}};
    const bench::PeakMemory memory = bench::peak_resident([&] { look_around_true(*issue, root); });
    const auto timed = [](const auto& body) {
      const Clock::time_point start = Clock::now();
      body();
      return Clock::now() - start;
    };
    const auto git_status = [&] {
      if (process::run(status).returncode != 0) throw std::runtime_error("git status failed");
    };
    Clock::duration in_status{};
    bool status_first = true;
    for (auto _ : state) {
      if (status_first) in_status += timed(git_status);
      const Clock::duration look = timed([&] { look_around_true(*issue, root); });
      if (!status_first) in_status += timed(git_status);
      status_first = !status_first;
      state.SetIterationTime(std::chrono::duration<double>(look).count());
    }
    if (!issue->written_files.get().contains("src/a0/b0/f0.txt") ||
        !issue->project_outputs.get().empty() || issue->written_files.get().size() != 1)
      throw std::runtime_error("the look took `true` for a writer");
    state.counters["files"] = files;
    state.counters["git_status_ms"] =
        std::chrono::duration<double, std::milli>(in_status).count() / state.iterations();
    state.counters["rise_MB"] = memory.rise_mb;
    state.counters["git_status_peak_MB"] = bench::program_peak_mb(status.argv);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_LookAroundApprovedTrue)
    ->Arg(10'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
