// The file-summary run: detect, group, summarise in concurrent tasks, retry what the groups
// missed, store one row per summary and delete the rows of files that left the project.
#include "vilmep/index/file_digest.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/paths.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace file_digest_internal;
using Group = std::vector<std::string>;

logging::Logger& file_digest_log() {
  return logging::get_logger();
}

// ['a', 'b'] as a log line shows a list of paths.
std::string path_list(const Group& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(text::py_repr(paths[i]));
  }
  out.push_back(']');
  return out;
}

// Summarising tasks, started at once and handed back one by one as they finish. Tasks still
// running when the object goes (the run ended or was cancelled) are cancelled.
class CompletionQueue {
 public:
  CompletionQueue() = default;
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;
  ~CompletionQueue() {
    for (const aio::Task<FileSummaries>& task : tasks_) {
      if (!task.done()) task.cancel();
    }
  }

  void start(aio::Awaitable<FileSummaries> body) {
    const std::size_t index = tasks_.size();
    aio::Task<FileSummaries> task = aio::spawn(std::move(body), "file summary");
    // The callback owns a share of the queue, so a task that ends after this object is gone still
    // has somewhere to post. Callers start tasks in the order of their own list, so the index
    // finds the matching group or path too.
    task.add_done_callback(
        [finished = finished_, index](const aio::AnyTask&) { finished->put_nowait(index); });
    tasks_.push_back(std::move(task));
  }
  std::size_t size() const { return tasks_.size(); }
  // The index of the next task to finish, in the order they finish.
  aio::Awaitable<std::size_t> next_finished() { return finished_->get(); }
  // The reference points into tasks_ and would dangle if a later start() made the vector grow;
  // callers start everything before they take one.
  const aio::Task<FileSummaries>& task(std::size_t index) const { return tasks_[index]; }

 private:
  std::shared_ptr<aio::Queue<std::size_t>> finished_ = std::make_shared<aio::Queue<std::size_t>>();
  std::vector<aio::Task<FileSummaries>> tasks_;
};

// State and steps of one summary run. Group results and retries both end in record(), which enters
// the path in new_summary_files_; what is in targets_ but not there is first retried, then
// reported as failed. The sets are never cleared, so use a fresh object for each run.
class FileDigestRun {
 public:
  FileDigestRun(DB& db, fs::path project_root)
      : db_(db),
        project_root_(std::move(project_root)),
        semaphore_(std::make_shared<aio::Semaphore>(max_ai_workers())) {}

  aio::Awaitable<FileDigestResult> run(std::vector<std::string> project_files) {
    FilesCheck check = co_await check_files(project_files, project_root_, db_);
    co_await store_probes(db_, check);
    targets_ = std::move(check.targets);
    target_set_.insert(targets_.begin(), targets_.end());
    if (!targets_.empty()) co_await summarise_groups();
    co_await retry_missing_files();
    FileDigestResult result;
    // Cleanup runs even with no targets, since a file can leave the project while the others stay
    // unchanged.
    result.keys_to_delete_from_db = co_await delete_stale_rows(std::move(project_files));
    result.new_summary_files.assign(new_summary_files_.begin(), new_summary_files_.end());
    for (const std::string& path : targets_) {
      if (!new_summary_files_.contains(path)) result.failed_files.push_back(path);
    }
    std::sort(result.failed_files.begin(), result.failed_files.end());
    if (!result.failed_files.empty()) {
      result.failure_cause = first_failure_.empty() ? "no summary was returned" : first_failure_;
    }
    co_return result;
  }

 private:
  aio::Awaitable<void> summarise_groups() {
    std::vector<Group> groups = co_await group_files(targets_, FILE_BATCH_TOKEN_LIMIT);
    // Digits of the total, so that the counters line up: 120 targets give width 3 and a line such
    // as [007/120].
    num_width_ = std::to_string(targets_.size()).size();
    cout(fmt::format("\nNew/modified files to index and analyse: {}\n", targets_.size()), "bold");
    co_await aio::yield_now();
    CompletionQueue tasks;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      tasks.start(summarise_group(groups[i], semaphore_));
      // Gives the loop a turn after groups 0, 10, 20 and so on, so starting 25 groups pauses three
      // times.
      if (i % 10 == 0) co_await aio::yield_now();
    }
    // Finished groups are handled one at a time, so the sets and snapshots are never changed by
    // two handlers at once.
    for (std::size_t handled = 0; handled < tasks.size(); ++handled) {
      const std::size_t index = co_await tasks.next_finished();
      co_await handle_group(tasks.task(index), groups[index]);
    }
  }

  aio::Awaitable<void> handle_group(const aio::Task<FileSummaries>& task, const Group& group) {
    try {
      // A failed task throws from result(), which leads to the handler below; the group's files
      // then still count as missing and go to the retry.
      FileSummaries result = task.result();
      // Has to precede record(); otherwise record() would find no snapshot and scan the file
      // again, perhaps after it had changed.
      keep_snapshots(result);
      for (json::Json& entry : result.records) {
        // Entries before the bad one are already stored and stay so; those after it are left to
        // the retry.
        if (!entry.is_object()) throw std::runtime_error("a group summary is not a map");
        const auto filepath = entry.find("filepath");
        const std::string rel_path = filepath != entry.end() && filepath->is_string()
                                         ? filepath->get<std::string>()
                                         : std::string();
        if (rel_path.empty()) {
          file_digest_log().debug("file_digest: summary missing 'filepath', skipping.");
          continue;
        }
        // The path comes from the returned summary and may name some other file, so only files
        // this run asked about are stored.
        if (!target_set_.contains(rel_path)) {
          file_digest_log().debug("file_digest: Ignoring summary for non-target file: {}",
                                  rel_path);
          continue;
        }
        if (new_summary_files_.contains(rel_path)) {
          file_digest_log().debug("file_digest: Duplicate summary received for {}, skipping.",
                                  rel_path);
          continue;
        }
        co_await record(rel_path, std::move(entry));
      }
    } catch (...) {
      aio::rethrow_if_cancelled();
      note_failure(aio::error_message(std::current_exception()));
      file_digest_log().exception("Exception processing group with files {}: {}", path_list(group),
                                  aio::error_message(std::current_exception()));
    }
  }

  // Asks for each target still without a stored summary on its own, whatever the reason: if a
  // group of a, b and c returned a and c, only b is requested again. There is one retry; what
  // fails here ends up in failed_files.
  aio::Awaitable<void> retry_missing_files() {
    Group missing_files;
    for (const std::string& path : targets_) {
      if (!new_summary_files_.contains(path)) missing_files.push_back(path);
    }
    if (missing_files.empty()) co_return;
    CompletionQueue tasks;
    for (const std::string& path : missing_files)
      tasks.start(summarise_file(path, semaphore_));
    for (std::size_t handled = 0; handled < tasks.size(); ++handled) {
      const std::size_t index = co_await tasks.next_finished();
      co_await handle_retry(tasks.task(index), missing_files[index]);
    }
  }

  aio::Awaitable<void> handle_retry(const aio::Task<FileSummaries>& task, std::string rel_path) {
    try {
      FileSummaries result = task.result();
      if (result.records.empty()) {
        file_digest_log().warning("No summary returned for {} on retry.", rel_path);
        co_return;
      }
      keep_snapshots(result);
      // Stored under the path that was asked for, whatever path the record itself names; further
      // records are ignored.
      co_await record(rel_path, std::move(result.records.front()));
    } catch (...) {
      aio::rethrow_if_cancelled();
      note_failure(aio::error_message(std::current_exception()));
      file_digest_log().exception("Exception summarising file {} on retry: {}", rel_path,
                                  aio::error_message(std::current_exception()));
    }
  }

  // Keeps the first cause of a failed request, for the run's report.
  void note_failure(std::string cause) {
    // Group errors come before retry errors, so the cause kept may belong to a file that a retry
    // later saved. It is reported only if some file still failed.
    if (first_failure_.empty()) first_failure_ = std::move(cause);
  }

  void keep_snapshots(FileSummaries& result) {
    // A newer snapshot replaces an older one, so a retry's summary is stored with the bytes the
    // retry read.
    for (auto& [path, snapshot] : result.snapshots)
      snapshots_.insert_or_assign(path, std::move(snapshot));
  }

  // Stores the summary with the snapshot of the bytes it was made from (read now when the
  // summary names a file its own request did not read), then shows the progress line.
  aio::Awaitable<void> record(std::string rel_path, json::Json summary_data) {
    std::optional<FileSnapshot> snapshot;
    if (auto found = snapshots_.find(rel_path); found != snapshots_.end()) {
      snapshot = std::move(found->second);
      snapshots_.erase(found);
    } else {
      auto scan = [rel_path, root = project_root_] {
        return scan_file(root, resolve_abs_path(rel_path, root));
      };
      snapshot = co_await aio::to_thread(scan);
    }
    // The count measured from the file replaces any num_lines the summary came with.
    summary_data["num_lines"] = snapshot->num_lines;
    co_await write_summary_row(db_, rel_path, std::move(summary_data), *snapshot);
    // Marked only after the write has returned: if it throws, the path still counts as missing and
    // is retried or reported as failed.
    new_summary_files_.insert(rel_path);
    const std::size_t width = num_width_;
    cout(fmt::format("[{:0{}}/{:0{}}] Analysed: {}", new_summary_files_.size(), width,
                     targets_.size(), width, text::quote_unprintable_name(rel_path)),
         "white");
  }

  aio::Awaitable<std::vector<std::string>> delete_stale_rows(
      std::vector<std::string> project_files) {
    std::set<std::string> current_keys_in_db;
    try {
      std::vector<Row> rows = co_await db_.fetch_all(std::string(kSelectSummaryKeys));
      for (const Row& row : rows) {
        const sqlite::Value& key = row["rel_path"];
        if (key.type() == sqlite::Type::kText && !key.as_text().empty()) {
          current_keys_in_db.insert(key.as_text());
        }
      }
    } catch (...) {
      aio::rethrow_if_cancelled();
      file_digest_log().warning("Unable to read summary keys for cleanup: {}",
                                aio::error_message(std::current_exception()));
      // An error midway can leave part of the keys in the set; clearing it means a failed read
      // deletes nothing, and stale rows wait for a later run.
      current_keys_in_db.clear();
    }
    const std::unordered_set<std::string> all_files_set(project_files.begin(), project_files.end());
    std::vector<std::string> keys_to_delete_from_db;
    for (const std::string& key : current_keys_in_db) {
      // Compared with the full project list, not the targets, so unchanged files keep their rows:
      // with rows a, b, c and project files a, c, only b goes.
      if (all_files_set.contains(key)) continue;
      Params params{key};
      co_await db_.enqueue(std::string(kDeleteSummary), std::move(params));
      file_digest_log().info("Scheduled deletion of summary for {}.", key);
      keys_to_delete_from_db.push_back(key);
    }
    co_return keys_to_delete_from_db;
  }

  DB& db_;
  fs::path project_root_;
  Permits semaphore_;
  std::vector<std::string> targets_;
  std::unordered_set<std::string> target_set_;
  std::size_t num_width_ = 1;
  std::set<std::string> new_summary_files_;
  std::unordered_map<std::string, FileSnapshot> snapshots_;
  std::string first_failure_;
};

aio::Awaitable<void> close_own_db(DB& db) {
  // A failure to close is logged and not thrown, so it does not replace the run's result or its
  // original error.
  try {
    FlushOptions options;
    options.raise_on_error = true;
    co_await db.flush_and_close(options);
  } catch (...) {
    aio::rethrow_if_cancelled();
    file_digest_log().exception("Error closing summaries DB: {}",
                                aio::error_message(std::current_exception()));
  }
}

[[noreturn]] void throw_run_failure(const std::exception_ptr& cause) {
  const std::string message = "Problem generating summaries: " + aio::error_message(cause);
  try {
    // throw_with_nested attaches the exception being handled, so the cause has to be rethrown and
    // caught first.
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(message));
  }
}

}  // namespace

// Runs one summary pass on the given database or, when db is null, on the project's index
// database, opened and closed here. A caller's database is left open. A failed run leaves as a
// std::runtime_error with the cause nested inside, cancellation as itself.
aio::Awaitable<FileDigestResult> file_digest(DB* db) {
  const ProjectState& project = get_project_state();
  const fs::path project_root = project.project_root;
  std::optional<DB> own_db;
  std::optional<FileDigestResult> result;
  std::exception_ptr failure;
  try {
    if (db == nullptr) {
      own_db.emplace(index_database(project_root));
      db = &*own_db;
    }
    co_await db->start_writer();
    FileDigestRun run(*db, project_root);
    std::vector<std::string> project_files = get_project_state().project_files;
    result = co_await run.run(std::move(project_files));
  } catch (...) {
    // The exception is kept for later because co_await is not allowed in a handler, and closing
    // the database needs it.
    failure = std::current_exception();
    if (!aio::is_cancelled(failure)) {
      file_digest_log().exception("Problem generating summaries: {}", aio::error_message(failure));
    }
  }
  if (own_db) co_await close_own_db(*own_db);
  // Cancellation must not be wrapped, or callers would take it for an ordinary failure.
  if (failure && aio::is_cancelled(failure)) std::rethrow_exception(failure);
  if (failure) throw_run_failure(failure);
  co_return std::move(*result);
}

}  // namespace vilmep
