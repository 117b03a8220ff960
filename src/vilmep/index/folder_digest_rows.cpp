// What happens to one folder when it is its turn: keep its stored summary, record it as empty, or
// generate and store a new summary with up to three attempts; the row write and its console line.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/index/folder_digest_internal.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::folder_digest_internal {

namespace {

// The first try counts, so a folder that keeps failing waits twice, 1 and 2 seconds, before it is
// given up.
constexpr int kMaxAttempts = 3;

constexpr const char* kUpsertFolderSummary =
    "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?) ON CONFLICT(rel_path) DO "
    "UPDATE SET summary=excluded.summary, updated_at=CURRENT_TIMESTAMP";

aio::Awaitable<void> backoff_sleep(RunPtr run, std::chrono::seconds delay) {
  if (run->backoff_sleep) {
    co_await run->backoff_sleep(delay);
  } else {
    co_await aio::sleep(delay);
  }
}

}  // namespace

// Ends without a row or an error when the path has no database key. Otherwise it returns only
// after a committed write, so callers can mark the folder as known right afterwards.
aio::Awaitable<void> upsert_folder_summary(RunPtr run, std::string rel_path, std::string summary) {
  const std::optional<std::string> key = normalize_rel_path_for_db(rel_path);
  if (!key) co_return;
  Params params{*key, summary};
  WriteOptions options;
  // A write that keeps finding the database locked costs an attempt instead of counting as
  // stored.
  options.raise_on_error = true;
  const bool written =
      co_await run->db->enqueue_and_wait(kUpsertFolderSummary, std::move(params), options);
  if (!written) throw DBLockTimeoutError("folder summary write for " + *key + " was not committed");
  // Rows for empty folders stay off the console, so a run that stores nothing else prints no
  // heading either.
  if (summary == EMPTY_FOLDER_SUMMARY) co_return;
  // The flag belongs to the run that the folder tasks share; nothing suspends between this test
  // and the assignment, so the heading is printed once.
  if (!run->heading_printed) {
    cout("\nFolders to (re)index:\n", "bold");
    run->heading_printed = true;
  }
  cout("Indexed: " + text::quote_unprintable_name(*key), "white");
}

aio::Awaitable<void> write_empty_folder_summary(RunPtr run, std::string folder_rel) {
  co_await upsert_folder_summary(run, std::move(folder_rel), std::string(EMPTY_FOLDER_SUMMARY));
}

aio::Awaitable<bool> maybe_write_empty_folder_summary(RunPtr run, FolderPath folder,
                                                      bool track_updated) {
  if (!folder_is_empty(folder, run->folder_to_files, run->folder_children)) co_return false;
  const std::string folder_rel = format_folder_path(folder);
  co_await write_empty_folder_summary(run, folder_rel);
  // Marked only after the awaited write: if that throws, neither set names the folder.
  run->known_summaries.insert(folder_rel);
  if (track_updated) run->updated_folders.insert(folder_rel);
  co_return true;
}

aio::Awaitable<void> generate_and_write_summary_once(RunPtr run, std::string folder_rel,
                                                     FolderPath folder) {
  EntrySource entries =
      folder_context_texts(folder, run->folder_to_files, run->folder_children, run->db);
  const std::string raw =
      co_await generate_folder_summary(folder_rel, std::move(entries), &run->semaphore);
  std::string summary =
      sanitize_summary(raw.empty() ? DEFAULT_EMPTY_SUMMARY : std::string_view(raw));
  // Sanitising may leave nothing of a non-empty answer, so the default is applied a second time.
  if (summary.empty()) summary = std::string(DEFAULT_EMPTY_SUMMARY);
  co_await upsert_folder_summary(run, folder_rel, std::move(summary));
}

// `attempt` is the number of the first try, not a count of tries: starting at 3 allows one try and
// no wait. When the tries run out the caller gets false, not the exception.
aio::Awaitable<bool> attempt_summary_with_backoff(RunPtr run, std::string folder_rel,
                                                  FolderPath folder, int attempt) {
  logging::Logger& log = logging::get_logger();
  for (;; ++attempt) {
    // C++ forbids co_await inside a catch handler, so the error is carried out of it and the wait
    // happens below.
    std::exception_ptr failure;
    try {
      co_await generate_and_write_summary_once(run, folder_rel, folder);
      co_return true;
    } catch (...) {
      // A cancelled run must stop here; counted as a failed try, it would sleep and start
      // generating again.
      aio::rethrow_if_cancelled();
      failure = std::current_exception();
    }
    log.warning("Attempt {} for {} failed: {}", attempt, folder_rel, aio::error_message(failure));
    if (attempt >= kMaxAttempts) {
      log.error("Giving up on {} after {} attempts", folder_rel, attempt);
      co_return false;
    }
    // Attempt 1 gives 1 << 0 = 1 second and attempt 2 gives 1 << 1 = 2; a failed third attempt has
    // already returned.
    const int delay = 1 << (attempt - 1);
    log.info("Retrying {} after {} seconds", folder_rel, delay);
    co_await backoff_sleep(run, std::chrono::seconds(delay));
  }
}

aio::Awaitable<bool> ensure_folder_summary(RunPtr run, FolderPath folder,
                                           FolderOutcomes child_results, bool is_target) {
  logging::Logger& log = logging::get_logger();
  const std::string folder_rel = format_folder_path(folder);
  // A target goes on even when it has a row; other folders are handled only when they have none.
  if (!is_target && run->known_summaries.contains(folder_rel)) co_return true;
  // A failed child does not block its parent if an older row for that child is known.
  if (!stage1_children_succeeded(child_results, run->known_summaries)) {
    log.info("Stage 1 skipping {} because child generation failed", folder_rel);
    co_return false;
  }
  const bool was_empty = co_await maybe_write_empty_folder_summary(run, folder, true);
  if (was_empty) co_return true;
  const bool generate = co_await stage1_should_generate_summary(folder, run);
  if (!generate) {
    log.info("Stage 1 skipping {}: LLM decided update is not necessary", folder_rel);
    // Keeping the present state counts as success, so parent folders are not held back, but the
    // folder joins neither set.
    co_return true;
  }
  const bool stored = co_await attempt_summary_with_backoff(run, folder_rel, folder);
  if (!stored) co_return false;
  run->known_summaries.insert(folder_rel);
  run->updated_folders.insert(folder_rel);
  co_return true;
}

}  // namespace vilmep::folder_digest_internal
