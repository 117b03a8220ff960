#include "vilmep/confinement/workspace_roots.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/json/json.hpp"
#include "base/text/pystr.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

std::optional<std::string> manifest(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    return files::read_regular_file(path, kMaxManifestBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A Cargo.toml that makes its folder a workspace root: it has a [workspace] table.
bool is_cargo_workspace(const fs::path& folder) {
  const std::optional<std::string> text = manifest(folder / "Cargo.toml");
  if (!text) return false;
  for (const std::string& line : text::split(*text, "\n")) {
    if (text::strip(line) == "[workspace]") return true;
  }
  return false;
}

// A package.json that names workspaces.
bool is_npm_workspace(const fs::path& folder) {
  const std::optional<std::string> text = manifest(folder / "package.json");
  if (!text) return false;
  try {
    const json::Json package = json::parse(*text);
    return package.is_object() && package.contains("workspaces");
  } catch (const std::exception&) {
    return false;
  }
}

bool is_go_workspace(const fs::path& folder) {
  return manifest(folder / "go.work").has_value();
}

// The nearest folder above `real_root` that makes a workspace of each kind.
void add_workspace_roots(const fs::path& real_root, EnclosingFolders& found) {
  bool npm = false, go = false;
  for (fs::path up = real_root.parent_path(); !up.empty(); up = up.parent_path()) {
    if (!found.in_cargo_workspace && is_cargo_workspace(up)) {
      found.in_cargo_workspace = true;
      found.folders.push_back(up);
    }
    if (!npm && is_npm_workspace(up)) npm = true, found.folders.push_back(up);
    if (!go && is_go_workspace(up)) go = true, found.folders.push_back(up);
    if (up == up.root_path()) break;
  }
}

bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether git would find a repository for `real_root` anywhere but in a ".git" folder of its own.
bool repository_elsewhere(const fs::path& real_root) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(real_root / ".git", ec))) return false;
  for (fs::path up = real_root; !up.empty(); up = up.parent_path()) {
    if (exists_at(up / ".git")) return true;
    if (up == up.root_path()) break;
  }
  return false;
}

std::vector<fs::path> repository_folders(const fs::path& real_root) {
  std::vector<fs::path> folders;
  if (!repository_elsewhere(real_root)) return folders;
  std::optional<git::RepositoryFolders> found;
  try {
    found = git::repository_folders(real_root);
  } catch (const std::exception&) {
    return folders;
  }
  if (!found) return folders;
  for (const fs::path& folder : {found->top, found->git_dir, found->common_dir}) {
    try {
      folders.push_back(files::real_path(folder));
    } catch (const std::exception&) {
    }
  }
  return folders;
}

}  // namespace

EnclosingFolders enclosing_folders(const fs::path& real_root) {
  EnclosingFolders found;
  found.folders = repository_folders(real_root);
  add_workspace_roots(real_root, found);
  std::vector<fs::path> outside;
  for (fs::path& folder : found.folders) {
    if (files::is_within(folder, real_root)) continue;
    if (std::find(outside.begin(), outside.end(), folder) == outside.end())
      outside.push_back(std::move(folder));
  }
  found.folders = std::move(outside);
  return found;
}

}  // namespace vilmep
