// The regeneration decision: whether a folder that already has a stored summary needs a new one
// after the changes of this refresh, asked of a model when something in or below it changed.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/index/folder_digest_internal.hpp"

namespace vilmep::folder_digest_internal {

namespace {

// Works on its own copy, so the caller's list keeps its order. Sorting makes the prompt text
// independent of the order in which changes were collected.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// A missing key and a key stored without a value both come back as nullopt, so callers need a
// single fallback.
std::optional<std::string> lookup(const StoredSummaries& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? std::nullopt : found->second;
}

// Writes a heading and one line per entry for each kind of change that occurred. One modified and
// one deleted file give "Modified files:", "- src/a.cpp: Parses flags", "Deleted files:", "-
// src/b.cpp", joined by newlines. Four empty lists give an empty text.
std::string describe_changes(const FolderChanges& changes, const StoredSummaries& file_summaries,
                             const StoredSummaries& child_summaries) {
  std::vector<std::string> lines;
  if (!changes.modified_in_folder.empty()) {
    lines.emplace_back("Modified files:");
    for (const std::string& file : sorted(changes.modified_in_folder)) {
      const std::optional<std::string> summary = lookup(file_summaries, file);
      lines.push_back("- " + file + ": " +
                      summary.value_or(std::string(DEFAULT_FILE_CONTEXT_SUMMARY)));
    }
  }
  if (!changes.deleted_in_folder.empty()) {
    lines.emplace_back("Deleted files:");
    for (const std::string& file : sorted(changes.deleted_in_folder))
      lines.push_back("- " + file);
  }
  if (!changes.updated_subfolders_in_folder.empty()) {
    lines.emplace_back("Updated subfolders:");
    for (const std::string& rel : sorted(changes.updated_subfolders_in_folder)) {
      // The summary is looked up under the normalized path, while the line shows the path as
      // given. A path that cannot be normalized gets the same fallback text as one without a
      // summary.
      const std::optional<std::string> key = normalize_rel_path_for_db(rel);
      const std::optional<std::string> summary = key ? lookup(child_summaries, *key) : std::nullopt;
      lines.push_back("- " + rel + ": " + summary.value_or("No summary available."));
    }
  }
  if (!changes.deleted_subfolders_in_folder.empty()) {
    lines.emplace_back("Deleted subfolders:");
    for (const std::string& rel : sorted(changes.deleted_subfolders_in_folder))
      lines.push_back("- " + rel);
  }
  std::string text;
  for (const std::string& line : lines) {
    // The separator goes before each line but the first, so the text has no trailing newline. The
    // first line is a heading and never empty, which makes this test reliable.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

// The closing instruction belongs together with should_regenerate_folder_summary, which searches
// the reply for "yes"; change both at once. Braces inside the summary or the changes do no harm,
// since fmt does not parse its arguments as format text.
std::string build_regeneration_prompt(std::string_view folder_rel, std::string_view current_summary,
                                      std::string_view changes_text) {
  return fmt::format(
      "Current summary for folder '{}':\n"
      "{}\n"
      "\n"
      "Changes in this folder:\n"
      "{}\n"
      "\n"
      "Determine if the folder summary needs to be updated based on these criteria:\n"
      "1. Respond 'no' for trivial changes (e.g., internal refactorings, documentation, test "
      "updates) that do not alter the folder's overall function.\n"
      "2. Respond 'no' if new features or files are added but the folder's primary "
      "responsibility remains the same.\n"
      "3. Respond 'yes' ONLY if the folder's core purpose or primary responsibility has "
      "demonstrably changed.\n"
      "Respond with only 'yes' or 'no'.",
      folder_rel, current_summary, changes_text);
}

// Takes the path and the changes by value, because the coroutine suspends several times and
// references could outlive their objects. The database and the semaphore are plain pointers and
// must stay valid until it finishes.
aio::Awaitable<bool> should_regenerate_folder_summary(std::string folder_rel, FolderChanges changes,
                                                      DB* db, aio::Semaphore* semaphore) {
  std::vector<std::string> own{folder_rel};
  const StoredSummaries current_map = co_await fetch_folder_summaries_for_rel_paths(db, own);
  const std::optional<std::string> key = normalize_rel_path_for_db(folder_rel);
  const std::optional<std::string> current = key ? lookup(current_map, *key) : std::nullopt;
  // With no stored text, or an empty one, there is nothing to compare against, so the folder is
  // regenerated without further queries or a model call.
  if (!current || current->empty()) co_return true;

  const StoredSummaries file_summaries =
      co_await fetch_short_summaries_for_files(db, folder_rel, changes.modified_in_folder);
  const StoredSummaries child_summaries =
      co_await fetch_folder_summaries_for_rel_paths(db, changes.updated_subfolders_in_folder);
  const std::string changes_text = describe_changes(changes, file_summaries, child_summaries);
  std::string prompt = build_regeneration_prompt(folder_rel, *current, changes_text);

  const json::Json reply =
      co_await call_folder_model(LlmPurpose::EVALUATE_SUMMARY_UPDATE, std::move(prompt), semaphore);
  // A reply that is not an array, or an empty one, carries no decision. It counts as yes, so the
  // summary is rewritten rather than left possibly outdated.
  if (!reply.is_array() || reply.empty()) co_return true;
  // Trimming and lowering let a reply such as " Yes.\n" become "yes.", which the search below
  // accepts. A text without "yes" in it, including an empty one, keeps the current summary.
  const std::string decision = text::to_lower(text::strip(extract_llm_text(reply.at(0))));
  logging::get_logger().info("Folder update decision: {}", decision);
  co_return decision.find("yes") != std::string::npos;
}

// Settles the cheap cases first and asks the model only when a folder has a stored summary, the
// run was given a list of new files, and something in the folder changed.
aio::Awaitable<bool> stage1_should_generate_summary(FolderPath folder, RunPtr run) {
  const std::string folder_rel = format_folder_path(folder);
  // Also guards the dereference of run->new_files below, which is reached only when the list
  // exists.
  if (!run->known_summaries.contains(folder_rel) || !run->new_files) co_return true;
  // Reads run->updated_folders at this moment, so the folder's children must have been handled
  // already; an update recorded later would be missed.
  FolderChanges changes = stage1_folder_changes(folder, run->folder_children, *run->new_files,
                                                run->deleted_files, run->updated_folders);
  if (changes.empty()) {
    logging::get_logger().info("Stage 1 skipping {}: no direct changes and no updated subfolders",
                               folder_rel);
    co_return false;
  }
  // The semaphore is a member of the run. This coroutine's own RunPtr keeps the run alive while
  // the call is suspended.
  const bool regenerate = co_await should_regenerate_folder_summary(folder_rel, std::move(changes),
                                                                    run->db, &run->semaphore);
  co_return regenerate;
}

}  // namespace vilmep::folder_digest_internal
