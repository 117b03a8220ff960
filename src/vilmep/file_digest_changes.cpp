// Change detection: which project files need a new summary, cheapest test first: the file's
// status and type, then the stored size and modification time, and a checksum only when those
// do not settle it.
#include <algorithm>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"

#include "vilmep/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/file_digest_internal.hpp"
#include "vilmep/utils.hpp"

namespace vilmep::file_digest_internal {
namespace {

namespace fs = std::filesystem;

// Files checked by one worker-thread job.
constexpr std::size_t kCheckSlice = 64;

constexpr std::string_view kSelectStoredMeta =
    "SELECT rel_path, checksum, size, mtime_ns FROM file_summaries";

// What a row says about its file; empty text and 0 stand for a missing value.
struct StoredMeta {
  std::string checksum;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Every stored row by path, read in one statement, or the failure of that read (which every
// file's check then reports as its own).
struct StoredRows {
  std::unordered_map<std::string, StoredMeta> rows;
  std::optional<std::string> read_error;
};

std::int64_t int_or_zero(const sqlite::Row& row, std::string_view column) {
  const sqlite::Value& v = row[column];
  return v.type() == sqlite::Type::kInteger ? v.as_int() : 0;
}

aio::Awaitable<std::shared_ptr<const StoredRows>> read_stored_rows(DB& db) {
  auto stored = std::make_shared<StoredRows>();
  try {
    std::vector<Row> rows = co_await db.fetch_all(std::string(kSelectStoredMeta));
    for (const Row& row : rows) {
      const sqlite::Value& path = row["rel_path"];
      if (path.type() != sqlite::Type::kText) continue;
      const sqlite::Value& checksum = row["checksum"];
      StoredMeta meta;
      if (checksum.type() == sqlite::Type::kText) meta.checksum = checksum.as_text();
      meta.size = int_or_zero(row, "size");
      meta.mtime_ns = int_or_zero(row, "mtime_ns");
      stored->rows.try_emplace(path.as_text(), std::move(meta));
    }
  } catch (...) {
    aio::rethrow_if_cancelled();
    stored->rows.clear();
    stored->read_error = failure_text(std::current_exception());
  }
  co_return stored;
}

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether the row holds a size and time, and both equal the file's.
bool unchanged(const struct stat& st, const StoredMeta& stored) {
  return stored.size != 0 && stored.mtime_ns != 0 && st.st_size == stored.size &&
         mtime_ns_of(st) == stored.mtime_ns;
}

// The verdict on a file whose row has been found, from step "metadata" on.
bool needs_summary(const std::string& rel_path, const fs::path& abs_path, const struct stat& st,
                   const StoredMeta& stored) {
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
    current = gen_checksum(abs_path, stored.checksum.size() == 64 ? "sha256" : "blake2b");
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

// The check of one file. Blocking.
bool check_file(const std::string& rel_path, const fs::path& project_root,
                const StoredRows& stored) {
  auto& log = logging::get_logger();
  std::optional<fs::path> resolved;
  try {
    resolved = resolve_abs_path(rel_path, project_root);
  } catch (const OutsideProjectRootError&) {
    log.debug("Skipping {}: it resolves outside the project root.", rel_path);
    return false;
  } catch (const std::system_error&) {
    // A link loop or a name that cannot be examined: as a failed status read.
  }
  struct stat st {};
  if (!resolved || ::stat(resolved->c_str(), &st) != 0) {
    log.debug("Skipping {}: stat failed (likely deleted or inaccessible).", rel_path);
    return false;
  }
  const fs::path& abs_path = *resolved;
  if (!S_ISREG(st.st_mode)) {
    log.debug("_get_files_to_summarise: Skipping non-regular file: {}", rel_path);
    return false;
  }
  // A row whose size and time still match settles the file without opening it: its type
  // cannot have changed either, so the verdict is the same as after the type probe.
  const auto row = stored.rows.find(rel_path);
  if (row != stored.rows.end() && unchanged(st, row->second)) {
    log.debug("_get_files_to_summarise: Size and mtime unchanged for {}; skipping.", rel_path);
    return false;
  }
  const std::string mime = get_mime_type(abs_path.string());
  if (!is_text_mime(mime)) {
    log.debug("_get_files_to_summarise: Skipping non-text mime '{}' for {}", mime, rel_path);
    return false;
  }
  if (stored.read_error) {
    log.warning("_get_files_to_summarise: Unexpected DB error for {}: {}", rel_path,
                *stored.read_error);
  }
  if (row == stored.rows.end()) {
    log.debug("_get_files_to_summarise: No DB row for {}; queueing re-summarisation.", rel_path);
    return true;
  }
  return needs_summary(rel_path, abs_path, st, row->second);
}

// check_file with any failure logged (with its stack) as leaving the file out.
bool guarded_check_file(const std::string& rel_path, const fs::path& project_root,
                        const StoredRows& stored) {
  try {
    return check_file(rel_path, project_root, stored);
  } catch (...) {
    aio::rethrow_if_cancelled();
    logging::get_logger().exception("Error checking file {}: {}", rel_path,
                                    failure_text(std::current_exception()));
    return false;
  }
}

struct Detection {
  std::vector<std::string> filepaths;
  fs::path project_root;
  std::shared_ptr<const StoredRows> stored;
  std::vector<char> verdicts;
};

// Checks files [first, last) in one worker-thread job (a hop per file would cost more than the
// check of an unchanged file); a cancelled caller stops the job between two files.
aio::Awaitable<void> check_slice(std::shared_ptr<Detection> detection, std::size_t first,
                                 std::size_t last) {
  auto job = [detection, first, last](std::stop_token stop) {
    for (std::size_t i = first; i < last && !stop.stop_requested(); ++i) {
      detection->verdicts[i] =
          guarded_check_file(detection->filepaths[i], detection->project_root, *detection->stored)
              ? 1
              : 0;
    }
  };
  co_await aio::to_thread(job);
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
  std::vector<std::string> result;
  if (filepaths.empty()) co_return result;
  auto detection = std::make_shared<Detection>();
  detection->stored = co_await read_stored_rows(db);
  detection->verdicts.assign(filepaths.size(), 0);
  detection->filepaths = std::move(filepaths);
  detection->project_root = std::move(project_root);
  const std::size_t count = detection->filepaths.size();
  const std::size_t slices = (count + kCheckSlice - 1) / kCheckSlice;
  auto check = [detection, count](std::size_t slice) {
    return check_slice(detection, slice * kCheckSlice, std::min(count, (slice + 1) * kCheckSlice));
  };
  co_await for_each_bounded(slices, max_ai_workers(), check);
  for (std::size_t i = 0; i < detection->filepaths.size(); ++i) {
    if (detection->verdicts[i]) result.push_back(detection->filepaths[i]);
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  co_return result;
}

}  // namespace vilmep::file_digest_internal
