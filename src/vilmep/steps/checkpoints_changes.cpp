// Change tracking: the modified-file set, the changed-line count and the automatic checkpoint.
#include <memory>
#include <set>
#include <vector>

#include "base/text/pystr.hpp"
#include "base/text/sequence_matcher.hpp"

#include "vilmep/internal/checkpoint_paths.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/steps/checkpoints.hpp"

namespace vilmep {

// Adds up, over every opcode that is not equal, the lines taken from the old text and the lines
// put in from the new one, so a replaced line counts on both sides: turning 3 lines into 5 gives
// 8, while inserting 4 gives 4.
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
  // A failed checkpoint is logged and goes no further, so the file change that led here still
  // counts as recorded.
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
  // Done before the early returns below, so a file enters the set even when no lines are counted
  // for it.
  issue.modified_files.update(
      [&](std::set<std::string>& files) { files.emplace(relative_filepath); });
  // Lines are counted only while a checkpoint exists; an unset id and an empty one both mean there
  // is none.
  if (issue.checkpoint_id.get().value_or("").empty()) return;
  const std::int64_t changed = calculate_line_changes(before_contents, after_contents);
  if (changed == 0) return;
  issue.line_change_count.update(
      [&](std::optional<std::int64_t>& count) { count = count.value_or(0) + changed; });
  // Comes after the update, so the lines of this very change count towards the threshold.
  _create_automatic_checkpoint_if_due(issue);
}

}  // namespace vilmep
