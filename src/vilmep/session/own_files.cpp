#include "vilmep/session/own_files.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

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
    return ProjectFile::locate(shown, root).read(kMaxSettingsFileBytes);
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

void make_own_folder(const fs::path& root, std::string_view relative) {
  check_own_entry(root, relative, OwnKind::kFolder);
  try {
    files::make_folders_beneath(open_root(root).get(), relative);
  } catch (const std::system_error& e) {
    // Changed since the check: a name became a link or something else.
    if (e.code().value() == ELOOP || e.code().value() == ENOTDIR || e.code().value() == EEXIST)
      throw OwnFileError(fmt::format(
          "`{}` was replaced while vilmep made it and is not a real folder inside the project, "
          "so vilmep does not use it.",
          relative));
    throw;
  }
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
