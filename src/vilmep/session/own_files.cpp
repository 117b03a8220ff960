#include "vilmep/session/own_files.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/paths.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWalSuffix = "-wal";
constexpr std::string_view kShmSuffix = "-shm";
constexpr std::string_view kCheckpointsFolder = ".vilmep/checkpoints";

enum class OwnKind { kFolder, kFile };

OwnFileError unusable(std::string_view relative, std::string_view what, OwnKind wanted) {
  return OwnFileError(fmt::format(
      "`{}` is {}, not a real {} inside the project, so vilmep does not use it. Remove it "
      "(vilmep makes a new one) and try again.",
      relative, what, wanted == OwnKind::kFolder ? "folder" : "file"));
}

// A `.vilmep` folder that someone else could have filled: owned by another user, or writable by
// every user.
void check_own_folder_owner(const struct stat& st) {
  if (st.st_uid != ::geteuid())
    throw OwnFileError(fmt::format(
        "`{}` belongs to another user (uid {}), so vilmep does not use it. Remove it (vilmep "
        "makes a new one) and try again.",
        VILMEP_DIR, st.st_uid));
  if ((st.st_mode & S_IWOTH) != 0)
    throw OwnFileError(fmt::format(
        "`{}` can be written by every user (mode {:04o}), so vilmep does not use it. Make it "
        "yours alone (chmod o-w {}) and try again.",
        VILMEP_DIR, st.st_mode & 07777, VILMEP_DIR));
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

bool is_own_relative(std::string_view relative) {
  return relative == PROJECT_RC_FILE ||
         (relative.starts_with(VILMEP_DIR) && relative.size() > VILMEP_DIR.size() &&
          relative[VILMEP_DIR.size()] == '/');
}

files::UniqueFd open_root(const fs::path& root) {
  files::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), root.string());
  return fd;
}

// Checks the entry `relative` below `root`, name by name, without following a link: every name
// on the way must be a folder, the last one of `wanted` kind. False when a name does not exist.
bool check_own_entry(const fs::path& root, std::string_view relative, OwnKind wanted) {
  files::UniqueFd folder = open_root(root);
  std::string walked;
  std::size_t at = 0;
  while (at < relative.size()) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    const std::string name(relative.substr(at, slash - at));
    const bool last = slash == relative.size();
    walked = std::string(relative.substr(0, slash));
    at = slash + 1;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      throw std::system_error(errno, std::generic_category(), walked);
    }
    const OwnKind kind = last ? wanted : OwnKind::kFolder;
    const bool fits = kind == OwnKind::kFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!fits) throw unusable(walked, files::file_type_name(st.st_mode), kind);
    if (walked == VILMEP_DIR) check_own_folder_owner(st);
    if (kind == OwnKind::kFile) check_single_link(walked, st);
    if (last) return true;
    folder.reset(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) throw std::system_error(errno, std::generic_category(), walked);
  }
  return true;
}

std::string database_relative() {
  return std::string(SUMMARIES_DB);
}

// The database and the files SQLite keeps beside it.
std::vector<std::string> database_entries() {
  const std::string db = database_relative();
  return {db, db + std::string(kWalSuffix), db + std::string(kShmSuffix)};
}

}  // namespace

std::string read_settings_file(const fs::path& root, const fs::path& path) {
  const std::string shown = path.string();
  try {
    if (path.is_absolute()) return files::read_regular_file(path, kMaxSettingsFileBytes);
    const ProjectFile file = ProjectFile::locate(shown, root);
    const files::UniqueFd fd = file.open_regular();
    if (is_own_relative(file.relative())) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), shown);
      check_single_link(shown, st);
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

files::UniqueFd open_own_folder(const fs::path& root, std::string_view relative, bool create) {
  check_own_entry(root, relative, OwnKind::kFolder);
  const std::string_view own = VILMEP_DIR;
  if (relative != own &&
      !(relative.starts_with(own) && relative.size() > own.size() && relative[own.size()] == '/'))
    throw std::invalid_argument(fmt::format("`{}` is not below {}", relative, own));
  const std::string_view below = relative.substr(std::min(relative.size(), own.size() + 1));
  try {
    const files::UniqueFd root_fd = open_root(root);
    // Never writable by others when vilmep makes it, whatever the umask.
    if (create && ::mkdirat(root_fd.get(), std::string(own).c_str(), 0755) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), std::string(own));
    const files::UniqueFd folder(::openat(root_fd.get(), std::string(own).c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) throw std::system_error(errno, std::generic_category(), std::string(own));
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0)
      throw std::system_error(errno, std::generic_category(), std::string(own));
    check_own_folder_owner(st);
    if (create) return files::make_folders_beneath(folder.get(), below);
    return files::open_beneath(folder.get(), below, O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error& e) {
    // Changed since the check: a name became a link or something else.
    if (e.code().value() == ELOOP || e.code().value() == ENOTDIR || e.code().value() == EEXIST ||
        e.code().value() == EXDEV)
      throw OwnFileError(fmt::format(
          "`{}` was replaced while vilmep used it and is not a real folder inside the project, "
          "so vilmep does not use it.",
          relative));
    throw;
  }
}

void make_own_folder(const fs::path& root, std::string_view relative) {
  open_own_folder(root, relative, /*create=*/true);
}

void write_own_file(const fs::path& root, std::string_view relative, std::string_view text) {
  const std::size_t slash = relative.rfind('/');
  if (slash != std::string_view::npos) make_own_folder(root, relative.substr(0, slash));
  try {
    ProjectFile::below(root, std::string(relative)).write_atomic(text, /*create_folders=*/false);
  } catch (const OutsideProjectRootError&) {
    throw unusable(relative, "a symbolic link", OwnKind::kFile);
  }
}

std::optional<fs::path> existing_index_database(const fs::path& root) {
  bool exists = false;
  for (const std::string& entry : database_entries()) {
    const bool found = check_own_entry(root, entry, OwnKind::kFile);
    if (entry == database_relative()) exists = found;
  }
  if (!exists) return std::nullopt;
  return root / SUMMARIES_DB;
}

fs::path index_database(const fs::path& root) {
  make_own_folder(root, VILMEP_DIR);
  existing_index_database(root);
  return root / SUMMARIES_DB;
}

std::optional<std::string> own_files_problem(const fs::path& root) {
  try {
    check_own_entry(root, VILMEP_DIR, OwnKind::kFolder);
    check_own_entry(root, kCheckpointsFolder, OwnKind::kFolder);
    existing_index_database(root);
  } catch (const OwnFileError& e) {
    return e.what();
  } catch (const std::system_error&) {
    return std::nullopt;  // not examinable: the work itself reports it
  }
  return std::nullopt;
}

}  // namespace vilmep
