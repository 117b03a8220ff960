// The folder model of a folder-summary run: folder values and their two text forms, the folders,
// files and children of the project's file list, and the change set of one folder.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vilmep/index/folder_digest_internal.hpp"

namespace vilmep::folder_digest_internal {

namespace fs = std::filesystem;

// File paths are turned into FolderPath values, so that "./src//lib" and "src/lib" compare equal,
// and the other functions work on those values. collect_folder_data derives the folder set and the
// direct files, build_folder_children inverts that set's parent links, and the change functions
// map new and deleted files onto the folders. The text "src" orders folders, while the key "src/"
// names them in stored rows and in updated_folders. Only is_symlink_folder touches the disk.
FolderPath::FolderPath(std::string_view text) {
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view piece = text.substr(0, slash);
    if (!piece.empty() && piece != ".") parts_.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
}

std::string FolderPath::text() const {
  if (parts_.empty()) return ".";
  std::string joined;
  for (const std::string& part : parts_) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

FolderPath FolderPath::parent() const {
  FolderPath up = *this;
  // The root is its own parent, so a loop that climbs with parent() has to test is_root() to end.
  if (!up.parts_.empty()) up.parts_.pop_back();
  return up;
}

FolderPath parent_folder_of(std::string_view file_path) {
  const std::size_t slash = file_path.rfind('/');
  if (slash == std::string_view::npos) return FolderPath();
  // Everything after the last slash counts as the file name, so "src/lib/" lies in src/lib, not in
  // src.
  return FolderPath(file_path.substr(0, slash));
}

std::pair<FolderSet, FolderFiles> collect_folder_data(const std::vector<std::string>& files) {
  FolderSet folders{FolderPath()};
  FolderFiles folder_to_files;
  for (const std::string& file : files) {
    FolderPath folder = parent_folder_of(file);
    folder_to_files[folder].push_back(file);
    // A folder already in the set had its ancestors added with it, so the climb can stop there.
    // "src/lib/a.txt" adds src/lib and src and stops at the seeded root; a following "src/b.txt"
    // stops at src at once.
    while (folders.insert(folder).second && !folder.is_root())
      folder = folder.parent();
  }
  return {std::move(folders), std::move(folder_to_files)};
}

FolderChildren build_folder_children(const FolderSet& folder_paths) {
  FolderChildren children;
  for (const FolderPath& folder : folder_paths) {
    // The set is walked in text order, so each child list comes out sorted and without duplicates.
    if (!folder.is_root()) children[folder.parent()].push_back(folder);
  }
  return children;
}

std::optional<std::string> normalize_rel_path_for_db(const FolderPath& folder) {
  if (folder.is_root()) return std::nullopt;
  return folder.text() + "/";
}

std::optional<std::string> normalize_rel_path_for_db(std::string_view path) {
  return normalize_rel_path_for_db(FolderPath(path));
}

std::string format_folder_path(const FolderPath& folder) {
  return normalize_rel_path_for_db(folder).value_or("./");
}

bool is_symlink_folder(const fs::path& project_root, const FolderPath& folder) {
  fs::path path = project_root;
  for (const std::string& part : folder.parts())
    path /= part;
  std::error_code ec;
  // symlink_status looks at the last component itself, where status would follow the link and
  // report its target. The error_code form turns a failed lookup into false instead of an
  // exception.
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(status);
}

bool folder_is_empty(const FolderPath& folder, const FolderFiles& folder_to_files,
                     const FolderChildren& folder_children) {
  const auto files = folder_to_files.find(folder);
  if (files != folder_to_files.end() && !files->second.empty()) return false;
  const auto children = folder_children.find(folder);
  return children == folder_children.end() || children->second.empty();
}

FolderSet affected_ancestor_folders(const FileList& new_files, const FileList& deleted_files,
                                    const FolderSet& folder_paths) {
  // None and an empty list differ: two absent lists select every folder, while two present but
  // empty lists select no folder.
  if (!new_files && !deleted_files) return folder_paths;
  std::set<std::string> paths;
  for (const FileList* list : {&new_files, &deleted_files}) {
    if (*list) paths.insert((*list)->begin(), (*list)->end());
  }
  FolderSet affected;
  for (const std::string& path : paths) {
    FolderPath folder = parent_folder_of(path);
    while (true) {
      // The climb goes on past untracked folders: after the last file of src/old is deleted,
      // src/old may be gone from the set while src still needs to be found.
      if (folder_paths.contains(folder)) affected.insert(folder);
      if (folder.is_root()) break;
      folder = folder.parent();
    }
  }
  return affected;
}

namespace {

std::vector<std::string> files_directly_in(const FolderPath& folder,
                                           const std::vector<std::string>& files) {
  std::vector<std::string> found;
  for (const std::string& file : files) {
    if (parent_folder_of(file) == folder) found.push_back(file);
  }
  return found;
}

}  // namespace

FolderChanges stage1_folder_changes(const FolderPath& folder, const FolderChildren& folder_children,
                                    const std::vector<std::string>& new_files,
                                    const FileList& deleted_files,
                                    const std::set<std::string>& updated_folders) {
  static const std::vector<std::string> kNoFiles;
  static const std::vector<FolderPath> kNoChildren;
  const std::vector<std::string>& deleted = deleted_files ? *deleted_files : kNoFiles;
  const auto entry = folder_children.find(folder);
  const std::vector<FolderPath>& children =
      entry == folder_children.end() ? kNoChildren : entry->second;

  FolderChanges changes;
  changes.modified_in_folder = files_directly_in(folder, new_files);
  changes.deleted_in_folder = files_directly_in(folder, deleted);
  for (const FolderPath& child : children) {
    std::string rel = format_folder_path(child);
    // Sees only children whose rows are already written, so the children must have been handled
    // before this folder is examined.
    if (updated_folders.contains(rel)) changes.updated_subfolders_in_folder.push_back(rel);
  }
  std::set<std::string> gone;
  for (const std::string& file : deleted) {
    const FolderPath holder = parent_folder_of(file);
    // For a deleted file at the top level the holder is the root, whose parent is again the root;
    // without the first test the root would be reported as its own deleted subfolder.
    if (holder.is_root() || holder.parent() != folder) continue;
    if (std::find(children.begin(), children.end(), holder) != children.end()) continue;
    // The set reports a folder once however many of its files were deleted, and in sorted order.
    gone.insert(format_folder_path(holder));
  }
  changes.deleted_subfolders_in_folder.assign(gone.begin(), gone.end());
  return changes;
}

}  // namespace vilmep::folder_digest_internal
