#include "vilmep/write_record/linked_names.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "vilmep/env.hpp"

namespace vilmep {
namespace {

// Folders nested deeper than this are not entered.
constexpr int kDeepestLinkedFolder = 256;

bool is_repository_name(std::string_view name) {
  return name.size() == 4 && (name[0] == '.') && (name[1] == 'g' || name[1] == 'G') &&
         (name[2] == 'i' || name[2] == 'I') && (name[3] == 't' || name[3] == 'T');
}

struct Walker {
  std::uint64_t device = 0;
  std::size_t left = 0;
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::string>& names;
  bool complete = true;
  // Whether the walk begins at the project root, which holds the program's own folder.
  bool project_root = true;

  // Reads the folder `fd`, shown at `prefix` ("" for the root, else ending in "/").
  void read(int fd, const std::string& prefix, int depth) {
    if (depth > kDeepestLinkedFolder) {
      complete = false;
      return;
    }
    files::UniqueFd reading(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
    if (dir == nullptr) {
      complete = false;
      return;
    }
    reading.release();
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (left == 0) {
        complete = false;
        break;
      }
      --left;
      if (is_repository_name(name) || (depth == 0 && project_root && name == VILMEP_DIR)) continue;
      if (entry->d_type != DT_DIR && entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
        continue;
      struct stat status {};
      if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        if (status.st_dev == device) folders.emplace_back(name);
      } else if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
        names.emplace(std::pair<std::uint64_t, std::uint64_t>(status.st_dev, status.st_ino),
                      prefix + std::string(name));
      }
    }
    for (const std::string& name : folders) {
      const files::UniqueFd folder(
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder) {
        complete = false;
        continue;
      }
      read(folder.get(), prefix + name + "/", depth + 1);
    }
    ::closedir(dir);
  }
};

}  // namespace

LinkedNames LinkedNames::find(int root_fd, const std::string& prefix, std::size_t max_entries) {
  LinkedNames found;
  struct stat root {};
  if (::fstat(root_fd, &root) != 0) {
    found.complete_ = false;
    return found;
  }
  Walker walker{static_cast<std::uint64_t>(root.st_dev), max_entries, found.names_};
  walker.project_root = prefix.empty();
  walker.read(root_fd, prefix.empty() ? "" : prefix + "/", 0);
  found.complete_ = walker.complete;
  return found;
}

std::vector<std::string> LinkedNames::names(std::uint64_t device, std::uint64_t inode) const {
  std::vector<std::string> paths;
  const auto [first, last] = names_.equal_range({device, inode});
  for (auto it = first; it != last; ++it)
    paths.push_back(it->second);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace vilmep
