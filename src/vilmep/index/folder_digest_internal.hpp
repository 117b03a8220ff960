// The pieces of a folder-summary run, open to its tests: the folder model, children-first
// scheduling, stored-summary reads, summary generation, the regeneration decision, the attempts
// that store rows, and the final sweep. Only folder_digest*.cpp and their tests include this.
//
// Every piece runs on the loop thread. The state of one run (FolderRun) is shared by all of the
// run's folder tasks through a shared pointer and changed only between suspension points.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/aio/sync.hpp"
#include "base/json/json.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/index/folder_digest.hpp"

namespace vilmep {
class DB;
}  // namespace vilmep

namespace vilmep::folder_digest_internal {

// ---- Folder model ----

// A project folder relative to the root: its components, never "" or "." (".." is kept as an
// ordinary name). The root has none; its text is ".". Folders are ordered by their text.
class FolderPath {
 public:
  FolderPath() = default;
  // Splits at "/" and drops empty and "." pieces: "./src//lib/." is src/lib; "", "." are the root.
  explicit FolderPath(std::string_view text);

  const std::vector<std::string>& parts() const noexcept { return parts_; }
  bool is_root() const noexcept { return parts_.empty(); }
  // The components joined by "/"; "." for the root.
  std::string text() const;
  // The folder without its last component; the root for the root.
  FolderPath parent() const;

  friend bool operator==(const FolderPath&, const FolderPath&) = default;
  friend bool operator<(const FolderPath& a, const FolderPath& b) { return a.text() < b.text(); }

 private:
  std::vector<std::string> parts_;
};

using FolderSet = std::set<FolderPath>;
// Folder -> its direct files, as listed; only folders with files have an entry.
using FolderFiles = std::map<FolderPath, std::vector<std::string>>;
// Folder -> its direct child folders; only folders with children have an entry.
using FolderChildren = std::map<FolderPath, std::vector<FolderPath>>;

// The folder a file path lies in: "README.md" the root, "./src/a.txt" src.
FolderPath parent_folder_of(std::string_view file_path);

// Every folder holding a file, with all ancestors and the root; each folder's direct files.
std::pair<FolderSet, FolderFiles> collect_folder_data(const std::vector<std::string>& files);
FolderChildren build_folder_children(const FolderSet& folder_paths);

// The folder key "a/b/" of a folder or path text; none for the root (".", "./", "", "/").
std::optional<std::string> normalize_rel_path_for_db(std::string_view path);
std::optional<std::string> normalize_rel_path_for_db(const FolderPath& folder);
// The display path: "./" for the root, else the key.
std::string format_folder_path(const FolderPath& folder);

// Whether the folder's path under `project_root` is itself a symbolic link; false when it cannot
// be examined.
bool is_symlink_folder(const std::filesystem::path& project_root, const FolderPath& folder);
bool folder_is_empty(const FolderPath& folder, const FolderFiles& folder_to_files,
                     const FolderChildren& folder_children);

// The folders of `folder_paths` that hold one of the files, directly or further down; all of
// them when both lists are none.
FolderSet affected_ancestor_folders(const FileList& new_files, const FileList& deleted_files,
                                    const FolderSet& folder_paths);

struct FolderChanges {
  std::vector<std::string> modified_in_folder;
  std::vector<std::string> deleted_in_folder;
  std::vector<std::string> updated_subfolders_in_folder;
  std::vector<std::string> deleted_subfolders_in_folder;
  bool empty() const {
    return modified_in_folder.empty() && deleted_in_folder.empty() &&
           updated_subfolders_in_folder.empty() && deleted_subfolders_in_folder.empty();
  }
};
FolderChanges stage1_folder_changes(const FolderPath& folder, const FolderChildren& folder_children,
                                    const std::vector<std::string>& new_files,
                                    const FileList& deleted_files,
                                    const std::set<std::string>& updated_folders);

// ---- Children-first scheduling ----

// Outcomes of folders in the order their tasks were awaited or created.
using FolderOutcomes = std::vector<std::pair<FolderPath, bool>>;
using FolderHandler = std::function<aio::Awaitable<bool>(FolderPath, FolderOutcomes)>;

// Runs `handler` once for every target and every folder below one (not through a symbolic-link
// folder), each after all of its child folders, siblings concurrently. Answers the outcome of
// every handled folder. A failed folder fails its ancestors without calling their handlers;
// after every target has ended the first failed target (by text) is rethrown. Cancelling the
// call cancels every task.
aio::Awaitable<FolderOutcomes> run_dependency_tasks(std::vector<FolderPath> targets,
                                                    FolderChildren folder_children,
                                                    FolderHandler handler,
                                                    std::filesystem::path project_root);

// True when every child succeeded or still has a stored summary (its display path is known).
bool stage1_children_succeeded(const FolderOutcomes& child_results,
                               const std::set<std::string>& known_summaries);

// ---- Stored-summary reads ----

// Path -> stored text; none for a row whose column is NULL or missing.
using StoredSummaries = std::map<std::string, std::optional<std::string>>;

// Short summaries of files, matched exactly; logs the number found for `folder_rel`.
aio::Awaitable<StoredSummaries> fetch_short_summaries_for_files(DB* db, std::string folder_rel,
                                                                std::vector<std::string> files);
// Folder summaries by key, whether stored with or without a leading "./".
aio::Awaitable<StoredSummaries> fetch_folder_summaries_for_rel_paths(
    DB* db, std::vector<std::string> rel_paths);

// ---- Generation ----

struct ContextEntry {
  std::string text;
  std::int64_t tokens = 0;
};
// A lazy sequence of entries: each call answers the next one, or none at the end.
using EntrySource = std::function<aio::Awaitable<std::optional<ContextEntry>>()>;

// The entries of a folder: its files ("File p: <short summary>"), then its subfolders
// ("Subfolder a/b/: <summary>", read SUBFOLDER_DB_BATCH at a time), as the consumer pulls them.
EntrySource folder_context_texts(FolderPath folder, const FolderFiles& folder_to_files,
                                 const FolderChildren& folder_children, DB* db);

std::string clean_context_text(std::string_view text);
std::string sanitize_summary(std::string_view summary, int max_length = MAX_SUMMARY_LENGTH);
std::string build_summary_prompt(std::string_view folder_rel, std::string_view context_block,
                                 int max_length, std::string_view stage);
std::string extract_llm_text(const json::Json& response_item);

// The reply of the models for `purpose` to `prompt`, asked under a permit of `semaphore`.
aio::Awaitable<json::Json> call_folder_model(LlmPurpose purpose, std::string prompt,
                                             aio::Semaphore* semaphore);
// One summary model call under a permit of `semaphore`; fails on no or a blank reply.
aio::Awaitable<std::string> call_llm_summary(std::string prompt, aio::Semaphore* semaphore);
// The folder's summary over token-bounded chunks of its entries (not sanitised);
// DEFAULT_EMPTY_SUMMARY without a call when there are none.
aio::Awaitable<std::string> generate_folder_summary(std::string folder_rel, EntrySource entries,
                                                    aio::Semaphore* semaphore);

// ---- One run ----

struct FolderRun {
  DB* db = nullptr;
  aio::Semaphore semaphore;
  std::filesystem::path project_root;
  FolderFiles folder_to_files;
  FolderChildren folder_children;
  // Keys of folders with a usable stored row (grows during the run).
  std::set<std::string> known_summaries;
  // Display paths of folders whose row stage 1 wrote.
  std::set<std::string> updated_folders;
  FileList new_files;
  FileList deleted_files;
  bool heading_printed = false;
  BackoffSleep backoff_sleep;

  explicit FolderRun(std::size_t permits) : semaphore(permits) {}
};
using RunPtr = std::shared_ptr<FolderRun>;

// ---- Regeneration decision ----

std::string build_regeneration_prompt(std::string_view folder_rel, std::string_view current_summary,
                                      std::string_view changes_text);
aio::Awaitable<bool> should_regenerate_folder_summary(std::string folder_rel, FolderChanges changes,
                                                      DB* db, aio::Semaphore* semaphore);
aio::Awaitable<bool> stage1_should_generate_summary(FolderPath folder, RunPtr run);

// ---- Attempts and rows ----

aio::Awaitable<void> upsert_folder_summary(RunPtr run, std::string rel_path, std::string summary);
aio::Awaitable<void> write_empty_folder_summary(RunPtr run, std::string folder_rel);
aio::Awaitable<bool> maybe_write_empty_folder_summary(RunPtr run, FolderPath folder,
                                                      bool track_updated);
aio::Awaitable<void> generate_and_write_summary_once(RunPtr run, std::string folder_rel,
                                                     FolderPath folder);
aio::Awaitable<bool> attempt_summary_with_backoff(RunPtr run, std::string folder_rel,
                                                  FolderPath folder, int attempt = 1);
aio::Awaitable<bool> ensure_folder_summary(RunPtr run, FolderPath folder,
                                           FolderOutcomes child_results, bool is_target);

// ---- Sweep and clean-up ----

aio::Awaitable<std::set<std::string>> fetch_existing_folder_summaries(DB* db);
aio::Awaitable<void> run_stage2_final_sweep(RunPtr run, std::vector<FolderPath> folder_paths);
aio::Awaitable<void> handle_stage2_folder(RunPtr run, FolderPath folder);
// Queues the deletion of every stored key that is not the key of a tracked folder.
aio::Awaitable<void> delete_stale_folder_summaries(RunPtr run, FolderSet folder_paths);

}  // namespace vilmep::folder_digest_internal
