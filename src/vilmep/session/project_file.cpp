/*
 * Holds a path as a resolved root and a name below it, fixed when the object is made, and reaches
 * the entry afresh on each call by opening the root and walking down from that descriptor. Reads
 * pass through open_regular, while writes, folder creation, status and removal pass through
 * parent, which yields the open folder and the last name. Failures met on the walk go to fail,
 * which picks the exception type callers see. No descriptor is kept between calls, so two calls on
 * one object may meet different files.
 */
#include "vilmep/session/project_file.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"

#include "vilmep/session/paths.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

// Members are initialised in declaration order, so resolved_ is built from the members real_root_
// and relative_ after the parameters have been moved into them. Declaring resolved_ earlier would
// make it read uninitialised members.
ProjectFile::ProjectFile(fs::path real_root, std::string relative, std::string given)
    : real_root_(std::move(real_root)),
      relative_(std::move(relative)),
      resolved_(relative_ == "." ? real_root_ : real_root_ / relative_),
      given_(std::move(given)) {}

ProjectFile ProjectFile::locate(std::string_view path, const fs::path& root) {
  fs::path real_root = files::real_path(fs::absolute(root));
  const fs::path resolved = resolve_abs_path(path, root);
  // Comparing by text alone is enough because both sides are already resolved: root /p and path
  // /p/src/a.cpp give "src/a.cpp".
  std::string relative = resolved.lexically_relative(real_root).generic_string();
  if (relative.empty()) relative += '.';
  return ProjectFile(std::move(real_root), std::move(relative), std::string(path));
}

ProjectFile ProjectFile::locate(std::string_view path) {
  return locate(path, get_project_state().project_root);
}

ProjectFile ProjectFile::below(const fs::path& root, std::string relative, std::string given) {
  // Copied here because the next line moves `relative` away.
  if (given.empty()) given = relative;
  return ProjectFile(files::real_path(fs::absolute(root)), std::move(relative), std::move(given));
}

void ProjectFile::fail(const std::system_error& error) const {
  const int code = error.code().value();
  const bool generic = error.code().category() == std::generic_category();
  if (generic && code == ELOOP) {
    // The failed open says only that a link was met, so the way is walked again to find which one.
    // This serves the message alone: if the link has gone by now, the error is thrown with both
    // names empty.
    const files::UniqueFd root(::open(real_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<files::LinkBeneath> met;
    if (root) met = files::first_link_beneath(root.get(), relative_);
    if (!met) throw LinkNotFollowedError(given_, "", "");
    // For "src/lib/a.cpp", a link at lib is named as a folder on the way, but a link at a.cpp
    // itself leaves the name empty.
    throw LinkNotFollowedError(given_, met->last ? "" : met->link, met->target);
  }
  if (generic && code == EXDEV) throw OutsideProjectRootError(given_);
  // The code is kept as it was, since status() and ProjectLock::try_take tell a missing file from
  // other failures by it.
  throw std::system_error(error.code(), given_);
}

files::UniqueFd ProjectFile::open(int flags, mode_t mode) const {
  try {
    const files::UniqueFd root(::open(real_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Thrown inside the try so that a root that cannot be opened is also reported by fail under
    // the caller's path.
    if (!root) throw std::system_error(errno, std::generic_category(), real_root_.string());
    return files::open_beneath(root.get(), relative_, flags, mode);
  } catch (const std::system_error& error) {
    fail(error);
  }
}

files::UniqueFd ProjectFile::open_regular() const {
  files::UniqueFd fd = open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // Called for its exception on anything but a regular file; the size is not used. Checking the
  // open descriptor means the file tested is the one read afterwards.
  files::regular_file_size(fd.get(), given_);
  return fd;
}

std::string ProjectFile::read() const {
  const files::UniqueFd fd = open_regular();
  return files::read_file(fd.get(), given_);
}

std::string ProjectFile::read(std::size_t max_bytes) const {
  const files::UniqueFd fd = open_regular();
  return files::read_regular_file(fd.get(), given_, max_bytes);
}

files::UniqueFd ProjectFile::parent(bool create_folders, std::string* name) const {
  // "src/a.cpp" splits into folder "src" and name "a.cpp"; "a.cpp" alone gets folder ".", the root
  // itself.
  const std::size_t slash = relative_.rfind('/');
  *name = slash == std::string::npos ? relative_ : relative_.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "." : relative_.substr(0, slash);
  try {
    const files::UniqueFd root(::open(real_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw std::system_error(errno, std::generic_category(), real_root_.string());
    if (create_folders) return files::make_folders_beneath(root.get(), folder);
    return files::open_beneath(root.get(), folder, O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error& error) {
    fail(error);
  }
}

void ProjectFile::write_atomic(std::string_view data, bool create_folders,
                               const files::AtomicWriteOptions& options) const {
  std::string name;
  const files::UniqueFd folder = parent(create_folders, &name);
  try {
    files::write_atomic_at(folder.get(), name, data, options);
  } catch (const std::system_error& error) {
    fail(error);
  }
}

void ProjectFile::make_folders() const {
  std::string name;
  // The returned descriptor closes at once; what counts is the folders made on the way. The last
  // name is taken as the entry and is not created.
  parent(true, &name);
}

std::optional<struct stat> ProjectFile::status() const {
  std::string name;
  files::UniqueFd folder;
  try {
    folder = parent(false, &name);
  } catch (const std::system_error& error) {
    // A missing folder on the way, or a file in its place, means the entry cannot exist either.
    // LinkNotFollowedError is not a std::system_error, so a link on the way passes this handler
    // and reaches the caller.
    if (error.code().value() == ENOENT || error.code().value() == ENOTDIR) return std::nullopt;
    throw;
  }
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw std::system_error(errno, std::generic_category(), given_);
}

void ProjectFile::remove() const {
  std::string name;
  const files::UniqueFd folder = parent(false, &name);
  // With flags 0 a folder is refused, not removed.
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0)
    throw std::system_error(errno, std::generic_category(), given_);
}

}  // namespace vilmep
