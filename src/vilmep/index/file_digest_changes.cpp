// Change detection: which project files need a new summary, cheapest test first: the file's
// status and type, then the stored size and modification time, and a checksum only when those
// do not settle it. A file that is not summarised (not text) keeps a row of its own with the size
// and time it had when its head was read, so that it is read once, not at every check.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/tools/mime_types.hpp"
#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/index/file_digest_stored.hpp"
#include "vilmep/session/path_resolver.hpp"
#include "vilmep/session/paths.hpp"

namespace vilmep::file_digest_internal {
namespace {

namespace fs = std::filesystem;

// Files checked by one worker-thread job.
constexpr std::size_t kCheckSlice = 64;

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether the row holds a size and time, and both equal the file's.
bool unchanged(std::int64_t size, std::int64_t mtime_ns, const StoredMeta& stored) {
  return stored.size != 0 && stored.mtime_ns != 0 && size == stored.size &&
         mtime_ns == stored.mtime_ns;
}

bool unchanged(const struct stat& st, const StoredMeta& stored) {
  return unchanged(st.st_size, mtime_ns_of(st), stored);
}

// The verdict on a file whose row has been found, from step "metadata" on.
bool needs_summary(const std::string& rel_path, const fs::path& root, const fs::path& abs_path,
                   const struct stat& st, const StoredMeta& stored) {
  auto& log = logging::get_logger();
  if (stored.size != 0 && stored.mtime_ns != 0) {
    if (unchanged(st, stored)) {
      log.debug("_get_files_to_summarise: Size and mtime unchanged for {}; skipping.", rel_path);
      return false;
    }
    log.debug("_get_files_to_summarise: Size or mtime mismatch for {}; verifying checksum.",
              rel_path);
  } else {
    log.debug(
        "_get_files_to_summarise: Stored metadata incomplete for {}; scheduling checksum "
        "verification.",
        rel_path);
  }
  if (stored.checksum.empty()) {
    log.info("_get_files_to_summarise: Missing stored checksum for {}; queueing re-summarisation.",
             rel_path);
    return true;
  }
  std::optional<std::string> current;
  try {
    current = gen_checksum(root, abs_path, stored.checksum.size() == 64 ? "sha256" : "blake2b");
  } catch (const std::exception& e) {
    log.warning("_get_files_to_summarise: Checksum computation failed for {}: {}", rel_path,
                e.what());
    return true;
  }
  if (!current) {
    log.debug("_get_files_to_summarise: Checksum generation returned None for {}; queueing.",
              rel_path);
    return true;
  }
  if (*current != stored.checksum) {
    log.info("_get_files_to_summarise: Checksum mismatch for {}; queueing re-summarisation.",
             rel_path);
    return true;
  }
  log.debug("_get_files_to_summarise: Checksum matches stored value for {}; skipping.", rel_path);
  return false;
}

// The file's resolved path and status when it is a regular file inside the project; else none,
// with the reason logged. Blocking.
std::optional<PathResolver::Resolved> probe_file(const std::string& rel_path,
                                                 PathResolver& resolver) {
  auto& log = logging::get_logger();
  PathResolver::Resolved resolved;
  try {
    resolved = resolver.resolve(rel_path);
  } catch (const OutsideProjectRootError&) {
    log.debug("Skipping {}: it resolves outside the project root.", rel_path);
    return std::nullopt;
  } catch (const std::system_error&) {
    // A link loop or a name that cannot be examined: as a failed status read.
    resolved.error = EIO;
  }
  if (resolved.error != 0) {
    log.debug("Skipping {}: stat failed (likely deleted or inaccessible).", rel_path);
    return std::nullopt;
  }
  if (!S_ISREG(resolved.status.st_mode)) {
    log.debug("_get_files_to_summarise: Skipping non-regular file: {}", rel_path);
    return std::nullopt;
  }
  return resolved;
}

// The check of one file; a file found not to be text is described in `probe`. Blocking.
bool check_file(std::size_t place, PathResolver& resolver, const StoredRows& stored,
                std::optional<FileProbe>& probe) {
  const std::string& rel_path = stored.path(place);
  auto& log = logging::get_logger();
  const std::optional<PathResolver::Resolved> probed = probe_file(rel_path, resolver);
  if (!probed) return false;
  const struct stat& st = probed->status;
  const fs::path& abs_path = probed->abs_path;
  if (st.st_size > kMaxSummarisedFileBytes) {
    log.debug("_get_files_to_summarise: Skipping {}: larger than {} bytes", rel_path,
              kMaxSummarisedFileBytes);
    return false;
  }
  // A row whose size and time still match settles the file without opening it: its type
  // cannot have changed either, so the verdict is the same as after the type probe.
  const std::optional<StoredMeta> row = stored.row(place);
  if (row && unchanged(st, *row)) {
    log.debug("_get_files_to_summarise: Size and mtime unchanged for {}; skipping.", rel_path);
    return false;
  }
  const std::optional<StoredMeta> probed_row = stored.probe(place);
  if (probed_row && unchanged(st, *probed_row)) {
    log.debug("_get_files_to_summarise: Not text when last probed, and unchanged: {}", rel_path);
    return false;
  }
  const std::string mime = get_mime_type(resolver.root(), abs_path.string());
  if (!ai::tools::is_text_mime(mime)) {
    log.debug("_get_files_to_summarise: Skipping non-text mime '{}' for {}", mime, rel_path);
    probe = FileProbe{rel_path, mime, st.st_size, mtime_ns_of(st)};
    return false;
  }
  if (stored.read_error()) {
    log.warning("_get_files_to_summarise: Unexpected DB error for {}: {}", rel_path,
                *stored.read_error());
  }
  if (!row) {
    log.debug("_get_files_to_summarise: No DB row for {}; queueing re-summarisation.", rel_path);
    return true;
  }
  return needs_summary(rel_path, resolver.root(), abs_path, st, *row);
}

// `check` with any failure logged (with its stack) as leaving the file out.
template <class Check>
bool guarded(const std::string& rel_path, Check&& check) {
  try {
    return check();
  } catch (...) {
    aio::rethrow_if_cancelled();
    logging::get_logger().exception("Error checking file {}: {}", rel_path,
                                    aio::error_message(std::current_exception()));
    return false;
  }
}

// Resolvers lent to one worker-thread job at a time, so that what one learnt of the project's
// folders serves the next job too.
class ResolverPool {
 public:
  explicit ResolverPool(fs::path root) : root_(std::move(root)) {}
  std::unique_ptr<PathResolver> take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::make_unique<PathResolver>(root_);
    std::unique_ptr<PathResolver> resolver = std::move(idle_.back());
    idle_.pop_back();
    return resolver;
  }
  void give_back(std::unique_ptr<PathResolver> resolver) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(resolver));
  }

 private:
  const fs::path root_;
  std::mutex mu_;
  std::vector<std::unique_ptr<PathResolver>> idle_;
};

// What the status walk saw of a file that is a regular file inside the project.
struct Seen {
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// One run. The status walk (resolving and stat-ing every file) runs while the stored rows are
// read; the verdicts follow. A file the walk saw whose row (or probe row) still matches is
// settled at once; any other regular file gets the whole check again, with a fresh status.
struct Detection {
  explicit Detection(std::vector<std::string> paths, fs::path root)
      : filepaths(std::make_shared<const std::vector<std::string>>(std::move(paths))),
        resolvers(std::move(root)) {}
  std::shared_ptr<const std::vector<std::string>> filepaths;
  ResolverPool resolvers;
  std::vector<Seen> seen;
  std::shared_ptr<const StoredRows> stored;
  std::vector<char> verdicts;
  std::vector<char> probe_kept;  // the file's probe row still holds, or a new one replaces it
  std::mutex probes_mu;
  std::vector<FileProbe> new_probes;
};

void walk_file(Detection& d, std::size_t i, PathResolver& resolver) {
  const std::string& rel_path = (*d.filepaths)[i];
  guarded(rel_path, [&] {
    if (const auto probed = probe_file(rel_path, resolver)) {
      d.seen[i] = Seen{true, probed->status.st_size, mtime_ns_of(probed->status)};
    }
    return false;
  });
}

void judge_file(Detection& d, std::size_t i, PathResolver& resolver) {
  const std::string& rel_path = (*d.filepaths)[i];
  const Seen& seen = d.seen[i];
  if (!seen.regular) return;
  const std::optional<StoredMeta> row = d.stored->row(i);
  if (row && unchanged(seen.size, seen.mtime_ns, *row)) {
    logging::get_logger().debug(
        "_get_files_to_summarise: Size and mtime unchanged for {}; skipping.", rel_path);
    return;
  }
  const std::optional<StoredMeta> probed = d.stored->probe(i);
  if (probed && unchanged(seen.size, seen.mtime_ns, *probed)) {
    d.probe_kept[i] = 1;
    return;
  }
  std::optional<FileProbe> probe;
  d.verdicts[i] = guarded(rel_path, [&] { return check_file(i, resolver, *d.stored, probe); });
  if (probe) {
    d.probe_kept[i] = 1;
    std::lock_guard lock(d.probes_mu);
    d.new_probes.push_back(std::move(*probe));
  }
}

using FileStep = void (*)(Detection&, std::size_t, PathResolver&);

// Runs `step` on files [first, last) in one worker-thread job (a hop per file would cost more
// than the check of an unchanged file); a cancelled caller stops the job between two files.
aio::Awaitable<void> run_slice(std::shared_ptr<Detection> detection, FileStep step,
                               std::size_t first, std::size_t last) {
  auto job = [detection, step, first, last](std::stop_token stop) {
    std::unique_ptr<PathResolver> resolver = detection->resolvers.take();
    for (std::size_t i = first; i < last && !stop.stop_requested(); ++i)
      step(*detection, i, *resolver);
    detection->resolvers.give_back(std::move(resolver));
  };
  co_await aio::to_thread(job);
}

// Runs `step` on every file, in slices on worker threads, at most MAX_AI_WORKERS at once.
aio::Awaitable<void> run_steps(std::shared_ptr<Detection> detection, FileStep step) {
  const std::size_t count = detection->filepaths->size();
  const std::size_t slices = (count + kCheckSlice - 1) / kCheckSlice;
  auto run = [detection, step, count](std::size_t slice) {
    return run_slice(detection, step, slice * kCheckSlice,
                     std::min(count, (slice + 1) * kCheckSlice));
  };
  co_await for_each_bounded(slices, max_ai_workers(), run);
}

struct BoundedWork {
  std::size_t next = 0;
  std::size_t count = 0;
  std::function<aio::Awaitable<void>(std::size_t)> work;
};

aio::Awaitable<void> bounded_worker(std::shared_ptr<BoundedWork> shared) {
  while (shared->next < shared->count) {
    const std::size_t i = shared->next++;
    co_await shared->work(i);
  }
}

}  // namespace

aio::Awaitable<void> for_each_bounded(std::size_t count, std::size_t limit,
                                      std::function<aio::Awaitable<void>(std::size_t)> work) {
  auto shared = std::make_shared<BoundedWork>();
  shared->count = count;
  shared->work = std::move(work);
  std::vector<aio::Task<void>> workers;
  const std::size_t n = std::min(limit == 0 ? 1 : limit, count);
  for (std::size_t i = 0; i < n; ++i)
    workers.push_back(aio::spawn(bounded_worker(shared), "bounded worker"));
  std::exception_ptr failure;
  for (aio::Task<void>& task : workers) {
    try {
      co_await task;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) break;
  }
  if (failure) {
    for (aio::Task<void>& task : workers)
      task.cancel();
    std::vector<aio::AnyTask> all(workers.begin(), workers.end());
    co_await aio::wait_all(std::move(all));
    std::rethrow_exception(failure);
  }
}

aio::Awaitable<std::vector<std::string>> get_files_to_summarise(std::vector<std::string> filepaths,
                                                                fs::path project_root, DB& db) {
  FilesCheck check = co_await check_files(std::move(filepaths), std::move(project_root), db);
  co_return std::move(check.targets);
}

aio::Awaitable<FilesCheck> check_files(std::vector<std::string> filepaths, fs::path project_root,
                                       DB& db) {
  FilesCheck result;
  if (filepaths.empty()) co_return result;
  const std::size_t count = filepaths.size();
  auto detection = std::make_shared<Detection>(std::move(filepaths), std::move(project_root));
  detection->seen.assign(count, Seen{});
  detection->verdicts.assign(count, 0);
  detection->probe_kept.assign(count, 0);
  aio::Task<std::shared_ptr<const StoredRows>> reading =
      aio::spawn(read_stored_rows(db, detection->filepaths, kStoredRowsPage), "stored rows");
  std::exception_ptr failure;
  try {
    co_await run_steps(detection, walk_file);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reading.cancel();
    std::vector<aio::AnyTask> pending;
    pending.push_back(reading);
    co_await aio::wait_all(std::move(pending));
    std::rethrow_exception(failure);
  }
  detection->stored = co_await reading;
  co_await run_steps(detection, judge_file);
  const StoredRows& stored = *detection->stored;
  const std::vector<std::string>& paths = *detection->filepaths;
  // A probe row holds while any place of its file kept it.
  for (std::size_t i = 0; i < count; ++i) {
    if (detection->verdicts[i]) result.targets.push_back(paths[i]);
    if (detection->probe_kept[i]) detection->probe_kept[stored.first_place(i)] = 1;
  }
  for (const std::size_t place : stored.probed_places()) {
    if (!detection->probe_kept[place]) result.stale_probes.push_back(paths[place]);
  }
  result.stale_probes.insert(result.stale_probes.end(), stored.unlisted_probes().begin(),
                             stored.unlisted_probes().end());
  std::sort(result.targets.begin(), result.targets.end());
  result.targets.erase(std::unique(result.targets.begin(), result.targets.end()),
                       result.targets.end());
  std::sort(result.stale_probes.begin(), result.stale_probes.end());
  result.probes = std::move(detection->new_probes);
  co_return result;
}

}  // namespace vilmep::file_digest_internal
