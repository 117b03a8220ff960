#include "vilmep/session/paths.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files/files.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/path_resolver.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// resolve_abs_path with the root already resolved.
fs::path resolve_under(std::string_view path, const fs::path& real_root) {
  fs::path given(path);
  const fs::path joined = given.is_absolute() ? given : real_root / given;
  fs::path resolved = files::real_path(joined);
  if (!files::is_within(resolved, real_root)) throw OutsideProjectRootError(std::string(path));
  struct stat st {};
  const bool exists = ::stat(resolved.c_str(), &st) == 0;
  if (UserOwnFiles::find().holds(resolved.native(), exists ? &st : nullptr))
    throw UserOwnFileError(std::string(path));
  return resolved;
}

// Whether `name` is one plain name that real_path would look up as it stands.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

}  // namespace

OutsideProjectRootError::OutsideProjectRootError(std::string path)
    : std::runtime_error(fmt::format("{} is outside the project root", path)),
      path_(std::move(path)) {}

OutsideProjectRootError::OutsideProjectRootError(std::string path, const std::string& message)
    : std::runtime_error(message), path_(std::move(path)) {}

namespace {

std::string link_reason(const std::string& path, std::string_view link, std::string_view target) {
  if (target.empty()) return fmt::format("{} goes through a link, which is not followed", path);
  const std::string leads = text::quote_unprintable_name(target);
  if (link.empty()) return fmt::format("{} is a link to {}, which is not followed", path, leads);
  return fmt::format("{} goes through {}, a link to {}, which is not followed", path,
                     text::quote_unprintable_name(link), leads);
}

}  // namespace

LinkNotFollowedError::LinkNotFollowedError(std::string path, std::string_view link,
                                           std::string_view target)
    : OutsideProjectRootError(path, link_reason(path, link, target)) {}

UserOwnFileError::UserOwnFileError(std::string path)
    : OutsideProjectRootError(
          path, fmt::format("{} is the user's own settings file, which the tools never read or "
                            "write",
                            path)) {}

UserOwnFiles UserOwnFiles::find() {
  UserOwnFiles found;
  fs::path home;
  try {
    home = files::real_path(fs::absolute(files::home_directory()));
  } catch (const std::exception&) {
    return found;  // no home folder: no file of the user's to keep apart
  }
  for (const std::string& name :
       {std::string(USER_SETTINGS_FILE), std::string(USER_SETTINGS_FILE) + ".bak"}) {
    found.paths_.push_back((home / name).native());
    struct stat st {};
    if (::stat(found.paths_.back().c_str(), &st) == 0)
      found.ids_.emplace_back(st.st_dev, st.st_ino);
  }
  return found;
}

bool UserOwnFiles::holds(const std::string& abs_path, const struct stat* status) const {
  for (const std::string& path : paths_) {
    if (path == abs_path) return true;
  }
  if (status == nullptr) return false;
  for (const auto& [dev, ino] : ids_) {
    if (status->st_dev == dev && status->st_ino == ino) return true;
  }
  return false;
}

fs::path resolve_abs_path(std::string_view path, const fs::path& root) {
  return resolve_under(path, files::real_path(fs::absolute(root)));
}

fs::path resolve_abs_path(std::string_view path) {
  return resolve_abs_path(path, get_project_state().project_root);
}

PathResolver::PathResolver(fs::path root) : root_(std::move(root)) {}

const fs::path& PathResolver::real_root() {
  if (!real_root_) real_root_ = files::real_path(fs::absolute(root_));
  return *real_root_;
}

const PathResolver::Folder& PathResolver::folder(std::string_view rel_folder) {
  if (auto found = folders_.find(rel_folder); found != folders_.end()) return found->second;
  Folder entry;
  try {
    entry.abs_path = resolve_folder(rel_folder);
    entry.within = files::is_within(fs::path(entry.abs_path), real_root());
  } catch (const std::system_error&) {
    entry.failure = std::current_exception();
  }
  // References to the map's entries outlive later insertions.
  return folders_.emplace(std::string(rel_folder), std::move(entry)).first->second;
}

// real_path of the folder: its parent's (remembered) followed by its name whenever the name is
// a plain name and no link, as real_path itself reads names from left to right.
std::string PathResolver::resolve_folder(std::string_view rel_folder) {
  const fs::path& root = real_root();
  std::string resolved;
  const std::size_t slash = rel_folder.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? rel_folder : rel_folder.substr(slash + 1);
  if (rel_folder.empty()) {
    resolved = root.native();
  } else if (is_plain_name(name)) {
    const Folder& parent =
        folder(rel_folder.substr(0, slash == std::string_view::npos ? 0 : slash));
    if (parent.failure) std::rethrow_exception(parent.failure);
    resolved = parent.abs_path;
    resolved.append(name);
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR)
        throw std::system_error(errno, std::generic_category(), resolved);
    } else if (S_ISLNK(st.st_mode)) {
      resolved = files::real_path(root / rel_folder).native();
    }
  } else {
    resolved = files::real_path(root / rel_folder).native();
  }
  if (!resolved.ends_with('/')) resolved.push_back('/');
  return resolved;
}

PathResolver::Resolved PathResolver::resolve_fully(std::string_view path) {
  Resolved out;
  out.abs_path = resolve_under(path, real_root());
  if (::stat(out.abs_path.c_str(), &out.status) != 0) out.error = errno;
  return out;
}

const UserOwnFiles& PathResolver::user_files() {
  if (!user_files_) user_files_ = UserOwnFiles::find();
  return *user_files_;
}

PathResolver::Resolved PathResolver::resolve(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (path.starts_with('/') || !is_plain_name(name)) return resolve_fully(path);
  const Folder& parent = folder(path.substr(0, slash == std::string_view::npos ? 0 : slash));
  if (parent.failure) std::rethrow_exception(parent.failure);
  Resolved out;
  std::string abs_path;
  abs_path.reserve(parent.abs_path.size() + name.size());
  abs_path.append(parent.abs_path).append(name);
  out.abs_path = std::move(abs_path);
  // In real_path's order: the name is examined, a link followed, and only then is the result
  // placed; a missing name is kept as written.
  if (::lstat(out.abs_path.c_str(), &out.status) != 0) {
    out.error = errno;
    if (out.error != ENOENT && out.error != ENOTDIR)
      throw std::system_error(out.error, std::generic_category(), out.abs_path.string());
  } else if (S_ISLNK(out.status.st_mode)) {
    return resolve_fully(path);
  }
  // A plain name below a folder outside the root is outside too, unless it names the root.
  if (!parent.within && !files::is_within(out.abs_path, real_root()))
    throw OutsideProjectRootError(std::string(path));
  if (user_files().holds(out.abs_path.native(), out.error == 0 ? &out.status : nullptr))
    throw UserOwnFileError(std::string(path));
  return out;
}

}  // namespace vilmep
