#include "vilmep/confinement/read_only_repositories.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/repository_name.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

constexpr int kDeepestFolder = 256;

std::string shown_folder(const std::string& folder) {
  return text::quote_unprintable_name(folder.empty() ? "." : folder);
}

// The paths (relative to the open folder `root_fd`) of the entries named `.git` below it, at any
// depth, none entered; the program's own folder is left out. `cut` says why the walk stopped
// early, "" when it did not.
std::vector<std::string> repository_folders_below(int root_fd, const RepositoryWalkBounds& bounds,
                                                  std::string& cut) {
  std::vector<std::string> found;
  cut.clear();
  const auto deadline = std::chrono::steady_clock::now() + bounds.max_time;
  std::size_t entries = 0;
  std::vector<std::pair<std::string, int>> pending{{"", 0}};
  while (!pending.empty() && cut.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    files::UniqueFd opened;
    try {
      opened = folder.empty()
                   ? files::UniqueFd(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                   : files::open_beneath(root_fd, folder, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error& e) {
      // Gone, or not a folder any more (a link put in its place): nothing below it to find.
      if (e.code() == std::errc::no_such_file_or_directory ||
          e.code() == std::errc::not_a_directory ||
          e.code() == std::errc::too_many_symbolic_link_levels)
        continue;
    }
    DIR* dir = opened ? ::fdopendir(opened.get()) : nullptr;
    if (dir == nullptr) {
      cut = fmt::format("at a folder it could not read, {}", shown_folder(folder));
      break;
    }
    opened.release();
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0)
          cut = fmt::format("at a folder it could not read, {}", shown_folder(folder));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (folder.empty() && name == VILMEP_DIR)) continue;
      if (++entries > bounds.max_entries) {
        cut = fmt::format("after {} entries", bounds.max_entries);
        break;
      }
      if (entries % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
        cut = fmt::format("after {} seconds", bounds.max_time.count() / 1000.0);
        break;
      }
      if (is_repository_name(name)) {
        if (found.size() >= bounds.max_found) {
          cut = fmt::format("at more than {} repositories' folders", bounds.max_found);
          break;
        }
        found.push_back(prefix + std::string(name));
        continue;
      }
      bool is_folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat status {};
        is_folder = ::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(status.st_mode);
      }
      if (!is_folder) continue;
      if (depth >= kDeepestFolder) {
        cut = fmt::format("at folders nested deeper than {}", kDeepestFolder);
        break;
      }
      pending.emplace_back(prefix + std::string(name), depth + 1);
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// `path` (absolute) relative to the project at `root`, as named from it or from its real path,
// "/" between names; none outside it, or the project itself.
class InProject {
 public:
  explicit InProject(const fs::path& root) : root_(fs::absolute(root).lexically_normal()) {
    try {
      real_root_ = files::real_path(root_);
    } catch (const std::exception&) {
      real_root_ = root_;
    }
  }

  std::optional<std::string> relative(const fs::path& path) const {
    for (const fs::path& from : {root_, real_root_}) {
      const fs::path relative = path.lexically_normal().lexically_relative(from);
      if (relative.empty() || *relative.begin() == ".." || relative == ".") continue;
      return relative.generic_string();
    }
    return std::nullopt;
  }

 private:
  fs::path root_;
  fs::path real_root_;
};

// Whether the project below `root_fd` holds an entry at `relative`, reached through no link.
bool holds(int root_fd, const std::string& relative) {
  const std::optional<EntryPlace> place = entry_place(root_fd, relative);
  struct stat status {};
  return place && ::fstatat(place->folder, place->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::string keep_repositories_read_only(const fs::path& root, process::Confinement& confinement,
                                        const std::vector<ProtectedFile>& own_files,
                                        const RepositoryWalkBounds& bounds) {
  const InProject in_project(root);
  std::set<std::string> kept;
  kept.emplace(PROJECT_RC_FILE);
  for (const ProtectedFile& file : own_files) {
    if (file.kind != ProtectedKind::kGitSettings) continue;
    if (std::optional<std::string> path = in_project.relative(file.path))
      kept.insert(std::move(*path));
  }
  // git's folder where a `.git` file at the root names one in the project, as a `.git` is.
  if (const auto folders = project_git_folders(root)) {
    for (const fs::path& folder : {folders->first, folders->second}) {
      try {
        std::optional<std::string> path =
            in_project.relative(files::real_path(fs::absolute(folder)));
        if (path && !is_repository_name(*path)) kept.insert(std::move(*path));
      } catch (const std::exception&) {
        // Nothing there: nothing of git's to keep.
      }
    }
  }
  try {
    // The project's own folder exists, so that the confinement hides it.
    open_own_folder(root, std::string(VILMEP_DIR), /*create=*/true);
  } catch (const std::exception& e) {
    logging::get_logger("vilmep.session")
        .warning("Cannot make vilmep's folder in {}: {}", root.string(), e.what());
  }
  const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return "the project's folder could not be opened";
  std::string cut;
  for (std::string& path : repository_folders_below(root_fd.get(), bounds, cut))
    kept.insert(std::move(path));
  for (const std::string& path : kept) {
    if (holds(root_fd.get(), path)) confinement.read_folders.push_back((root / path).string());
  }
  return cut;
}

}  // namespace vilmep
