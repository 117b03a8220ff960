// Reverting the project to the current checkpoint.
#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>

#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

using internal::checkpoint_log;

namespace {

// Why a file the revert would change is left as it is, or empty when the revert may change it:
// it must still hold what the goal's tools last wrote there.
std::string revert_refusal(const Issue& issue, const fs::path& project_root,
                           const std::string& relative) {
  if (still_as_written(issue, project_root, relative)) return {};
  const std::map<std::string, SeenFile> seen = issue.seen_files.get();
  const auto it = seen.find(relative);
  if (it != seen.end() && it->second.written) return "changed since the goal wrote it";
  return "not written by the goal's file tools";
}

}  // namespace

std::string describe_revert(const RevertOutcome& outcome) {
  std::string lines;
  if (!outcome.reverted.empty()) {
    lines += "\nUndid the goal step's changes to:";
    for (const std::string& path : outcome.reverted)
      lines += "\n  - " + text::quote_unprintable_name(path);
  }
  if (!outcome.left_alone.empty()) {
    lines += "\nLeft as they are, so that no one else's change is lost:";
    for (const auto& [path, why] : outcome.left_alone)
      lines += "\n  - " + text::quote_unprintable_name(path) + " (" + why + ")";
  }
  return lines;
}

void _restore_checkpoint_file(const fs::path& item, const fs::path& checkpoint_files_dir,
                              const fs::path& project_root, const Issue& issue,
                              RevertOutcome& outcome) {
  const fs::path relative = item.lexically_relative(checkpoint_files_dir);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    checkpoint_log().warning("Skipping unsafe checkpoint source '{}': {}", item.string(),
                             internal::not_within_reason(item, checkpoint_files_dir));
    return;
  }
  const std::optional<fs::path> source = _validate_checkpoint_source(checkpoint_files_dir, item);
  const std::optional<ProjectFilePath> destination =
      validate_project_filepath(project_root, relative.generic_string());
  if (!source || !destination) return;
  try {
    if (!files::is_regular_file(*source)) return;
  } catch (const std::system_error& e) {
    checkpoint_log().error("Unable to inspect checkpoint source '{}': {}", item.string(), e.what());
    return;
  }
  if (const std::string why = revert_refusal(issue, project_root, destination->relative);
      !why.empty()) {
    if (internal::project_file_holds_copy(project_root, destination->relative, *source)) return;
    checkpoint_log().warning("Not restoring '{}': {}.", destination->relative, why);
    outcome.left_alone.emplace_back(destination->relative, why);
    return;
  }
  try {
    const ProjectFile target = ProjectFile::below(project_root, destination->relative);
    target.make_folders();
    files::UniqueFd in(::open(source->c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw std::system_error(errno, std::generic_category(), source->string());
    files::copy_with_metadata(in.get(), target.open(O_WRONLY | O_CREAT | O_TRUNC, 0600), *source,
                              destination->relative);
    checkpoint_log().info("Restored '{}' from checkpoint.", destination->relative);
    outcome.reverted.push_back(destination->relative);
  } catch (const std::runtime_error& e) {
    checkpoint_log().error("Unable to restore '{}': {}", destination->relative, e.what());
  } catch (const std::invalid_argument& e) {
    checkpoint_log().error("Unable to restore '{}': {}", destination->relative, e.what());
  }
}

void _delete_new_manifest_files(const std::vector<json::Json>& entries,
                                const fs::path& project_root, const Issue& issue,
                                RevertOutcome& outcome) {
  for (const json::Json& entry : entries) {
    auto is_new = entry.find("is_new");
    auto filepath = entry.find("filepath");
    if (is_new == entry.end() || !is_new->is_boolean() || !is_new->get<bool>()) continue;
    if (filepath == entry.end() || !filepath->is_string()) continue;
    const std::optional<ProjectFilePath> target =
        validate_project_filepath(project_root, filepath->get<std::string>());
    if (!target) continue;
    try {
      if (!files::is_regular_file(target->resolved)) continue;
      if (const std::string why = revert_refusal(issue, project_root, target->relative);
          !why.empty()) {
        checkpoint_log().warning("Not deleting new file '{}': {}.", target->relative, why);
        outcome.left_alone.emplace_back(target->relative, why);
        continue;
      }
      ProjectFile::below(project_root, target->relative).remove();
      checkpoint_log().info("Deleted new file '{}' during reversion.", target->relative);
      outcome.reverted.push_back(target->relative);
    } catch (const std::runtime_error& e) {  // OutsideProjectRootError: swapped for a link
      checkpoint_log().error("Unable to delete new file '{}': {}", target->relative, e.what());
    }
  }
}

RevertOutcome revert_to_checkpoint_at(const fs::path& project_root, Issue& issue) {
  RevertOutcome outcome;
  const std::string id = issue.checkpoint_id.get().value_or("");
  if (id.empty()) {
    checkpoint_log().warning(
        "Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.");
    return outcome;
  }
  const std::optional<fs::path> checkpoint_path = internal::checkpoint_directory(project_root, id);
  if (!checkpoint_path || !_validate_checkpoint_location(*checkpoint_path, project_root))
    return outcome;
  std::error_code ec;
  if (!fs::is_directory(*checkpoint_path, ec)) {
    checkpoint_log().info(
        "No checkpoint directory found for checkpoint_id '{}' at '{}'. No reversion performed.", id,
        checkpoint_path->string());
    return outcome;
  }
  checkpoint_log().info("Reverting to checkpoint for checkpoint_id '{}' from '{}'", id,
                        checkpoint_path->string());
  if (!_validate_checkpoint_directory(*checkpoint_path, project_root)) return outcome;
  const fs::path files_dir = *checkpoint_path / CHECKPOINT_FILES_DIR;
  if (!_validate_checkpoint_location(files_dir, project_root)) return outcome;
  const bool has_files = fs::exists(fs::symlink_status(files_dir, ec));
  if (has_files && !_validate_checkpoint_directory(files_dir, project_root)) return outcome;

  const std::vector<json::Json> entries =
      _read_manifest_entries(*checkpoint_path / CHECKPOINT_MANIFEST_FILE);
  try {
    _delete_new_manifest_files(entries, project_root, issue, outcome);
    if (has_files) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(files_dir))
        _restore_checkpoint_file(entry.path(), files_dir, project_root, issue, outcome);
    }
    issue.line_change_count.set(0);
    // What the goal read or wrote of the reverted files is gone: its model reads them again.
    issue.seen_files.update([&](auto& seen) {
      for (const std::string& path : outcome.reverted)
        seen.erase(path);
    });
    checkpoint_log().info("Successfully reverted codebase to checkpoint for checkpoint_id '{}'.",
                          id);
  } catch (const std::system_error& e) {
    checkpoint_log().error("Error during reversion to checkpoint for checkpoint_id '{}': {}", id,
                           e.what());
  }
  return outcome;
}

aio::Awaitable<RevertOutcome> revert_to_checkpoint() {
  // The goal record is shared with the worker so that it outlives a cancelled wait. (g++ 12
  // mishandles a capturing lambda built inside a co_await expression: it is built first.)
  auto work = [project_root = get_project_state().project_root,
               issue = get_workflow_state().issue] {
    return revert_to_checkpoint_at(project_root, *issue);
  };
  RevertOutcome outcome = co_await aio::to_thread(work);
  if (const std::string lines = describe_revert(outcome); !lines.empty()) cout(lines, "yellow");
  co_return outcome;
}

}  // namespace vilmep
