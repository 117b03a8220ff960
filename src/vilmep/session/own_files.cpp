#include "vilmep/session/own_files.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/files.hpp"
#include "base/files/private_entry.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_folder_changes.hpp"
#include "vilmep/session/paths.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheckpointsFolder = ".vilmep/checkpoints";
// The own folder's ignore file: everything in the folder, itself included.
constexpr std::string_view kOwnGitignore = ".gitignore";
constexpr std::string_view kOwnGitignoreText = "*\n";
// The files SQLite keeps beside the database.
constexpr std::string_view kDatabaseCompanions[] = {"-wal", "-shm", "-journal"};

enum class OwnKind { kFolder, kFile };

[[noreturn]] void fail(int error, std::string_view shown) {
  throw std::system_error(error, std::generic_category(), std::string(shown));
}

OwnFileError unusable(std::string_view relative, std::string_view what, OwnKind wanted) {
  return OwnFileError(fmt::format(
      "`{}` is {}, not a real {} inside the project, so vilmep does not use it. Remove it "
      "(vilmep makes a new one) and try again.",
      relative, what, wanted == OwnKind::kFolder ? "folder" : "file"));
}

// An own entry someone else could have filled or swapped: another user's, or writable by its
// group or every user.
void check_private(std::string_view shown, const struct stat& st) {
  const std::optional<std::string> why = files::shared_write(st);
  if (!why) return;
  const std::string remedy =
      st.st_uid != ::geteuid()
          ? std::string("Remove it (vilmep makes a new one) and try again.")
          : fmt::format("Make it yours alone (chmod go-w {}) and try again.", shown);
  throw OwnFileError(fmt::format("`{}` {}, so vilmep does not use it. {}", shown, *why, remedy));
}

// One of the program's own files that is also another name of a file elsewhere: writing it, or
// trusting what it holds, would reach that file too.
void check_single_link(std::string_view relative, const struct stat& st) {
  if (st.st_nlink > 1)
    throw OwnFileError(fmt::format(
        "`{}` has {} hard links (another name of the same file may lie outside the project), so "
        "vilmep does not use it. Remove it (vilmep makes a new one) and try again.",
        relative, st.st_nlink));
}

// The project's settings file names the commands vilmep runs: one another user owns, or that
// every user may write, could have been written by someone else. Group write is allowed: many
// systems give each user a group of their own and make new files writable by it.
void check_settings_owner(std::string_view shown, const struct stat& st) {
  if (st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0) return;
  const std::string remedy =
      st.st_uid != ::geteuid()
          ? std::string("Check what it holds, replace it with a copy of your own and try again.")
          : fmt::format("Make it yours alone (chmod o-w {}) and try again.", shown);
  throw OwnFileError(fmt::format("`{}` {}, so vilmep does not use the commands it names. {}",
                                 shown, files::shared_write(st).value_or(""), remedy));
}

// Whether `relative` names an entry inside `.vilmep`.
bool is_inside_own_folder(std::string_view relative) {
  return relative.starts_with(VILMEP_DIR) && relative.size() > VILMEP_DIR.size() &&
         relative[VILMEP_DIR.size()] == '/';
}

files::UniqueFd open_root(const fs::path& root) {
  files::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail(errno, root.string());
  return fd;
}

// The folder `name` of the open folder `parent`, through no link, made first with `create`, and
// checked on its descriptor: a real folder of the user's alone. `shown` names it; `made` tells
// whether this call made it.
files::UniqueFd open_checked_folder(int parent, const std::string& name, std::string_view shown,
                                    bool create, bool* made = nullptr) {
  // Never writable by others when vilmep makes it, whatever the umask.
  if (create) {
    // Made in the project (.vilmep at its root): this process's own change, not someone else's.
    const bool new_folder =
        change_own_folder(parent, name, [&] { return ::mkdirat(parent, name.c_str(), 0755); }) == 0;
    if (!new_folder && errno != EEXIST) fail(errno, shown);
    if (made != nullptr) *made = new_folder;
  }
  files::UniqueFd folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    const int error = errno;
    struct stat st {};
    if ((error == ENOTDIR || error == ELOOP) &&
        ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      throw unusable(shown, files::file_type_name(st.st_mode), OwnKind::kFolder);
    fail(error, shown);  // a folder again by now: "replaced while vilmep used it"
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) fail(errno, shown);
  check_private(shown, st);
  return folder;
}

// Writes the own folder's `.gitignore`, which keeps the whole folder out of git (`git status`
// does not list it), unless an entry of that name is there. A failure leaves the folder as it
// is: git then lists it, as it would without the file.
void add_own_gitignore(int folder_fd) {
  const files::UniqueFd fd(::openat(folder_fd, std::string(kOwnGitignore).c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  const std::string_view text = kOwnGitignoreText;
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    ::unlinkat(folder_fd, std::string(kOwnGitignore).c_str(), 0);
}

std::string database_name() {
  return fs::path(SUMMARIES_DB).filename().string();
}

// The database and its companions in the open `.vilmep` folder, checked; whether the database
// exists.
bool check_database_entries(int folder) {
  const std::string name = database_name();
  bool exists = false;
  if (check_own_file_at(folder, name, SUMMARIES_DB)) exists = true;
  for (const std::string_view companion : kDatabaseCompanions) {
    check_own_file_at(folder, name + std::string(companion),
                      std::string(SUMMARIES_DB) + std::string(companion));
  }
  return exists;
}

sqlite::FolderFile database_in(files::UniqueFd folder) {
  return {std::make_shared<files::UniqueFd>(std::move(folder)), database_name(),
          std::string(SUMMARIES_DB)};
}

}  // namespace

std::optional<struct stat> check_own_file_at(int folder_fd, const std::string& name,
                                             std::string_view shown) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, shown);
  }
  if (!S_ISREG(st.st_mode))
    throw unusable(shown, files::file_type_name(st.st_mode), OwnKind::kFile);
  check_single_link(shown, st);
  check_private(shown, st);
  return st;
}

files::UniqueFd open_own_file(int folder_fd, std::string_view shown_folder,
                              const std::string& name) {
  const std::string shown = fmt::format("{}/{}", shown_folder, name);
  files::UniqueFd fd(
      ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ELOOP) throw unusable(shown, "a symbolic link", OwnKind::kFile);
    fail(error, shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, shown);
  if (!S_ISREG(st.st_mode))
    throw unusable(shown, files::file_type_name(st.st_mode), OwnKind::kFile);
  check_single_link(shown, st);
  check_private(shown, st);
  return fd;
}

std::string read_settings_file(const fs::path& root, const fs::path& path) {
  const std::string shown = path.string();
  try {
    if (path.is_absolute()) return files::read_regular_file(path, kMaxSettingsFileBytes);
    const std::string relative = path.lexically_normal().generic_string();
    if (is_inside_own_folder(relative)) {
      const std::size_t slash = relative.rfind('/');
      const files::UniqueFd folder =
          open_own_folder(root, relative.substr(0, slash), /*create=*/false);
      const files::UniqueFd fd =
          open_own_file(folder.get(), relative.substr(0, slash), relative.substr(slash + 1));
      return files::read_regular_file(fd.get(), shown, kMaxSettingsFileBytes);
    }
    const ProjectFile file = ProjectFile::locate(shown, root);
    const files::UniqueFd fd = file.open_regular();
    if (file.relative() == PROJECT_RC_FILE) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) fail(errno, shown);
      check_single_link(shown, st);
      check_settings_owner(shown, st);
    }
    return files::read_regular_file(fd.get(), shown, kMaxSettingsFileBytes);
  } catch (const files::NotRegularFileError& e) {
    throw OwnFileError(fmt::format("`{}` is {}, not a regular file, so vilmep does not read it.",
                                   shown, e.kind()));
  } catch (const files::FileTooLargeError&) {
    throw OwnFileError(fmt::format("`{}` is larger than {} MiB, so vilmep does not read it.", shown,
                                   kMaxSettingsFileBytes >> 20));
  } catch (const OutsideProjectRootError&) {
    throw OwnFileError(fmt::format(
        "`{}` is a link that leads outside the project, so vilmep does not read it.", shown));
  }
}

namespace {

// Every opening of the program's folder in this process is counted under one lock, which a run's
// removal of the `.vilmep` it made holds too: see remove_made_own_folder.
struct OwnFolderOpenings {
  std::mutex mutex;
  std::uint64_t count = 0;
};

OwnFolderOpenings& own_folder_openings() {
  static OwnFolderOpenings openings;
  return openings;
}

files::UniqueFd open_own_folder_at(const fs::path& root, std::string_view relative, bool create) {
  const std::string_view own = VILMEP_DIR;
  if (relative != own && !is_inside_own_folder(relative))
    throw std::invalid_argument(fmt::format("`{}` is not below {}", relative, own));
  try {
    const files::UniqueFd root_fd = open_root(root);
    bool made = false;
    files::UniqueFd folder =
        open_checked_folder(root_fd.get(), std::string(own), own, create, &made);
    if (made) add_own_gitignore(folder.get());
    std::size_t at = own.size() + 1;
    while (at < relative.size()) {
      const std::size_t slash = std::min(relative.find('/', at), relative.size());
      const std::string name(relative.substr(at, slash - at));
      if (!name.empty() && name != ".") {
        if (name == "..") fail(EXDEV, relative);
        folder = open_checked_folder(folder.get(), name, relative.substr(0, slash), create);
      }
      at = slash + 1;
    }
    return folder;
  } catch (const std::system_error& e) {
    // Changed between the making and the opening: a name became a link or something else.
    if (e.code().value() == ELOOP || e.code().value() == ENOTDIR || e.code().value() == EXDEV)
      throw OwnFileError(fmt::format(
          "`{}` was replaced while vilmep used it and is not a real folder inside the project, "
          "so vilmep does not use it.",
          relative));
    throw;
  }
}

}  // namespace

files::UniqueFd open_own_folder(const fs::path& root, std::string_view relative, bool create) {
  OwnFolderOpenings& openings = own_folder_openings();
  const std::lock_guard lock(openings.mutex);
  ++openings.count;
  return open_own_folder_at(root, relative, create);
}

CountedOwnFolder open_own_folder_counted(const fs::path& root, std::string_view relative) {
  OwnFolderOpenings& openings = own_folder_openings();
  const std::lock_guard lock(openings.mutex);
  const std::uint64_t opening = ++openings.count;
  return {open_own_folder_at(root, relative, /*create=*/true), opening};
}

void make_own_folder(const fs::path& root, std::string_view relative) {
  open_own_folder(root, relative, /*create=*/true);
}

void write_own_file(const fs::path& root, std::string_view relative, std::string_view text) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos || !is_inside_own_folder(relative))
    throw std::invalid_argument(fmt::format("`{}` is not below {}", relative, VILMEP_DIR));
  const files::UniqueFd folder = open_own_folder(root, relative.substr(0, slash), /*create=*/true);
  const std::string name(relative.substr(slash + 1));
  files::AtomicWriteOptions options;
  options.new_file_mode = 0644;
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      throw unusable(relative, files::file_type_name(st.st_mode), OwnKind::kFile);
    // The new file is the user's alone, whatever the old one allowed.
    options.mode = st.st_mode & 0755;
  }
  try {
    files::write_atomic_at(folder.get(), name, text, options);
  } catch (const std::system_error& e) {
    if (e.code().value() == ELOOP) throw unusable(relative, "a symbolic link", OwnKind::kFile);
    throw;
  }
}

void rewrite_own_root_file(
    const fs::path& root, const std::string& name,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change,
    const files::LockedRewriteOptions& options) {
  const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) fail(errno, (root / name).string());
  try {
    files::rewrite_locked_at(root_fd.get(), name, root / name, change, options);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::too_many_symbolic_link_levels)
      throw unusable(name, "a symbolic link", OwnKind::kFile);
    if (e.code() == std::errc::too_many_links) {
      struct stat st {};
      if (::fstatat(root_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        check_single_link(name, st);
    }
    throw;
  }
}

std::optional<sqlite::FolderFile> existing_index_database(const fs::path& root) {
  files::UniqueFd folder;
  try {
    folder = open_own_folder(root, VILMEP_DIR, /*create=*/false);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return std::nullopt;
    throw;
  }
  if (!check_database_entries(folder.get())) return std::nullopt;
  return database_in(std::move(folder));
}

sqlite::FolderFile index_database(const fs::path& root) {
  files::UniqueFd folder = open_own_folder(root, VILMEP_DIR, /*create=*/true);
  check_database_entries(folder.get());
  return database_in(std::move(folder));
}

std::optional<std::string> own_files_problem(const fs::path& root) {
  try {
    const files::UniqueFd folder = open_own_folder(root, VILMEP_DIR, /*create=*/false);
    check_database_entries(folder.get());
    open_own_folder(root, kCheckpointsFolder, /*create=*/false);
  } catch (const OwnFileError& e) {
    return e.what();
  } catch (const std::system_error&) {
    return std::nullopt;  // missing or not examinable: the work itself reports it
  }
  return std::nullopt;
}

void keep_own_folder_out_of_git(const fs::path& root) {
  files::UniqueFd folder;
  try {
    folder = open_own_folder(root, VILMEP_DIR, /*create=*/false);
  } catch (const std::exception&) {
    return;  // none, or not a folder vilmep uses (said at start)
  }
  add_own_gitignore(folder.get());
}

void remove_made_own_folder(int root_fd, std::uint64_t opening, std::string_view emptied) {
  OwnFolderOpenings& openings = own_folder_openings();
  const std::lock_guard lock(openings.mutex);
  // Someone else in this process opened the folder since (and may be making an entry in it).
  if (openings.count != opening) return;
  const std::string own(VILMEP_DIR);
  ::unlinkat(root_fd, (own + "/" + std::string(emptied)).c_str(), AT_REMOVEDIR);
  if (::unlinkat(root_fd, own.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
  const files::UniqueFd folder(
      ::openat(root_fd, own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(::dup(folder.get())), ::closedir);
  if (!entries) return;
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != kOwnGitignore) return;  // in use
  }
  ::unlinkat(folder.get(), std::string(kOwnGitignore).c_str(), 0);
  ::unlinkat(root_fd, own.c_str(), AT_REMOVEDIR);
}

}  // namespace vilmep
