#include "vilmep/confinement/protected_mounts.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files/files.hpp"

#include "vilmep/write_record/command_overlay.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

std::optional<Key> key_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return Key(status.st_dev, status.st_ino);
}

// The folders that hold the real path `real`, up to /.
void add_folders_holding(const fs::path& real, std::set<Key>& keys) {
  for (fs::path at = real.parent_path(); !at.empty(); at = at.parent_path()) {
    if (const std::optional<Key> key = key_of(at)) keys.insert(*key);
    if (at == at.root_path()) break;
  }
}

}  // namespace

ProtectedMounts protected_mounts(const fs::path& root, const std::vector<ProtectedFile>& files,
                                 const std::optional<fs::path>& home,
                                 const std::string& mountinfo) {
  if (mountinfo.empty())
    return {.problem = "the mount table (/proc/self/mountinfo) cannot be read"};
  fs::path real_root;
  try {
    real_root = files::real_path(fs::absolute(root));
  } catch (const std::exception& e) {
    return {.problem = fmt::format("the project's folder cannot be looked through: {}", e.what())};
  }
  const std::vector<std::string> points = mounts_inside(real_root, mountinfo);
  if (points.empty()) return {};
  // What a mount inside the project may not show: each file, the home folder, and what holds them.
  std::set<Key> shown;
  for (const ProtectedFile& file : files) {
    if (!file.status) continue;
    shown.emplace(file.status->device, file.status->inode);
    try {
      add_folders_holding(files::real_path(file.path), shown);
    } catch (const std::exception&) {
      // Gone meanwhile: nothing holds it.
    }
  }
  if (home) {
    try {
      const fs::path real_home = files::real_path(*home);
      if (const std::optional<Key> key = key_of(real_home)) shown.insert(*key);
      add_folders_holding(real_home, shown);
    } catch (const std::exception&) {
      // No home folder there: none to hide.
    }
  }
  ProtectedMounts found;
  for (const std::string& point : points) {
    const std::optional<Key> key = key_of(real_root / point);
    if (key && shown.contains(*key)) found.names.push_back(fs::path(point).generic_string());
  }
  std::sort(found.names.begin(), found.names.end());
  found.names.erase(std::unique(found.names.begin(), found.names.end()), found.names.end());
  return found;
}

ProtectedMounts protected_mounts(const fs::path& root, const std::vector<ProtectedFile>& files) {
  std::optional<fs::path> home;
  try {
    home = files::home_directory();
  } catch (const std::runtime_error&) {
    // No home folder: its files are the only ones to look for.
  }
  return protected_mounts(root, files, home, read_mount_table());
}

}  // namespace vilmep
