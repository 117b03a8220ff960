// Change detection of the file summaries over a large tree after a full index, with nothing
// changed, next to `git status` on the same tree, in one run. Both answer "nothing changed" from
// file status reads; the goal is at most 1.5 times git status's time. Besides the wall time each
// reports cpu_ms, the processor time per iteration of all its threads (of git's process for git
// status), which a busy machine distorts less, and peak_MB, the peak resident memory of a first,
// untimed run: of git's process; of this process, which holds the file list as the program does,
// and rise_MB, how far the check raised it.
//
// The tree: $VILMEP_DIGEST_BENCH_TREE when set, a git work tree with everything committed (`make
// bench` sets it to the Linux 6.1 sources of Debian's linux-source-6.1, unpacked and committed
// by scripts/bench_tree.sh); else a copy of /usr/include made once under /tmp and committed to a
// repository of its own; in a smoke run, a small committed tree of its own with links inside. The
// index is written once per run beside the tree: one row per file that change detection would send
// to the model, with the snapshot the file-summary run stores (rows as a scripted model leaves
// them, each file read by its resolved path as the run reads it), and the probe rows of the files
// that are not text. The NotText pair measures the same on a tree of its own where half the files
// are not text (5,000 of 10,000), which the check settles from their probe rows.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/session/paths.hpp"

#include "resident_memory.hpp"
#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vilmep::file_digest_internal;

void run_or_throw(std::vector<std::string> argv) {
  process::Options options;
  options.argv = std::move(argv);
  const process::Result r = process::run(options);
  if (r.returncode != 0) throw std::runtime_error("failed: " + options.argv.front() + " " + r.err);
}

// Makes `root` a repository with everything in it committed.
void commit_tree(const fs::path& root) {
  const std::string dir = root.string();
  run_or_throw({"git", "-C", dir, "init", "-q"});
  run_or_throw({"git", "-C", dir, "add", "-A"});
  run_or_throw({"git", "-C", dir, "-c", "user.name=bench", "-c", "user.email=bench@localhost",
                "commit", "-q", "-m", "tree"});
}

// A committed copy of /usr/include, made once.
fs::path default_tree() {
  const fs::path base = fs::temp_directory_path() / "vilmep-digest-bench";
  const fs::path root = base / "include";
  if (fs::exists(base / "stamp")) return root;
  fs::remove_all(base);
  fs::create_directories(base);
  fs::copy("/usr/include", root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  commit_tree(root);
  std::ofstream(base / "stamp").flush();
  return root;
}

// A small committed tree for a smoke run: text files in folders, and a link to a file and one to
// a folder that stay inside, as the Linux sources' Documentation/Changes -> process/changes.rst.
fs::path smoke_tree() {
  const fs::path root = bench::private_folder("vilmep-digest-bench") / "tree";
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(root / fmt::format("dir{}", d));
    for (int f = 0; f < 20; ++f)
      std::ofstream(root / fmt::format("dir{}/f{}.txt", d, f)) << fmt::format("file {} {}\n", d, f);
  }
  fs::create_directories(root / "Documentation/process");
  std::ofstream(root / "Documentation/process/changes.rst") << "Minimal requirements\n";
  fs::create_symlink("process/changes.rst", root / "Documentation/Changes");
  fs::create_directory_symlink("dir0", root / "linked_dir");
  commit_tree(root);
  return root;
}

// Processor time (user and system) of this process or of its waited-for children, in ms.
double cpu_ms(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Indexed {
  fs::path root;
  std::string db_path;
  std::vector<std::string> files;
  std::size_t rows = 0;
  // The resident memory of the first check after the index was written: a later one would count
  // what earlier checks left in the allocator.
  bench::PeakMemory check_memory;
};

// One check of the tree against its index: how many files it found changed.
std::size_t check_tree(const Indexed& idx) {
  return aio::run(vilmep::with_db(vilmep::DB(idx.db_path),
                                  [&idx](vilmep::DB& db) {
                                    return get_files_to_summarise(idx.files, idx.root, db);
                                  }))
      .size();
}

aio::Awaitable<std::size_t> write_index(Indexed& idx) {
  vilmep::DB db(idx.db_path);
  co_await db.start_writer();
  const FilesCheck check = co_await check_files(idx.files, idx.root, db);
  co_await store_probes(db, check);
  const std::vector<std::string>& targets = check.targets;
  for (const std::string& path : targets) {
    const vilmep::FileSnapshot s = scan_file(idx.root, vilmep::resolve_abs_path(path, idx.root));
    vilmep::Params row{path, "{}", s.checksum, "", s.size, s.mtime_ns};
    co_await db.enqueue(std::string(kUpsertSummary), row);
  }
  vilmep::FlushOptions flush;
  flush.raise_on_error = true;
  co_await db.flush_and_close(flush);
  co_return targets.size();
}

// The tree indexed once: its files, and the index written beside it.
Indexed index_tree(const fs::path& tree) {
  Indexed out;
  out.root = fs::canonical(tree);
  out.db_path =
      (out.root.parent_path() / (out.root.filename().string() + ".index.sqlite")).string();
  fs::remove(out.db_path);
  fs::remove(out.db_path + "-wal");
  fs::remove(out.db_path + "-shm");
  for (std::string& f : vilmep::gen_project_files_list(out.root)) {
    if (!f.starts_with(".git/")) out.files.push_back(std::move(f));
  }
  out.rows = aio::run(write_index(out));
  out.check_memory = bench::peak_resident([&out] { check_tree(out); });
  return out;
}

const Indexed& indexed() {
  static const Indexed idx = [] {
    const char* given = std::getenv("VILMEP_DIGEST_BENCH_TREE");
    return index_tree(given && *given  ? fs::path(given)
                      : bench::smoke() ? smoke_tree()
                                       : default_tree());
  }();
  return idx;
}

// A committed tree of 5,000 text files and 5,000 files that are not text (50 of each in a smoke
// run), made in a private folder.
const Indexed& indexed_not_text() {
  static const Indexed idx = [] {
    const int count = bench::smoke() ? 50 : 5000;
    const fs::path root = bench::private_folder("vilmep-digest-bench-bin") / "tree";
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (int i = 0; i < count; ++i) {
      const fs::path folder = root / fmt::format("dir{}", i / 100);
      fs::create_directories(folder);
      std::ofstream(folder / fmt::format("f{}.txt", i)) << fmt::format("file {}\n", i);
      std::ofstream(folder / fmt::format("p{}.png", i), std::ios::binary) << png << i;
    }
    commit_tree(root);
    return index_tree(root);
  }();
  return idx;
}

void detect_unchanged(benchmark::State& state, const Indexed& idx) {
  std::size_t changed = 0;
  const double cpu_before = cpu_ms(RUSAGE_SELF);
  for (auto _ : state)
    changed = check_tree(idx);
  state.counters["files"] = static_cast<double>(idx.files.size());
  state.counters["rows"] = static_cast<double>(idx.rows);
  state.counters["changed"] = static_cast<double>(changed);
  state.counters["cpu_ms"] =
      (cpu_ms(RUSAGE_SELF) - cpu_before) / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = idx.check_memory.peak_mb;
  state.counters["rise_MB"] = idx.check_memory.rise_mb;
}

void git_status(benchmark::State& state, const Indexed& idx) {
  process::Options options;
  options.argv = {"git", "-C", idx.root.string(), "status", "--porcelain"};
  std::size_t bytes = 0;
  const double cpu_before = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state)
    bytes = process::run(options).out.size();
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.counters["cpu_ms"] =
      (cpu_ms(RUSAGE_CHILDREN) - cpu_before) / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = bench::program_peak_mb(options.argv);
}

void BM_ChangeDetectionNothingChanged(benchmark::State& state) {
  detect_unchanged(state, indexed());
}
BENCHMARK(BM_ChangeDetectionNothingChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatus(benchmark::State& state) {
  git_status(state, indexed());
}
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChangeDetectionNotText(benchmark::State& state) {
  detect_unchanged(state, indexed_not_text());
}
BENCHMARK(BM_ChangeDetectionNotText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusNotText(benchmark::State& state) {
  git_status(state, indexed_not_text());
}
BENCHMARK(BM_GitStatusNotText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
