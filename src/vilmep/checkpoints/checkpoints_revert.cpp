// Reverting the project to the current checkpoint.
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>

#include "base/aio/thread.hpp"
#include "base/files/files.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

using internal::checkpoint_log;

void _restore_checkpoint_file(const fs::path& item, const fs::path& checkpoint_files_dir,
                              const fs::path& project_root) {
  const fs::path relative = item.lexically_relative(checkpoint_files_dir);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    checkpoint_log().warning("Skipping unsafe checkpoint source '{}': {}", item.string(),
                             internal::not_within_reason(item, checkpoint_files_dir));
    return;
  }
  const std::optional<fs::path> source = _validate_checkpoint_source(checkpoint_files_dir, item);
  const std::optional<ProjectFilePath> destination =
      _validate_project_filepath(project_root, relative.generic_string());
  if (!source || !destination) return;
  try {
    if (!files::is_regular_file(*source)) return;
  } catch (const std::system_error& e) {
    checkpoint_log().error("Unable to inspect checkpoint source '{}': {}", item.string(), e.what());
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
  } catch (const std::runtime_error& e) {
    checkpoint_log().error("Unable to restore '{}': {}", destination->relative, e.what());
  } catch (const std::invalid_argument& e) {
    checkpoint_log().error("Unable to restore '{}': {}", destination->relative, e.what());
  }
}

void _delete_new_manifest_files(const std::vector<json::Json>& entries,
                                const fs::path& project_root) {
  for (const json::Json& entry : entries) {
    auto is_new = entry.find("is_new");
    auto filepath = entry.find("filepath");
    if (is_new == entry.end() || !is_new->is_boolean() || !is_new->get<bool>()) continue;
    if (filepath == entry.end() || !filepath->is_string()) continue;
    const std::optional<ProjectFilePath> target =
        _validate_project_filepath(project_root, filepath->get<std::string>());
    if (!target) continue;
    try {
      if (!files::is_regular_file(target->resolved)) continue;
      ProjectFile::below(project_root, target->relative).remove();
      checkpoint_log().info("Deleted new file '{}' during reversion.", target->relative);
    } catch (const std::runtime_error& e) {  // OutsideProjectRootError: swapped for a link
      checkpoint_log().error("Unable to delete new file '{}': {}", target->relative, e.what());
    }
  }
}

void revert_to_checkpoint_at(const fs::path& project_root, Issue& issue) {
  const std::string id = issue.checkpoint_id.get().value_or("");
  if (id.empty()) {
    checkpoint_log().warning(
        "Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.");
    return;
  }
  const std::optional<fs::path> checkpoint_path = internal::checkpoint_directory(project_root, id);
  if (!checkpoint_path || !_validate_checkpoint_location(*checkpoint_path, project_root)) return;
  std::error_code ec;
  if (!fs::is_directory(*checkpoint_path, ec)) {
    checkpoint_log().info(
        "No checkpoint directory found for checkpoint_id '{}' at '{}'. No reversion performed.", id,
        checkpoint_path->string());
    return;
  }
  checkpoint_log().info("Reverting to checkpoint for checkpoint_id '{}' from '{}'", id,
                        checkpoint_path->string());
  if (!_validate_checkpoint_directory(*checkpoint_path, project_root)) return;
  const fs::path files_dir = *checkpoint_path / CHECKPOINT_FILES_DIR;
  if (!_validate_checkpoint_location(files_dir, project_root)) return;
  const bool has_files = fs::exists(fs::symlink_status(files_dir, ec));
  if (has_files && !_validate_checkpoint_directory(files_dir, project_root)) return;

  const std::vector<json::Json> entries =
      _read_manifest_entries(*checkpoint_path / CHECKPOINT_MANIFEST_FILE);
  try {
    _delete_new_manifest_files(entries, project_root);
    if (has_files) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(files_dir))
        _restore_checkpoint_file(entry.path(), files_dir, project_root);
    }
    issue.line_change_count.set(0);
    checkpoint_log().info("Successfully reverted codebase to checkpoint for checkpoint_id '{}'.",
                          id);
  } catch (const std::system_error& e) {
    checkpoint_log().error("Error during reversion to checkpoint for checkpoint_id '{}': {}", id,
                           e.what());
  }
}

aio::Awaitable<void> revert_to_checkpoint() {
  // The goal record is shared with the worker so that it outlives a cancelled wait. (g++ 12
  // mishandles a capturing lambda built inside a co_await expression: it is built first.)
  auto work = [project_root = get_project_state().project_root,
               issue = get_workflow_state().issue] {
    revert_to_checkpoint_at(project_root, *issue);
  };
  co_await aio::to_thread(work);
}

}  // namespace vilmep
