// ProjectFile: how the agent's file tools and checkpoint restore reach a file of the project.
// The path is resolved as resolve_abs_path does (with its refusals); every open, creation and
// removal then goes by names below the project root's open folder and follows no link
// (base/files/beneath.hpp), so a folder swapped for a link between the resolution and the use
// fails the use with LinkNotFollowedError (an OutsideProjectRootError) instead of leading out of
// the project.
//
//   ProjectFile file = ProjectFile::locate("src/a.cpp");   // the session's project root
//   std::string bytes = file.read();
//   file.write_atomic(text, /*create_folders=*/true);
//   file.remove();
//
// Blocking: worker threads only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"

namespace vilmep {

class ProjectFile {
 public:
  // `path` as resolve_abs_path(path, root) takes it; throws what that throws.
  static ProjectFile locate(std::string_view path, const std::filesystem::path& root);
  static ProjectFile locate(std::string_view path);
  // A path already vetted: `relative` lies below the resolved `root` and holds no link. `given`
  // (by default `relative`) is what errors name.
  static ProjectFile below(const std::filesystem::path& root, std::string relative,
                           std::string given = {});

  // The path as the caller gave it, which errors name.
  const std::string& given() const noexcept { return given_; }
  // What resolve_abs_path answers.
  const std::filesystem::path& resolved() const noexcept { return resolved_; }
  // The project root, resolved.
  const std::filesystem::path& real_root() const noexcept { return real_root_; }
  // The resolved path below the resolved root, with "/" between names; "." for the root.
  const std::string& relative() const noexcept { return relative_; }

  // open(2) with `flags` and `mode`. Throws std::system_error (ENOENT and the like) or
  // LinkNotFollowedError when a link is met on the way.
  files::UniqueFd open(int flags, mode_t mode = 0) const;
  // Opens the regular file for reading without waiting on what is not one (a named pipe with no
  // writer, a device). Throws as open() does, std::system_error EISDIR for a folder and
  // files::NotRegularFileError ("<given> is a named pipe, not a regular file") for anything else.
  files::UniqueFd open_regular() const;
  // The whole content of the regular file; throws as open_regular() does.
  std::string read() const;
  // The content of the regular file when it holds at most `max_bytes`, else
  // files::FileTooLargeError, found from its size before anything is read (and never reading
  // more than one byte past the limit of a file that grows). Throws as open_regular() does.
  std::string read(std::size_t max_bytes) const;
  // Replaces the file's content through a temporary file and a rename (files::write_atomic_at):
  // an existing file keeps its mode unless `options` names one; with `create_folders`, missing
  // folders are made first.
  void write_atomic(std::string_view data, bool create_folders,
                    const files::AtomicWriteOptions& options = {}) const;
  // Makes the missing folders on the way to the entry.
  void make_folders() const;
  // The status of the entry itself (a link is not followed); none when it does not exist.
  std::optional<struct stat> status() const;
  // Removes the entry (a link itself, never its target).
  void remove() const;

 private:
  ProjectFile(std::filesystem::path real_root, std::string relative, std::string given);
  // The open folder that holds the entry, and the entry's name in it.
  files::UniqueFd parent(bool create_folders, std::string* name) const;
  // Rethrows a failure of the files:: calls naming given(); a link met (ELOOP) as
  // LinkNotFollowedError naming the link, a way out (EXDEV) as OutsideProjectRootError.
  [[noreturn]] void fail(const std::system_error& error) const;

  std::filesystem::path real_root_;
  std::string relative_;
  std::filesystem::path resolved_;
  std::string given_;
};

}  // namespace vilmep
