// What confinement adds to a command: `true` run plainly, run confined to a project as the
// commands that run without asking are (bubblewrap with its own namespaces and mounts), and run
// confined through the overlay that gives its write report, its moment recorded before and the
// report applied after as shell_runs does, in a small project and in one of 80,000 files, and
// with what the project's own home held before it looked at and compared after it, with a home
// whose caches hold 100,000 files against an empty one;
// applying the report of a command that wrote 10,000 small files, and of one that rewrote 20,000
// files git tracks; recording the status of a project that holds 10,000 files, as a goal's start
// does; a build that rewrites 10,000 files in a folder git
// ignores, plain and through the overlay; a large file only opened for writing, and a sparse
// one touched, each confined with its report; and a real test suite (pyflakes' own unittest suite,
// from Debian's python3-pyflakes, copied into a project) plain and confined with its report.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/git/git.hpp"
#include "base/process/process.hpp"

#include "vilmep/confinement/confined_home.hpp"
#include "vilmep/confinement/goal_caches.hpp"
#include "vilmep/confinement/confinement.hpp"
#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/write_report.hpp"

#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A project folder for the run, removed at the end, with the cache folder that holds the home
// of its confined commands beside it.
struct Project {
  fs::path folder;
  fs::path path;
  Project() : folder(bench::private_folder("vilmep-confinement")), path(folder / "project") {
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

// Runs `command` in `root` as shell_runs runs a confined command: the moment it begins recorded,
// the command in an overlay of its own, its report applied. Answers the time the apply took.
Clock::duration run_with_report(const fs::path& root, const std::string& command,
                                benchmark::State& state) {
  process::Options options{.argv = process::shell_argv(command), .cwd = root.string()};
  options.confinement = vilmep::project_confinement(root, {});
  vilmep::CommandOverlay run = vilmep::CommandOverlay::make(root);
  options.confinement->overlay = run.overlay();
  const vilmep::ProjectStats before =
      vilmep::ProjectStats::since_now(run.root_fd(), run.run_fd());
  const process::Result result = process::run(options);
  if (result.returncode != 0) state.SkipWithError(("the command failed: " + result.err).c_str());
  // As shell_runs asks: which files git reads settings from.
  const vilmep::ApplyOptions apply{
      .git_settings_files =
          [&root] {
            std::vector<std::string> files;
            for (const fs::path& file : git::Repository::open(root).settings_files_in_work_tree())
              files.push_back(file.string());
            return files;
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

// The whole of a confined `true` with its write report: overlay folders, the moment it begins,
// the overlay's namespaces and mount, the (empty) apply, the clean-up.
void BM_ConfinedTrueWithReport(benchmark::State& state) {
  const Project project;
  write(project.path / "src/main.py", "print('hi')\n");
  if (!bench::smoke()) ::sync();
  for (auto _ : state)
    run_with_report(project.path, "true", state);
}
BENCHMARK(BM_ConfinedTrueWithReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same in a project the size of the Linux sources, 80,000 files in 400 folders (20 files in
// 2 in a smoke run), whose size the command's cost must not follow, against the same in a small
// project in the same run (the counter small_ms). The two projects' commands take turns, each in
// turn first, so that what the machine still does after the large tree was written (write-back,
// the file system's journal) and what the other runs beside it fall on both alike; the time is
// the large project's.
void BM_ConfinedTrueWithReportBigProject(benchmark::State& state) {
  const Project small;
  write(small.path / "src/main.py", "print('hi')\n");
  const Project project;
  const int folders = bench::smoke() ? 2 : 400;
  const int files = bench::smoke() ? 10 : 200;
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = project.path / "src" / std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f)
      std::ofstream(folder / (std::to_string(f) + ".c")) << f << '\n';
  }
  if (!bench::smoke()) ::sync();  // on disk, as a project's files are: their writing is not timed
  const auto timed = [&state](const fs::path& root) {
    const Clock::time_point start = Clock::now();
    run_with_report(root, "true", state);
    return Clock::now() - start;
  };
  Clock::duration in_small{};
  bool small_first = true;
  for (auto _ : state) {
    const Clock::duration before = small_first ? timed(small.path) : Clock::duration{};
    const Clock::duration big = timed(project.path);
    in_small += small_first ? before : timed(small.path);
    small_first = !small_first;
    state.SetIterationTime(std::chrono::duration<double>(big).count());
  }
  state.counters["files"] = folders * files;
  if (state.iterations() > 0) {
    state.counters["small_ms"] =
        std::chrono::duration<double, std::milli>(in_small).count() / state.iterations();
  }
}
BENCHMARK(BM_ConfinedTrueWithReportBigProject)->Unit(benchmark::kMillisecond)->UseManualTime();

// Runs `true` in `root` as shell_runs runs a confined command of a goal: the goal's look at what
// the project's own home holds (taken at its first command), the command through the project's
// overlay with its report applied. Answers the time of the whole, and of the home's part.
struct HomeTimes {
  Clock::duration whole{};
  Clock::duration home{};
};
HomeTimes run_true_with_home(const fs::path& root, benchmark::State& state) {
  const Clock::time_point start = Clock::now();
  vilmep::ConfinementView view = vilmep::confinement_view(root, {});
  if (view.own_home.empty())
    state.SkipWithError(("no home of its own: " + view.home_problem).c_str());
  const Clock::time_point at = Clock::now();
  const vilmep::GoalCachesVisit visit(view.own_home, "goal");
  if (!visit.removed().empty())
    state.SkipWithError(("`true` changed the home's caches: " + visit.removed().front()).c_str());
  const Clock::duration home = Clock::now() - at;
  process::Options options{.argv = {"true"}, .cwd = root.string()};
  options.confinement = std::move(view.confinement);
  vilmep::CommandOverlay run = vilmep::CommandOverlay::make(root, view.overlay_plan);
  options.confinement->overlay = run.overlay();
  const vilmep::ProjectStats before =
      vilmep::ProjectStats::since_now(run.root_fd(), run.run_fd());
  const process::Result result = process::run(options);
  if (result.returncode != 0) state.SkipWithError(("the command failed: " + result.err).c_str());
  const vilmep::AppliedReport applied = vilmep::apply_write_report(run, before, {});
  if (!applied.all_applied()) state.SkipWithError(vilmep::describe_unapplied(applied).c_str());
  return {Clock::now() - start, home};
}

// Makes every folder below `folder` writable again, so that it can be removed.
void make_writable(const fs::path& folder) {
  process::run({.argv = {"chmod", "-R", "u+w", folder.string()}});
}

// A confined `true` of a goal as shell_runs runs it, whose project's own home holds a Go module
// cache of 100,000 files, 100 in each of 1,000 modules (200 in 4 in a smoke run), read-only as Go
// leaves them, against the same with an empty home in the same run (the counter empty_ms). The
// two take turns, each in turn first, as in the large project above; the time is the large
// home's, and the counters home_ms and empty_home_ms are what the home's part took of it. The
// goal's look at the large home, taken once at its first command, is goal_look_ms.
void BM_ConfinedTrueLargeHome(benchmark::State& state) {
  const Project empty;
  const Project large;  // its cache folder holds both homes
  const int modules = bench::smoke() ? 4 : 1000;
  const int files = bench::smoke() ? 50 : 100;
  const std::optional<fs::path> home = vilmep::confined_home_path(fs::canonical(large.path));
  if (!home) {
    state.SkipWithError("no home folder");
    return;
  }
  const fs::path cache = *home / "go/pkg/mod/example.com";
  for (int m = 0; m < modules; ++m) {
    const fs::path module = cache / fmt::format("m{}@v1.0.0", m);
    fs::create_directories(module);
    for (int f = 0; f < files; ++f)
      std::ofstream(module / (std::to_string(f) + ".go")) << "package m // " << f << '\n';
  }
  process::run({.argv = {"chmod", "-R", "a-w", cache.string()}});
  if (!bench::smoke()) ::sync();  // on disk, as a cache's files are: their writing is not timed
  const HomeTimes first_of_goal = run_true_with_home(large.path, state);
  run_true_with_home(empty.path, state);
  HomeTimes in_large{};
  HomeTimes in_empty{};
  bool empty_first = true;
  for (auto _ : state) {
    const HomeTimes first = empty_first ? run_true_with_home(empty.path, state) : HomeTimes{};
    const HomeTimes big = run_true_with_home(large.path, state);
    const HomeTimes small = empty_first ? first : run_true_with_home(empty.path, state);
    empty_first = !empty_first;
    in_large.home += big.home;
    in_empty.whole += small.whole;
    in_empty.home += small.home;
    state.SetIterationTime(std::chrono::duration<double>(big.whole).count());
  }
  make_writable(*home);
  state.counters["files"] = modules * files;
  if (state.iterations() > 0) {
    const auto per_run = [&state](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count() / state.iterations();
    };
    state.counters["empty_ms"] = per_run(in_empty.whole);
    state.counters["home_ms"] = per_run(in_large.home);
    state.counters["empty_home_ms"] = per_run(in_empty.home);
    state.counters["goal_look_ms"] =
        std::chrono::duration<double, std::milli>(first_of_goal.home).count();
  }
}
BENCHMARK(BM_ConfinedTrueLargeHome)->Unit(benchmark::kMillisecond)->UseManualTime();

// The files the file benchmarks write: 100 folders of 100 (3 of 3 in a smoke run).
const int kFolders = bench::smoke() ? 3 : 100;

// A shell command that writes "<n>" into <folder>/<d>/<n>.txt for each of the kFolders folders d
// and kFolders files n.
std::string write_files_command(const std::string& folder) {
  const std::string count = std::to_string(kFolders);
  return "for d in $(seq " + count + "); do mkdir -p " + folder + "/$d; for f in $(seq " + count +
         "); do echo $f > " + folder + "/$d/$f.txt; done; done";
}

// Applying the report of a command that wrote 10,000 small files (the time of the apply alone).
void BM_ApplyTenThousandFiles(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const Project project;
    state.ResumeTiming();
    const Clock::duration took = run_with_report(project.path, write_files_command("out"), state);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["files"] = kFolders * kFolders;
}
BENCHMARK(BM_ApplyTenThousandFiles)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::smoke() ? 1 : 3);

// Applying the report of a command that rewrote 20,000 files git tracks, 100 in each of 200
// folders (20 in 2 in a smoke run): the time of the apply alone.
void BM_ApplyTwentyThousandTrackedRewrites(benchmark::State& state) {
  const int folders = bench::smoke() ? 2 : 200;
  const int files = bench::smoke() ? 10 : 100;
  for (auto _ : state) {
    state.PauseTiming();
    const Project project;
    for (int d = 0; d < folders; ++d) {
      for (int f = 0; f < files; ++f)
        write(project.path / std::to_string(d) / (std::to_string(f) + ".txt"), "1\n");
    }
    const process::Result committed = process::run(
        {.argv = process::shell_argv(
             "git add -A && git -c user.name=b -c user.email=b@b commit -qm files"),
         .cwd = project.path.string()});
    if (committed.returncode != 0) state.SkipWithError(("cannot commit: " + committed.err).c_str());
    if (!bench::smoke()) ::sync();
    state.ResumeTiming();
    const Clock::duration took =
        run_with_report(project.path, "for f in */*.txt; do echo 2 >> \"$f\"; done", state);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["files"] = folders * files;
}
BENCHMARK(BM_ApplyTwentyThousandTrackedRewrites)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::smoke() ? 1 : 3);

// Recording the status of a project that holds those 10,000 files, as at a goal's start.
void BM_ProjectStatsTenThousandFiles(benchmark::State& state) {
  const Project project;
  const process::Result made = process::run(
      {.argv = process::shell_argv(write_files_command("out")), .cwd = project.path.string()});
  if (made.returncode != 0) state.SkipWithError(("cannot make the files: " + made.err).c_str());
  const vilmep::CommandOverlay run = vilmep::CommandOverlay::make(project.path);
  std::size_t entries = 0;
  for (auto _ : state)
    entries = vilmep::ProjectStats::take(run.root_fd()).entries().size();
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ProjectStatsTenThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// A build that writes its 10,000 outputs again into a folder git ignores, which holds them from
// the build before: plainly, and confined through the overlay (each file copied up, then placed
// by the apply), whose apply time is the counter apply_ms.
void ignored_build(benchmark::State& state, bool confined) {
  const Project project;
  write(project.path / ".gitignore", "/build/\n");
  const std::string command = write_files_command("build");
  const process::Result first =
      process::run({.argv = process::shell_argv(command), .cwd = project.path.string()});
  if (first.returncode != 0) state.SkipWithError(("the build failed: " + first.err).c_str());
  Clock::duration applying{};
  for (auto _ : state) {
    // The outputs of the build before are on disk, as they are by the time anyone builds again
    // (a smoke run measures nothing, and a machine busy writing can take seconds to sync).
    if (!bench::smoke()) {
      state.PauseTiming();
      ::sync();
      state.ResumeTiming();
    }
    if (confined) {
      applying += run_with_report(project.path, command, state);
      continue;
    }
    const process::Result result =
        process::run({.argv = process::shell_argv(command), .cwd = project.path.string()});
    if (result.returncode != 0) state.SkipWithError(("the build failed: " + result.err).c_str());
  }
  if (confined && state.iterations() > 0) {
    state.counters["apply_ms"] =
        std::chrono::duration<double, std::milli>(applying).count() / state.iterations();
  }
}

void BM_IgnoredBuildPlain(benchmark::State& state) {
  ignored_build(state, false);
}
BENCHMARK(BM_IgnoredBuildPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IgnoredBuildConfinedWithReport(benchmark::State& state) {
  ignored_build(state, true);
}
BENCHMARK(BM_IgnoredBuildConfinedWithReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file of 256 MiB (1 MiB in a smoke run) only opened for writing, which the overlay copies up
// whole: confined with its report (what the apply adds, comparing the copy with the file, is the
// counter apply_ms), against a plain `cp` of it, the copy the kernel makes.
std::uintmax_t opened_file_bytes() {
  return bench::smoke() ? std::uintmax_t{1} << 20 : std::uintmax_t{256} << 20;
}

void opened_for_writing(benchmark::State& state, bool confined) {
  const Project project;
  {
    std::ofstream out(project.path / "big.bin", std::ios::binary);
    std::string block(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (std::uintmax_t at = 0; at < opened_file_bytes(); at += block.size())
      out << block;
  }
  if (!bench::smoke()) ::sync();
  Clock::duration applying{};
  for (auto _ : state) {
    if (confined) {
      applying += run_with_report(project.path, ": >> big.bin", state);
      continue;
    }
    const process::Result result = process::run(
        {.argv = {"cp", "big.bin", "copy.bin"}, .cwd = project.path.string()});
    if (result.returncode != 0) state.SkipWithError(("cp failed: " + result.err).c_str());
  }
  if (confined && state.iterations() > 0) {
    state.counters["apply_ms"] =
        std::chrono::duration<double, std::milli>(applying).count() / state.iterations();
  }
  state.counters["MiB"] = static_cast<double>(opened_file_bytes() >> 20);
}

void BM_OpenedForWritingConfinedWithReport(benchmark::State& state) {
  opened_for_writing(state, true);
}
BENCHMARK(BM_OpenedForWritingConfinedWithReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyOfTheOpenedFilePlain(benchmark::State& state) {
  opened_for_writing(state, false);
}
BENCHMARK(BM_CopyOfTheOpenedFilePlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// `touch` of a sparse file of 2 GiB (64 MiB in a smoke run), all hole: confined with its report
// (the copy and the comparison skip the holes), against a plain `touch`.
void touched_sparse_file(benchmark::State& state, bool confined) {
  const Project project;
  const std::uintmax_t bytes = bench::smoke() ? std::uintmax_t{64} << 20 : std::uintmax_t{2} << 30;
  const fs::path sparse = project.path / "sparse.img";
  std::ofstream(sparse).close();
  fs::resize_file(sparse, bytes);
  for (auto _ : state) {
    if (confined) {
      run_with_report(project.path, "touch sparse.img", state);
      continue;
    }
    const process::Result result =
        process::run({.argv = {"touch", "sparse.img"}, .cwd = project.path.string()});
    if (result.returncode != 0) state.SkipWithError(("touch failed: " + result.err).c_str());
  }
  state.counters["MiB"] = static_cast<double>(bytes >> 20);
}

void BM_TouchOfASparseFileConfinedWithReport(benchmark::State& state) {
  touched_sparse_file(state, true);
}
BENCHMARK(BM_TouchOfASparseFileConfinedWithReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TouchOfASparseFilePlain(benchmark::State& state) {
  touched_sparse_file(state, false);
}
BENCHMARK(BM_TouchOfASparseFilePlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// A real test suite: pyflakes' own (746 unittest cases, some of which start Python again), from
// Debian's python3-pyflakes, copied into a project as that project's package and run there, so
// that Python writes its byte code into the project. A smoke run takes one module of it. Where
// the suite is not installed, each benchmark says so in its label and measures nothing.
constexpr const char* kSuitePackage = "/usr/lib/python3/dist-packages/pyflakes";

std::string suite_command() {
  return bench::smoke() ? "python3 -m unittest -q pyflakes.test.test_dict"
                        : "python3 -m unittest discover -q -s pyflakes/test -t .";
}

// The suite's closing lines ("Ran 746 tests in 0.9s", "FAILED (failures=5)"), without the time.
std::string suite_outcome(const std::string& err) {
  std::string outcome;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (line.starts_with("Ran ")) outcome += line.substr(0, line.find(" in ")) + "; ";
    if (line.starts_with("OK") || line.starts_with("FAILED")) outcome += line;
    at = end + 1;
  }
  return outcome;
}

void run_suite(benchmark::State& state, bool confined) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(kSuitePackage) / "test", ec)) {
    state.SetLabel("skipped: pyflakes' suite is not installed (Debian's python3-pyflakes)");
    for (auto _ : state) {
    }
    return;
  }
  const Project project;
  fs::copy(kSuitePackage, project.path / "pyflakes", fs::copy_options::recursive);
  // Without the installed package's byte code: the first run writes the project's own.
  for (const char* cache : {"pyflakes/__pycache__", "pyflakes/test/__pycache__"})
    fs::remove_all(project.path / cache);
  const std::string command = suite_command();
  const auto plain = [&] {
    return process::run({.argv = process::shell_argv(command), .cwd = project.path.string()});
  };
  // A first run writes the byte code, as any run of the project's tests but the first finds it;
  // its outcome is what every run must give (some of the suite's cases fail on Debian's Python).
  // A smoke run measures nothing: its confined benchmark takes the outcome the plain one found.
  static std::string plain_outcome;
  if (!bench::smoke() || plain_outcome.empty()) plain_outcome = suite_outcome(plain().err);
  const std::string expected = plain_outcome;
  if (expected.empty()) state.SkipWithError("the suite gave no outcome");
  for (auto _ : state) {
    if (!confined) {
      const std::string outcome = suite_outcome(plain().err);
      if (outcome != expected) state.SkipWithError(("the suite gave " + outcome).c_str());
      continue;
    }
    process::Options options{.argv = process::shell_argv(command), .cwd = project.path.string()};
    options.confinement = vilmep::project_confinement(project.path, {});
    vilmep::CommandOverlay run = vilmep::CommandOverlay::make(project.path);
    options.confinement->overlay = run.overlay();
    const vilmep::ProjectStats before =
        vilmep::ProjectStats::since_now(run.root_fd(), run.run_fd());
    const std::string outcome = suite_outcome(process::run(options).err);
    vilmep::apply_write_report(run, before, {});
    if (outcome != expected) {
      state.SkipWithError(
          ("confined, the suite gave " + outcome + " instead of " + expected).c_str());
    }
  }
  state.SetLabel(expected);
}

void BM_TestSuitePlain(benchmark::State& state) {
  run_suite(state, false);
}
BENCHMARK(BM_TestSuitePlain)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::smoke() ? 1 : 5);

void BM_TestSuiteConfinedWithReport(benchmark::State& state) {
  run_suite(state, true);
}
BENCHMARK(BM_TestSuiteConfinedWithReport)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::smoke() ? 1 : 5);

}  // namespace
