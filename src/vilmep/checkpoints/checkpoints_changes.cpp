// Change tracking: the modified-file set, what those files held before the goal, the
// changed-line count and the automatic checkpoint.
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/files/files.hpp"
#include "base/text/path.hpp"
#include "base/text/pystr.hpp"
#include "base/text/sequence_matcher.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/goal_writes.hpp"

namespace vilmep {
namespace {

// The SHA-256 of the regular file at `relative_filepath` below the project root; none when no
// regular file is there. Throws as project_file_digest does.
std::optional<std::string> file_digest(std::string_view relative_filepath) {
  return project_file_digest(internal::checkpoint_project_root(), relative_filepath);
}

}  // namespace

void remember_original_file(std::string_view relative_filepath) {
  const std::shared_ptr<Issue> record = get_workflow_state().issue;
  const std::string key = text::normpath(relative_filepath);
  if (record->original_files.update([&](const auto& files) { return files.contains(key); })) {
    return;
  }
  std::optional<std::string> digest;
  try {
    digest = file_digest(key);
  } catch (const std::exception& e) {
    // Left unknown: once a tool changes the path it counts as changed.
    internal::checkpoint_log().warning("Cannot read '{}' before the change: {}", key, e.what());
    return;
  }
  record->original_files.update([&](auto& files) { files.try_emplace(key, std::move(digest)); });
}

std::vector<std::string> files_left_changed(const Issue& issue) {
  const auto originals = issue.original_files.get();
  std::set<std::string> paths;
  for (const std::string& path : issue.modified_files.get())
    paths.insert(text::normpath(path));
  std::vector<std::string> changed;
  for (const std::string& path : paths) {
    const auto original = originals.find(path);
    bool same = false;
    try {
      same = original != originals.end() && file_digest(path) == original->second;
    } catch (const std::exception&) {
      same = false;
    }
    if (!same) changed.push_back(path);
  }
  return changed;
}

std::int64_t calculate_line_changes(std::string_view before_contents,
                                    std::string_view after_contents) {
  const std::vector<std::string> before = text::splitlines(before_contents);
  const std::vector<std::string> after = text::splitlines(after_contents);
  std::int64_t changed = 0;
  for (const text::Opcode& op : text::SequenceMatcher(before, after).get_opcodes()) {
    if (op.tag == text::OpTag::kEqual) continue;
    changed += static_cast<std::int64_t>((op.a_end - op.a_start) + (op.b_end - op.b_start));
  }
  return changed;
}

void _create_automatic_checkpoint_if_due(Issue& issue) {
  if (issue.line_change_count.get().value_or(0) < AUTO_CHECKPOINT_THRESHOLD) return;
  const std::set<std::string> modified = issue.modified_files.get();
  try {
    create_new_checkpoint(std::vector<std::string>(modified.begin(), modified.end()));
  } catch (const std::exception&) {
    internal::checkpoint_log().exception("Unable to create automatic code checkpoint");
  }
}

void record_file_change(std::string_view relative_filepath, std::string_view before_contents,
                        std::string_view after_contents) {
  // Held by a shared pointer: the loop may start a new goal record meanwhile.
  const std::shared_ptr<Issue> record = get_workflow_state().issue;
  Issue& issue = *record;
  issue.modified_files.update(
      [&](std::set<std::string>& files) { files.emplace(relative_filepath); });
  note_goal_write(issue, relative_filepath, after_contents);
  if (issue.checkpoint_id.get().value_or("").empty()) return;
  const std::int64_t changed = calculate_line_changes(before_contents, after_contents);
  if (changed == 0) return;
  issue.line_change_count.update(
      [&](std::optional<std::int64_t>& count) { count = count.value_or(0) + changed; });
  _create_automatic_checkpoint_if_due(issue);
}

void record_file_removal(std::string_view relative_filepath) {
  const std::shared_ptr<Issue> record = get_workflow_state().issue;
  record->modified_files.update(
      [&](std::set<std::string>& files) { files.emplace(relative_filepath); });
  note_goal_write(*record, relative_filepath, std::nullopt);
}

}  // namespace vilmep
