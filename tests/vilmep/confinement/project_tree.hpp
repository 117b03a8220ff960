// What a project's tree holds, entry by entry, to compare a confined command's result with the
// same command's run plainly in a copy.
//
//   EXPECT_EQ(tree_of(project()), tree_of(copy()));
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

// The extended attributes of `path` (links not followed), "name=<value in hex>;..." by name.
inline std::string attributes_of(const std::filesystem::path& path) {
  char names[4096];
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> attributes;
  for (ssize_t at = 0; size > 0 && at < size;
       at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    unsigned char value[4096];
    const ssize_t length = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
    std::string attribute = std::string(names + at) + "=";
    for (ssize_t i = 0; i < length; ++i) {
      constexpr char kDigits[] = "0123456789abcdef";
      attribute += kDigits[value[i] >> 4];
      attribute += kDigits[value[i] & 15];
    }
    attributes.push_back(attribute + ";");
  }
  std::sort(attributes.begin(), attributes.end());
  std::string out;
  for (const std::string& attribute : attributes)
    out += attribute;
  return out;
}

// One line per entry below `root` (.vilmep and .git left out): path, kind, mode, owner, content or
// link target, extended attributes, and the first path of the same file when it has several names.
inline std::vector<std::string> tree_of(const std::filesystem::path& root) {
  std::vector<std::string> lines;
  std::map<ino_t, std::string> first_name;
  std::vector<std::filesystem::path> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if ((it->path().filename() == ".vilmep" || it->path().filename() == ".git") &&
        it.depth() == 0) {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  struct stat root_status {};
  ::lstat(root.c_str(), &root_status);
  const auto owner = [](const struct stat& st) {
    return " owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  };
  lines.push_back(". mode " + std::to_string(root_status.st_mode & 07777) + owner(root_status));
  for (const std::filesystem::path& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string line = path.lexically_relative(root).string() + " mode " +
                       std::to_string(st.st_mode & 07777) + owner(st) + " " + attributes_of(path);
    if (S_ISREG(st.st_mode)) {
      line += " file " + read_file(path);
      if (st.st_nlink > 1) {
        const auto [at, added] = first_name.emplace(st.st_ino, line.substr(0, line.find(' ')));
        if (!added) line += " same file as " + at->second;
      }
    } else if (S_ISLNK(st.st_mode)) {
      line += " link " + std::filesystem::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += " folder";
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace vilmep::testing
