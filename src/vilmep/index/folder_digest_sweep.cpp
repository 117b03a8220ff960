// The run's dealings with the rows of folder_summaries as a whole: which folders have a row at
// the start, the final sweep that gives a row to every tracked folder still without one, and the
// clean-up that deletes rows of folders no longer tracked.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/index/folder_digest_internal.hpp"

namespace vilmep::folder_digest_internal {

namespace {

constexpr const char* kSelectFolderKeys = "SELECT rel_path FROM folder_summaries";

// A missing column or a value that is not text gives nullopt, so callers pass over such a row
// instead of converting it.
std::optional<std::string> stored_key(const Row& row) {
  if (!row.has("rel_path") || row["rel_path"].type() != sqlite::Type::kText) return std::nullopt;
  return row["rel_path"].as_text();
}

// Needs a non-null pointer to something derived from std::exception; any other type would escape
// from here.
std::string failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// Keys are normalised before they are collected, so differently spelled rows for one folder merge
// into one entry, and keys that cannot be normalised are dropped.
aio::Awaitable<std::set<std::string>> fetch_existing_folder_summaries(DB* db) {
  const std::vector<Row> rows = co_await db->fetch_all(kSelectFolderKeys);
  std::set<std::string> known;
  for (const Row& row : rows) {
    const std::optional<std::string> stored = stored_key(row);
    if (!stored) continue;
    if (std::optional<std::string> key = normalize_rel_path_for_db(*stored)) known.insert(*key);
  }
  co_return known;
}

aio::Awaitable<void> handle_stage2_folder(RunPtr run, FolderPath folder) {
  if (folder.is_root()) co_return;
  logging::Logger& log = logging::get_logger();
  const std::string folder_rel = format_folder_path(folder);
  if (run->known_summaries.contains(folder_rel)) co_return;
  if (is_symlink_folder(run->project_root, folder)) {
    log.info("Stage 2 ignoring symlink {}", folder_rel);
    // Marked as known although no row is written, so later checks against this set treat the link
    // as settled.
    run->known_summaries.insert(folder_rel);
    co_return;
  }
  if (folder_is_empty(folder, run->folder_to_files, run->folder_children)) {
    co_await write_empty_folder_summary(run, folder_rel);
    run->known_summaries.insert(folder_rel);
    log.info("Stage 2 recorded empty folder {}", folder_rel);
    co_return;
  }
  // Unlike the first stage, neither failed children nor the question whether an update is needed
  // holds this back: a non-empty folder without a row goes straight to generation.
  const bool stored = co_await attempt_summary_with_backoff(run, folder_rel, folder);
  if (!stored) {
    log.error("Stage 2 failed to summarise {}", folder_rel);
    co_return;
  }
  run->known_summaries.insert(folder_rel);
  log.info("Stage 2 created summary for {}", folder_rel);
}

aio::Awaitable<void> run_stage2_final_sweep(RunPtr run, std::vector<FolderPath> folder_paths) {
  // The scheduler is used for its order alone: child outcomes are ignored and the constant false
  // is discarded. The coroutine reads `run` from the closure, which stays alive in the schedule's
  // handler while the tasks run.
  FolderHandler handler = [run](FolderPath folder, FolderOutcomes) -> aio::Awaitable<bool> {
    co_await handle_stage2_folder(run, std::move(folder));
    co_return false;
  };
  (void)co_await run_dependency_tasks(std::move(folder_paths), run->folder_children,
                                      std::move(handler), run->project_root);
}

// Compares keys exactly as stored with the normalised keys of the tracked folders. With rows a,
// a/b and c and tracked folders a and c, only a/b is deleted; an empty `folder_paths` deletes
// every row with a non-empty text key.
aio::Awaitable<void> delete_stale_folder_summaries(RunPtr run, FolderSet folder_paths) {
  logging::Logger& log = logging::get_logger();
  std::set<std::string> stored;
  std::exception_ptr failure;
  try {
    const std::vector<Row> rows = co_await run->db->fetch_all(kSelectFolderKeys);
    for (const Row& row : rows) {
      std::optional<std::string> key = stored_key(row);
      if (key && !key->empty()) stored.insert(std::move(*key));
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // After a failed read nothing is deleted; the clean-up is dropped with a warning and the caller
  // sees no error.
  if (failure) {
    log.warning("Unable to read folder summary keys for cleanup: {}", failure_message(failure));
    co_return;
  }
  std::set<std::string> tracked;
  for (const FolderPath& folder : folder_paths) {
    if (std::optional<std::string> key = normalize_rel_path_for_db(folder)) tracked.insert(*key);
  }
  for (const std::string& key : stored) {
    if (tracked.contains(key)) continue;
    Params params{key};
    // Only queued: the outcome of the delete is not awaited here, which is why the log line speaks
    // of scheduling.
    co_await run->db->enqueue("DELETE FROM folder_summaries WHERE rel_path = ?", std::move(params));
    log.info("Scheduled deletion of folder summary for {}.", key);
  }
}

}  // namespace vilmep::folder_digest_internal
