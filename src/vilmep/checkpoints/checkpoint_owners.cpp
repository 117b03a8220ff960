// Checkpoint ownership, the clean-up when a goal starts, and the start-up review.
#include "vilmep/checkpoints/checkpoint_owners.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/text/path.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/path_lines.hpp"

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

// The checkpoints folder opened through no link, for listing and removing its checkpoints; none
// (a warning) when it may not be used or is missing.
std::optional<files::UniqueFd> checkpoints_folder(const fs::path& root) {
  const fs::path folder = internal::checkpoints_root(root);
  if (const std::string reason = internal::checkpoints_folder_refusal(root); !reason.empty()) {
    checkpoint_log().warning("Skipping unsafe checkpoint path '{}': {}", folder.string(), reason);
    return std::nullopt;
  }
  try {
    return internal::open_checkpoints_folder(root, /*create=*/false);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return std::nullopt;
    checkpoint_log().warning("Skipping unsafe checkpoint path '{}': {}", folder.string(), e.what());
  } catch (const OwnFileError& e) {
    checkpoint_log().warning("Skipping unsafe checkpoint path '{}': {}", folder.string(), e.what());
  }
  return std::nullopt;
}

// The checkpoint folders (no links) of the open checkpoints folder, in name order.
std::vector<CheckpointFolder> checkpoint_folders(int folder_fd) {
  std::vector<CheckpointFolder> found;
  files::UniqueFd reading(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
  if (dir == nullptr) return found;
  reading.release();
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    const bool temporary = name.ends_with(kTemporarySuffix);
    const std::string_view id =
        std::string_view(name).substr(0, name.size() - (temporary ? kTemporarySuffix.size() : 0));
    if (internal::is_checkpoint_id(id)) found.push_back({std::move(name), temporary});
  }
  ::closedir(dir);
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

void remove_folder(int folder_fd, const CheckpointFolder& folder) {
  try {
    files::remove_tree_at(folder_fd, folder.name);
    checkpoint_log().info("Removed checkpoint '{}'.", folder.name);
  } catch (const std::system_error& e) {
    checkpoint_log().error("Unable to remove checkpoint '{}': {}", folder.name, e.code().message());
  }
}

// The goal a checkpoint belongs to: what its goal file names (the goal's first checkpoint), else
// the checkpoint itself.
std::string checkpoint_goal(const fs::path& root, const CheckpointFolder& folder) {
  try {
    const ProjectFile mark =
        ProjectFile::below(root, folder_file(folder.name, CHECKPOINT_GOAL_FILE));
    if (!mark.status()) return folder.name;
    const files::UniqueFd fd = mark.open_regular();
    const std::optional<std::string> bytes = files::read_file_at_most(fd.get(), mark.given(), 64);
    if (bytes && internal::is_checkpoint_id(text::strip(*bytes))) return text::strip(*bytes);
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot read the goal of checkpoint '{}': {}", folder.name, e.what());
  }
  return folder.name;
}

// When the checkpoint folder was last written.
std::chrono::system_clock::time_point last_written(const files::UniqueFd& folder_fd,
                                                   const CheckpointFolder& folder) {
  struct stat st {};
  if (::fstatat(folder_fd.get(), folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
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

// The oldest record of a path among some checkpoints: whether it was new then, and the
// checkpoint that holds the record (and, when it was not new, the copy).
struct FirstRecord {
  bool is_new = false;
  std::string checkpoint_id;
};

// The oldest record of each path (lexically normalised) among the checkpoints `ids`, oldest
// first. A checkpoint or manifest that cannot be read is passed over (logged).
std::map<std::string, FirstRecord> first_records(const fs::path& root,
                                                 const std::vector<std::string>& ids) {
  std::map<std::string, FirstRecord> records;
  for (const std::string& id : ids) {
    const std::optional<fs::path> dir = internal::checkpoint_directory(root, id);
    if (!dir) continue;
    try {
      const std::string manifest(CHECKPOINT_MANIFEST_FILE);
      const files::UniqueFd checkpoint_fd = internal::open_checkpoint_folder(root, id);
      for (const json::Json& entry :
           _read_manifest_entries(checkpoint_fd.get(), manifest, *dir / manifest)) {
        const auto path = entry.find("filepath");
        const auto is_new = entry.find("is_new");
        if (path == entry.end() || !path->is_string()) continue;
        const bool created = is_new != entry.end() && is_new->is_boolean() && is_new->get<bool>();
        records.try_emplace(text::normpath(path->get<std::string>()), FirstRecord{created, id});
      }
    } catch (const std::exception& e) {
      checkpoint_log().warning("Cannot read the manifest of checkpoint '{}': {}", id, e.what());
    }
  }
  return records;
}

// Whether the file at `relative` below `root`, which the goal's tools wrote (`edits`), holds a
// change someone else made between their writes or after the last: restoring its copy would lose
// it. A file judged whole holds one where it no longer holds what the goal's last write left, when
// that is known. A file of which neither is known, or that cannot be read, is judged by its copy.
bool changed_beside_goal(const fs::path& root, const std::string& relative,
                         const FileEdits& edits) {
  if (edits.whole) {
    try {
      return edits.whole_left &&
             !holds_version(ProjectFile::below(root, relative), *edits.whole_left);
    } catch (const std::exception& e) {
      checkpoint_log().warning("Cannot read '{}' to compare it with the goal's last write: {}",
                               relative, e.what());
      return false;
    }
  }
  if (edits.edits.empty()) return false;
  if (changed_between_edits(edits.edits)) return true;
  try {
    const ProjectFile file = ProjectFile::below(root, relative);
    const std::optional<struct stat> status = file.status();
    if (status && !S_ISREG(status->st_mode)) return false;
    const FileContent now =
        status ? FileContent(file.read(kMaxCheckpointFileBytes)) : FileContent();
    return now != edits.edits.back().after;
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot read '{}' to compare it with the goal's edits: {}", relative,
                             e.what());
    return false;
  }
}

// ".vilmep/checkpoints/<id>/files" for each of `ids`, joined as a sentence lists them.
std::string copy_folders(const std::vector<std::string>& ids) {
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += i + 1 == ids.size() ? " and " : ", ";
    joined += std::string(VILMEP_DIR) + "/" + std::string(CHECKPOINTS_DIR) + "/" + ids[i] + "/" +
              std::string(CHECKPOINT_FILES_DIR);
  }
  return joined;
}

// Where what the files left changed held before is: the checkpoints `holding_ids` (oldest
// first) hold their copies; with none, a goal that only created files is undone by deleting them.
std::string restore_hint(const std::vector<std::string>& holding_ids,
                         const std::vector<WorkTreeChange>& changed) {
  if (!holding_ids.empty()) {
    return "Restore them from the copies in " + copy_folders(holding_ids) + " (" +
           std::string(kKeptTerm) + "), or with git.";
  }
  const bool only_created =
      !changed.empty() && std::all_of(changed.begin(), changed.end(), [](const WorkTreeChange& c) {
        return c.kind == ChangeKind::kAdded;
      });
  if (only_created) return "Restore them by deleting the new files.";
  return "Restore them with git.";
}

}  // namespace

namespace internal {

bool project_file_holds_copy(const fs::path& project_root, const std::string& relative,
                             const std::string& id) {
  try {
    const std::string copy = std::string(CHECKPOINT_FILES_DIR) + "/" + relative;
    const files::UniqueFd in = files::open_beneath(open_checkpoint_folder(project_root, id).get(),
                                                   copy, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::optional<std::string> bytes =
        files::read_file_at_most(in.get(), copy, kMaxCheckpointFileBytes);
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
    const std::optional<files::UniqueFd> folder_fd = checkpoints_folder(root);
    if (!folder_fd) return;
    std::vector<KeptFolder> kept;
    std::map<std::string, ProjectLock> removable;
    for (const CheckpointFolder& folder : checkpoint_folders(folder_fd->get())) {
      std::optional<ProjectLock> owner = free_owner(root, folder);
      if (folder.temporary) {
        if (owner) remove_folder(folder_fd->get(), folder);
        continue;
      }
      kept.push_back(
          {folder.name, checkpoint_goal(root, folder), last_written(*folder_fd, folder)});
      if (owner && !is_marked_unfinished(root, folder))
        removable.emplace(folder.name, std::move(*owner));
    }
    for (const std::string& name : expired_folders(kept, std::chrono::system_clock::now())) {
      if (removable.contains(name)) remove_folder(folder_fd->get(), {name, false});
    }
  } catch (const std::exception& e) {
    checkpoint_log().exception("Unexpected error during checkpoint cleanup: {}", e.what());
  }
}

UnfinishedGoals review_checkpoints_on_startup() {
  UnfinishedGoals found;
  try {
    const fs::path root = internal::checkpoint_project_root();
    std::vector<std::string> unfinished;
    const std::optional<files::UniqueFd> folder_fd = checkpoints_folder(root);
    for (const CheckpointFolder& folder :
         folder_fd ? checkpoint_folders(folder_fd->get()) : std::vector<CheckpointFolder>{}) {
      const std::optional<ProjectLock> owner = free_owner(root, folder);
      if (!owner) continue;
      if (folder.temporary) {
        remove_folder(folder_fd->get(), folder);
        continue;
      }
      if (!is_marked_unfinished(root, folder)) continue;
      const std::string goal = marked_goal(root, folder);
      if (std::find(found.goals.begin(), found.goals.end(), goal) == found.goals.end())
        found.goals.push_back(goal);
      unfinished.push_back(folder.name);
    }
    found.marked_ids = unfinished;
    // What each file held before the goals is in its oldest record; what the goals' tools did
    // to it, in their edits.
    std::set<std::string> holding;
    std::set<std::string> edit_ids;
    const GoalEditLog log(root, unfinished);
    for (const auto& [path, record] : first_records(root, unfinished)) {
      const std::optional<ProjectFilePath> vetted = validate_project_filepath(root, path);
      if (!vetted) continue;
      std::error_code ec;
      const bool exists = fs::exists(fs::symlink_status(vetted->resolved, ec));
      const bool unchanged = !record.is_new && internal::project_file_holds_copy(
                                                   root, vetted->relative, record.checkpoint_id);
      if (unchanged || (record.is_new && !exists)) continue;
      if (const std::optional<FileEdits> edits = log.of(vetted->relative);
          edits && changed_beside_goal(root, vetted->relative, *edits)) {
        found.changed_since.push_back(vetted->relative);
        for (const GoalEdit& edit : edits->edits)
          edit_ids.insert(edit.checkpoint_id);
        continue;
      }
      if (record.is_new) {
        found.changed_files.push_back({vetted->relative, ChangeKind::kAdded});
        continue;
      }
      found.changed_files.push_back(
          {vetted->relative, exists ? ChangeKind::kModified : ChangeKind::kDeleted});
      holding.insert(record.checkpoint_id);
    }
    found.checkpoint_ids.assign(holding.begin(), holding.end());
    found.edit_ids.assign(edit_ids.begin(), edit_ids.end());
    found.apart = folders_holding_others(root, found.changed_files);
    checkpoint_log().info("Completed checkpoints cleanup");
  } catch (const std::exception& e) {
    checkpoint_log().exception("Unexpected error during checkpoint cleanup: {}", e.what());
  }
  return found;
}

void forget_unfinished_goals(const UnfinishedGoals& told) {
  try {
    const fs::path root = internal::checkpoint_project_root();
    for (const std::string& id : told.marked_ids) {
      const ProjectFile mark =
          ProjectFile::below(root, folder_file(id, CHECKPOINT_UNFINISHED_FILE));
      if (mark.status()) mark.remove();
    }
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot mark the unfinished goals as told: {}", e.what());
  }
}

std::string describe_unfinished_goals(const UnfinishedGoals& found) {
  if (found.goals.empty()) return {};
  std::string lines = "\nA goal did not finish (Vilmep was stopped during it)";
  if (found.goals.size() == 1 && !text::strip(found.goals.front()).empty()) {
    std::string goal = text::strip_control_sequences(text::strip(found.goals.front()));
    if (text::cp_length(goal) > kLongestShownGoal)
      goal = text::cp_slice(goal, 0, kLongestShownGoal) + "...";
    lines = "\nThe goal \"" + goal + "\" did not finish (Vilmep was stopped during it)";
  }
  if (found.changed_files.empty() && found.changed_since.empty())
    return lines + "; it left no file changed.";
  if (!found.changed_files.empty()) {
    lines +=
        "; it left these files changed:" + changed_file_lines(found.changed_files, found.apart);
    lines += "\n" + restore_hint(found.checkpoint_ids, found.changed_files);
  } else {
    lines += ".";
  }
  return lines + changed_since_lines(found.changed_since, found.edit_ids);
}

std::string changed_since_lines(const std::vector<std::string>& paths,
                                const std::vector<std::string>& edit_ids) {
  if (paths.empty()) return {};
  std::string lines =
      "\nThese files the goal wrote changed since (you, or another program); restoring them "
      "would lose that change:" +
      listed_lines(paths);
  lines += "\nTake the goal's edits out of them by hand";
  std::vector<std::string> folders;
  for (const std::string& id : edit_ids)
    folders.push_back(internal::shown_checkpoint_path(id, "edits"));
  if (!folders.empty()) {
    lines += ": what each held before and after each of the goal's writes is kept in ";
    for (std::size_t i = 0; i < folders.size(); ++i)
      lines += (i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ") + folders[i];
    lines += " (" + std::string(kKeptTerm) + ")";
  }
  return lines + ".";
}

std::set<std::string> folders_holding_others(const fs::path& root,
                                             const std::vector<WorkTreeChange>& changed) {
  // Each folder on the way to a new file, with the names in it that lead to new files.
  std::map<std::string, std::set<std::string>> made;
  for (const WorkTreeChange& change : changed) {
    if (change.kind != ChangeKind::kAdded) continue;
    const std::string& path = change.path;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;) {
      const std::size_t next = path.find('/', slash + 1);
      made[path.substr(0, slash)].insert(
          path.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1));
      slash = next;
    }
  }
  std::set<std::string> apart;
  for (const auto& [folder, names] : made) {
    std::error_code ec;
    for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!names.contains(it->path().filename().string())) {
        apart.insert(folder);
        break;
      }
    }
    if (ec) apart.insert(folder);
  }
  return apart;
}

std::string changed_file_lines(const std::vector<WorkTreeChange>& changed,
                               const std::set<std::string>& apart) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(changed.size());
  for (const WorkTreeChange& change : changed) {
    std::string note;
    if (change.kind == ChangeKind::kAdded) note = " (new: restoring deletes it)";
    if (change.kind == ChangeKind::kDeleted) note = " (deleted by the goal)";
    entries.emplace_back(change.path, std::move(note));
  }
  return listed_lines(entries, kPathLinesShown, apart);
}

std::string checkpoint_copies_hint(const Issue& issue, const std::vector<WorkTreeChange>& changed) {
  std::vector<std::string> ids;
  for (const auto& [id, lock] : issue.checkpoint_locks.get())
    ids.push_back(id);
  const std::map<std::string, FirstRecord> records =
      first_records(internal::checkpoint_project_root(), ids);
  std::set<std::string> holding;
  for (const WorkTreeChange& change : changed) {
    const auto record = records.find(text::normpath(change.path));
    if (record != records.end() && !record->second.is_new)
      holding.insert(record->second.checkpoint_id);
  }
  return restore_hint(std::vector<std::string>(holding.begin(), holding.end()), changed);
}

}  // namespace vilmep
