// Checkpoint ownership, the clean-up when a goal starts, and the start-up review.
#include "vilmep/checkpoints/checkpoint_owners.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>

#include "base/files/files.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep {

namespace fs = std::filesystem;

using internal::checkpoint_log;

namespace {

constexpr std::size_t kLongestShownGoal = 200;
constexpr std::size_t kLargestGoalMark = 4096;
constexpr std::string_view kTemporarySuffix = ".tmp";

// A checkpoint folder of the checkpoints folder: its name, and whether it is half-built.
struct CheckpointFolder {
  std::string name;
  bool temporary = false;
};

// ".vilmep/checkpoints/<name>/<file>", below the root.
std::string folder_file(const std::string& name, std::string_view file) {
  return std::string(VILMEP_DIR) + "/" + std::string(CHECKPOINTS_DIR) + "/" + name + "/" +
         std::string(file);
}

// The checkpoint folders (no links), in name order; none when the folder may not be used.
std::vector<CheckpointFolder> checkpoint_folders(const fs::path& root) {
  const fs::path folder = internal::checkpoints_root(root);
  if (const std::string reason = internal::checkpoints_folder_refusal(root); !reason.empty()) {
    checkpoint_log().warning("Skipping unsafe checkpoint path '{}': {}", folder.string(), reason);
    return {};
  }
  std::vector<CheckpointFolder> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    std::string name = it->path().filename().string();
    const bool temporary = name.ends_with(kTemporarySuffix);
    const std::string_view id =
        std::string_view(name).substr(0, name.size() - (temporary ? kTemporarySuffix.size() : 0));
    if (internal::is_checkpoint_id(id)) found.push_back({std::move(name), temporary});
  }
  std::sort(found.begin(), found.end(),
            [](const CheckpointFolder& a, const CheckpointFolder& b) { return a.name < b.name; });
  return found;
}

// The owner lock of a folder when no running program holds it: none when one does. A folder
// without an owner file counts as owned while half-built (its owner is about to lock it) and as
// free otherwise (a copy from before owners were recorded).
std::optional<ProjectLock> free_owner(const fs::path& root, const CheckpointFolder& folder) {
  std::optional<ProjectLock> lock = ProjectLock::try_take(
      root, folder_file(folder.name, CHECKPOINT_OWNER_FILE), LockFileMissing::kFree);
  if (lock && !lock->has_file() && folder.temporary) return std::nullopt;
  return lock;
}

bool is_marked_unfinished(const fs::path& root, const CheckpointFolder& folder) {
  return ProjectFile::below(root, folder_file(folder.name, CHECKPOINT_UNFINISHED_FILE))
      .status()
      .has_value();
}

void remove_folder(const fs::path& root, const CheckpointFolder& folder) {
  std::error_code ec;
  fs::remove_all(internal::checkpoints_root(root) / folder.name, ec);
  if (ec) {
    checkpoint_log().error("Unable to remove checkpoint '{}': {}", folder.name, ec.message());
  } else {
    checkpoint_log().info("Removed checkpoint '{}'.", folder.name);
  }
}

// The goal text of an unfinished mark, cut for display.
std::string marked_goal(const fs::path& root, const CheckpointFolder& folder) {
  try {
    const ProjectFile mark =
        ProjectFile::below(root, folder_file(folder.name, CHECKPOINT_UNFINISHED_FILE));
    const files::UniqueFd fd = mark.open_regular();
    const std::optional<std::string> bytes =
        files::read_file_at_most(fd.get(), mark.given(), kLargestGoalMark);
    return bytes ? text::to_valid_utf8(*bytes) : std::string();
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot read the goal of checkpoint '{}': {}", folder.name, e.what());
    return {};
  }
}

// The files the checkpoint in `dir` has copies or new-file records of that differ now.
void collect_changed_files(const fs::path& root, const fs::path& dir, std::set<std::string>& out) {
  for (const json::Json& entry : _read_manifest_entries(dir / CHECKPOINT_MANIFEST_FILE)) {
    const auto path = entry.find("filepath");
    const auto is_new = entry.find("is_new");
    if (path == entry.end() || !path->is_string()) continue;
    const std::optional<ProjectFilePath> vetted =
        validate_project_filepath(root, path->get<std::string>());
    if (!vetted) continue;
    const bool created = is_new != entry.end() && is_new->is_boolean() && is_new->get<bool>();
    bool changed = false;
    if (created) {
      std::error_code ec;
      changed = fs::exists(fs::symlink_status(vetted->resolved, ec));
    } else {
      changed = !internal::project_file_holds_copy(root, vetted->relative,
                                                   dir / CHECKPOINT_FILES_DIR / vetted->relative);
    }
    if (changed) out.insert(vetted->relative);
  }
}

// Where the copies are, from the checkpoint `first_id` on.
std::string restore_hint(const std::string& first_id) {
  return "Restore them from the copies in " + std::string(VILMEP_DIR) + "/" +
         std::string(CHECKPOINTS_DIR) + "/" + first_id +
         "/files and the checkpoints after it (kept until the next goal starts), or with git.";
}

}  // namespace

namespace internal {

bool project_file_holds_copy(const fs::path& project_root, const std::string& relative,
                             const fs::path& copy) {
  try {
    const files::UniqueFd in(::open(copy.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return false;
    const std::optional<std::string> bytes = files::read_file_at_most(in.get(), copy, 64 << 20);
    return bytes &&
           holds_version(ProjectFile::below(project_root, relative), version_of_bytes(*bytes));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace internal

std::shared_ptr<ProjectLock> own_checkpoint(const fs::path& project_root,
                                            const fs::path& checkpoint_dir,
                                            const std::string& goal_text) {
  const std::string name = checkpoint_dir.filename().string();
  std::optional<ProjectLock> lock =
      ProjectLock::try_take(project_root, folder_file(name, CHECKPOINT_OWNER_FILE));
  if (!lock) throw std::runtime_error("checkpoint '" + name + "' is owned by another program");
  ProjectFile::below(project_root, folder_file(name, CHECKPOINT_UNFINISHED_FILE))
      .write_atomic(goal_text, /*create_folders=*/false);
  return std::make_shared<ProjectLock>(std::move(*lock));
}

void finish_goal_checkpoints(const Issue& issue) {
  const fs::path root = internal::checkpoint_project_root();
  for (const auto& [id, lock] : issue.checkpoint_locks.get()) {
    try {
      const ProjectFile mark =
          ProjectFile::below(root, folder_file(id, CHECKPOINT_UNFINISHED_FILE));
      if (mark.status()) mark.remove();
    } catch (const std::exception& e) {
      checkpoint_log().warning("Cannot mark checkpoint '{}' finished: {}", id, e.what());
    }
  }
}

void remove_unowned_checkpoints() {
  try {
    const fs::path root = internal::checkpoint_project_root();
    for (const CheckpointFolder& folder : checkpoint_folders(root)) {
      const std::optional<ProjectLock> owner = free_owner(root, folder);
      if (!owner) continue;
      if (!folder.temporary && is_marked_unfinished(root, folder)) continue;
      remove_folder(root, folder);
    }
  } catch (const std::exception& e) {
    checkpoint_log().exception("Unexpected error during checkpoint cleanup: {}", e.what());
  }
}

UnfinishedGoals review_checkpoints_on_startup() {
  UnfinishedGoals found;
  try {
    const fs::path root = internal::checkpoint_project_root();
    std::set<std::string> changed;
    for (const CheckpointFolder& folder : checkpoint_folders(root)) {
      const std::optional<ProjectLock> owner = free_owner(root, folder);
      if (!owner) continue;
      if (folder.temporary) {
        remove_folder(root, folder);
        continue;
      }
      if (!is_marked_unfinished(root, folder)) continue;
      const std::string goal = marked_goal(root, folder);
      if (std::find(found.goals.begin(), found.goals.end(), goal) == found.goals.end())
        found.goals.push_back(goal);
      collect_changed_files(root, internal::checkpoints_root(root) / folder.name, changed);
      found.checkpoint_ids.push_back(folder.name);
      ProjectFile::below(root, folder_file(folder.name, CHECKPOINT_UNFINISHED_FILE)).remove();
    }
    found.changed_files.assign(changed.begin(), changed.end());
    checkpoint_log().info("Completed checkpoints cleanup");
  } catch (const std::exception& e) {
    checkpoint_log().exception("Unexpected error during checkpoint cleanup: {}", e.what());
  }
  return found;
}

std::string describe_unfinished_goals(const UnfinishedGoals& found) {
  if (found.changed_files.empty()) return {};
  std::string lines = "\nA goal did not finish (Vilmep was stopped during it)";
  if (found.goals.size() == 1 && !text::strip(found.goals.front()).empty()) {
    std::string goal = text::strip_control_sequences(text::strip(found.goals.front()));
    if (text::cp_length(goal) > kLongestShownGoal)
      goal = text::cp_slice(goal, 0, kLongestShownGoal) + "...";
    lines = "\nThe goal \"" + goal + "\" did not finish (Vilmep was stopped during it)";
  }
  lines += "; it left these files changed:";
  for (const std::string& path : found.changed_files)
    lines += "\n  - " + text::quote_unprintable_name(path);
  return lines + "\n" + restore_hint(found.checkpoint_ids.front());
}

std::string checkpoint_copies_hint(const Issue& issue) {
  const auto locks = issue.checkpoint_locks.get();
  if (locks.empty()) return "Restore them with git.";
  return restore_hint(locks.begin()->first);
}

}  // namespace vilmep
