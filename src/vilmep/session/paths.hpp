// Paths of the project: resolve_abs_path, the one resolver of the agent's file tools, which
// refuses any path that ends outside the project root (PathResolver is its form for many paths
// under one root).
//
//   fs::path p = resolve_abs_path("src/main.cpp");  // throws OutsideProjectRootError
//
// Blocking: resolving a path examines the file system.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vilmep {

// A path that resolves outside the project root, or meets a link where none is followed
// (LinkNotFollowedError).
class OutsideProjectRootError : public std::runtime_error {
 public:
  explicit OutsideProjectRootError(std::string path);
  const std::string& path() const noexcept { return path_; }

 protected:
  OutsideProjectRootError(std::string path, const std::string& message);

 private:
  std::string path_;
};

// A path refused because a link lies on its way where links are not followed (ProjectFile opens a
// path that was resolved before): the reason names the link and where it leads, which may well be
// inside the project. `target` is what the link holds (empty when it could not be found again);
// `link` is the path up to the link when that is a folder on the way, empty when the path itself
// is the link.
class LinkNotFollowedError : public OutsideProjectRootError {
 public:
  LinkNotFollowedError(std::string path, std::string_view link, std::string_view target);
};

// A path that names the user's own settings (~/.vilmep.json, or its backup), which the agent's
// tools never read or write whatever the project root (the home folder included): by name, or
// as the same file reached another way (a hard link).
class UserOwnFileError : public OutsideProjectRootError {
 public:
  explicit UserOwnFileError(std::string path);
};

// The absolute path of `path` (relative ones start at the project root) by files::real_path: a
// path that ends outside the root, through "..", an absolute path or a link (also one after a
// missing name), throws OutsideProjectRootError; a link loop or a name that cannot be examined,
// std::system_error; a path to the user's own settings throws UserOwnFileError. The second form
// resolves against `root` instead of the session's.
std::filesystem::path resolve_abs_path(std::string_view path);
std::filesystem::path resolve_abs_path(std::string_view path, const std::filesystem::path& root);

}  // namespace vilmep
