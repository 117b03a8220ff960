// PathResolver: resolve_abs_path (paths.hpp) against one root for many paths, with each result's
// status, for walks over a whole project. The root and every folder are resolved once per
// resolver (a folder from its parent's resolution), so a path whose last name is not a link
// costs one lstat().
//
//   PathResolver resolver(project_root);
//   PathResolver::Resolved r = resolver.resolve("src/main.cpp");   // throws as resolve_abs_path
//   if (r.error == 0 && S_ISREG(r.status.st_mode)) read(r.abs_path);
//
// Blocking; one resolver per thread. Answers hold as of the first look at each folder: a folder
// swapped for a link afterwards is not seen by the same resolver.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace vilmep {

// The user's own settings files (~/.vilmep.json and its backup) as the resolvers refuse them: by
// their real path and by the identity (device and inode) of those that exist.
class UserOwnFiles {
 public:
  // Looks them up now (the home folder from $HOME); none when there is no home folder.
  static UserOwnFiles find();
  // Whether `abs_path` (a resolved path), whose stat() is `status` (null: it does not exist),
  // is one of them.
  bool holds(const std::string& abs_path, const struct stat* status) const;

 private:
  std::vector<std::string> paths_;
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

class PathResolver {
 public:
  explicit PathResolver(std::filesystem::path root);

  struct Resolved {
    std::filesystem::path abs_path;  // what resolve_abs_path(path, root) answers
    int error = 0;                   // 0: `status` is the stat() of abs_path; else its errno
    struct stat status {};
  };
  // Throws what resolve_abs_path(path, root) throws.
  Resolved resolve(std::string_view path);
  // The root as given.
  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  struct Folder {
    std::string abs_path;  // resolved, ending in "/"
    bool within = false;
    std::exception_ptr failure;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  const std::filesystem::path& real_root();
  const Folder& folder(std::string_view rel_folder);
  std::string resolve_folder(std::string_view rel_folder);
  Resolved resolve_fully(std::string_view path);
  const UserOwnFiles& user_files();

  std::filesystem::path root_;
  std::optional<UserOwnFiles> user_files_;
  std::optional<std::filesystem::path> real_root_;
  std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders_;
};

}  // namespace vilmep
