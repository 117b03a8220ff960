#include "vilmep/checkpoints/goal_changes.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/text/path.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/write_record/goal_writes.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

// Earlier contents larger than this are not copied into a checkpoint.
constexpr std::size_t kLargestEarlierContent = std::size_t{64} << 20;

// The kind of a change the tools' bookkeeping found: by the file's presence now and before.
ChangeKind kind_by_presence(const Issue& issue, const std::string& path) {
  std::error_code failed;
  const bool exists =
      fs::exists(fs::symlink_status(internal::checkpoint_project_root() / path, failed));
  const auto originals = issue.original_files.get();
  const auto original = originals.find(path);
  if (!exists) return ChangeKind::kDeleted;
  // Unknown before: it was there, as far as can be told.
  if (original != originals.end() && !original->second) return ChangeKind::kAdded;
  return ChangeKind::kModified;
}

// The kind of a change to `path`, which a command of the goal wrote: by its presence now and
// when the goal began (`was_there`); none when it is absent both times.
std::optional<ChangeKind> kind_since_start(const std::string& path, bool was_there) {
  std::error_code failed;
  const bool exists =
      fs::exists(fs::symlink_status(internal::checkpoint_project_root() / path, failed));
  if (!exists) return was_there ? std::optional(ChangeKind::kDeleted) : std::nullopt;
  return was_there ? ChangeKind::kModified : ChangeKind::kAdded;
}

// Whether `path`, which no snapshot looks at, holds what it held before the goal's first write of
// it, as the goal's oldest checkpoint copy of it records (a revert put it back); false when no
// copy of it was taken or it cannot be read.
bool holds_first_copy(const Issue& issue, const std::string& path) {
  const auto copies = issue.checkpoint_copies.get();
  for (const std::string& id : goal_checkpoint_ids(issue)) {
    const auto copy = copies.find(id + "/" + path);
    if (copy == copies.end()) continue;
    try {
      return project_file_digest(internal::checkpoint_project_root(), path) == copy->second.sha256;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

}  // namespace

SortedChanges sort_goal_changes(const Issue& issue, const WorkTreeSnapshot* now) {
  const auto written = issue.written_files.get();
  std::set<std::string> goals;
  for (const auto& [path, digest] : written)
    goals.insert(path);
  for (const std::string& path : issue.modified_files.get())
    goals.insert(text::normpath(path));
  // A file the goal left in place that is gone now was deleted by someone else.
  const auto deleted_by_another = [&](const WorkTreeChange& change) {
    const auto noted = written.find(change.path);
    return change.kind == ChangeKind::kDeleted && noted != written.end() && noted->second;
  };
  const std::set<std::string> project_outputs = issue.project_outputs.get();
  SortedChanges sorted;
  std::set<std::string> seen;
  const auto place = [&](const WorkTreeChange& change) {
    if (!seen.insert(change.path).second) return;
    if (goals.contains(change.path) && !deleted_by_another(change)) {
      sorted.goal.push_back(change);
    } else if (project_outputs.contains(change.path)) {
      sorted.project_outputs.push_back(change);
    } else {
      sorted.others.push_back(change);
    }
  };
  bool compared = false;
  if (issue.start_snapshot && now) {
    if (const auto changes = issue.start_snapshot->changes_until(*now)) {
      compared = true;
      for (const WorkTreeChange& change : *changes)
        place(change);
    }
  }
  for (const std::string& path : files_left_changed(issue))
    if (!seen.contains(path)) place({path, kind_by_presence(issue, path)});
  // What the goal's commands wrote where neither snapshot looks (files git ignores, an .env, a
  // key) is the goal's change all the same.
  if (compared) {
    const auto made = made_by_goal(issue);
    for (const auto& [path, digest] : written) {
      if (seen.contains(path) || issue.start_snapshot->files().contains(path) ||
          now->files().contains(path)) {
        continue;
      }
      const std::optional<ChangeKind> kind = kind_since_start(path, !made(path));
      if (kind && (kind != ChangeKind::kModified || !holds_first_copy(issue, path)))
        place({path, *kind});
    }
  }
  // Where the snapshots cannot be compared (one was read through git, the other not: git failed,
  // on a full disk say), what the goal's commands wrote is named all the same.
  if (!compared) {
    const std::shared_ptr<const WorkTreeSnapshot> start = issue.start_snapshot;
    for (const auto& [path, digest] : written) {
      if (seen.contains(path)) continue;
      // Without a start snapshot, it was there.
      if (const std::optional<ChangeKind> kind =
              kind_since_start(path, !start || start->files().contains(path)))
        place({path, *kind});
    }
  }
  const auto by_path = [](const WorkTreeChange& a, const WorkTreeChange& b) {
    return a.path < b.path;
  };
  for (auto* list : {&sorted.goal, &sorted.project_outputs, &sorted.others})
    std::sort(list->begin(), list->end(), by_path);
  return sorted;
}

std::vector<WorkTreeChange> goal_changed_files(const Issue& issue, const WorkTreeSnapshot* now) {
  return sort_goal_changes(issue, now).goal;
}

void checkpoint_earlier_contents(const Issue& issue, const std::vector<WorkTreeChange>& changes) {
  const std::shared_ptr<const WorkTreeSnapshot> start = issue.start_snapshot;
  const std::string id = issue.checkpoint_id.get().value_or("");
  if (!start || !start->through_git() || id.empty()) return;
  const fs::path root = internal::checkpoint_project_root();
  const std::optional<fs::path> checkpoint_dir = internal::checkpoint_directory(root, id);
  if (!checkpoint_dir || !_validate_checkpoint_location(*checkpoint_dir, root)) return;
  const std::string manifest(CHECKPOINT_MANIFEST_FILE);
  files::UniqueFd checkpoint_fd;
  files::UniqueFd files_fd;
  try {
    checkpoint_fd = internal::open_checkpoint_folder(root, id);
    files_fd = files::make_folders_beneath(checkpoint_fd.get(), CHECKPOINT_FILES_DIR);
  } catch (const std::exception& e) {
    internal::checkpoint_log().warning("Cannot save what the goal's files held before it: {}",
                                       e.what());
    return;
  }
  const auto captured = issue.original_files.get();
  std::optional<std::vector<json::Json>> entries;  // the manifest, read once
  for (const WorkTreeChange& change : changes) {
    if (captured.contains(text::normpath(change.path))) continue;
    try {
      const std::optional<ProjectFilePath> vetted =
          validate_project_filepath(root, fs::path(change.path));
      if (!vetted) continue;
      if (!entries)
        entries = _read_manifest_entries(checkpoint_fd.get(), manifest, *checkpoint_dir / manifest);
      if (_manifest_contains_filepath(*entries, vetted->relative)) continue;
      const bool is_new = change.kind == ChangeKind::kAdded;
      if (!is_new) {
        const std::optional<std::string> earlier =
            start->content_of(change.path, kLargestEarlierContent);
        if (!earlier) continue;
        const auto entry = start->files().find(change.path);
        const bool executable = entry != start->files().end() && entry->second.mode == "100755";
        _write_checkpoint_copy(issue, id, files_fd.get(), vetted->relative, *earlier,
                               executable ? 0755 : 0644);
      }
      _append_manifest_entry(checkpoint_fd.get(), manifest, vetted->relative, is_new);
      entries->push_back(json::Json{{"filepath", vetted->relative}});
      internal::checkpoint_log().info("Saved what '{}' held before the goal in checkpoint '{}'.",
                                      vetted->relative, id);
    } catch (const std::exception& e) {
      internal::checkpoint_log().warning("Cannot save what '{}' held before the goal: {}",
                                         change.path, e.what());
    }
  }
}

}  // namespace vilmep
