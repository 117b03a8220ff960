#include "vilmep/confinement/direct_writes.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/repository_name.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

constexpr int kDeepestFolder = 256;
constexpr std::string_view kTakenBack = "taken-back";

logging::Logger& direct_log() {
  return logging::get_logger("vilmep.session");
}

std::string joined_path(std::string_view folder, const std::string& name) {
  return folder.empty() ? name : std::string(folder) + "/" + name;
}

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

// The clock file times are set by, now (in nanoseconds).
std::int64_t file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Paths in the project at `root`, as named from it or from its real path.
class InProject {
 public:
  explicit InProject(const fs::path& root) : root_(fs::absolute(root).lexically_normal()) {
    try {
      real_root_ = files::real_path(root_);
    } catch (const std::exception&) {
      real_root_ = root_;
    }
  }

  // `path` (absolute) relative to the project, "/" between names; none outside it, or the
  // project itself.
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

// What an entry after() looks at is to the project.
enum class Looked { kRepository, kOwnFile, kWay };

// Whether `path` lies below one of `taken` (sorted before it).
bool below_any(const std::string& path, const std::vector<std::string>& taken) {
  return std::any_of(taken.begin(), taken.end(), [&](const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
  });
}

}  // namespace

std::optional<DirectWrites::Made> DirectWrites::made_entry(int root_fd,
                                                           const std::string& relative) {
  const std::optional<EntryPlace> place = entry_place(root_fd, relative);
  struct statx status {};
  if (!place || ::statx(place->folder, place->name.c_str(), AT_SYMLINK_NOFOLLOW,
                        STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0)
    return std::nullopt;
  Made found{.device = ::makedev(status.stx_dev_major, status.stx_dev_minor),
             .inode = status.stx_ino,
             .kind = static_cast<unsigned>(status.stx_mode & S_IFMT)};
  if ((status.stx_mask & STATX_BTIME) != 0)
    found.birth_ns =
        std::int64_t{status.stx_btime.tv_sec} * 1'000'000'000 + status.stx_btime.tv_nsec;
  return found;
}

DirectWrites DirectWrites::before(const fs::path& root, process::Confinement& confinement,
                                  const std::vector<ProtectedFile>& own_files,
                                  const RepositoryWalkBounds& bounds) {
  DirectWrites guard;
  guard.root_ = root;
  guard.bounds_ = bounds;
  const InProject in_project(root);
  std::set<std::string> settings_files;
  for (const ProtectedFile& file : own_files) {
    if (file.kind != ProtectedKind::kGitSettings) continue;
    if (std::optional<std::string> path = in_project.relative(file.path))
      settings_files.insert(std::move(*path));
  }
  guard.settings_files_.assign(settings_files.begin(), settings_files.end());
  // git's folder where a `.git` file at the root names one in the project, as a `.git` is.
  std::vector<std::string> git_folders;
  if (const auto folders = project_git_folders(root)) {
    for (const fs::path& folder : {folders->first, folders->second}) {
      try {
        std::optional<std::string> path =
            in_project.relative(files::real_path(fs::absolute(folder)));
        if (path && !is_repository_name(*path)) git_folders.push_back(std::move(*path));
      } catch (const std::exception&) {
        // Nothing there: nothing of git's to keep.
      }
    }
  }
  std::set<std::string> ways;
  for (const std::string& file : guard.settings_files_) {
    for (std::string_view folder = parent_folder(file); !folder.empty();
         folder = parent_folder(folder))
      ways.emplace(folder);
  }
  guard.ways_.assign(ways.begin(), ways.end());
  try {
    // The project's own folder exists, so that the confinement hides it.
    open_own_folder(root, std::string(VILMEP_DIR), /*create=*/true);
  } catch (const std::exception& e) {
    direct_log().warning("Cannot make vilmep's folder in {}: {}", root.string(), e.what());
  }
  const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    guard.cut_ = "the project's folder could not be opened";
    return guard;
  }
  std::vector<std::string> kept_read_only =
      repository_folders_below(root_fd.get(), bounds, guard.cut_);
  kept_read_only.emplace_back(PROJECT_RC_FILE);
  kept_read_only.insert(kept_read_only.end(), guard.settings_files_.begin(),
                        guard.settings_files_.end());
  kept_read_only.insert(kept_read_only.end(), git_folders.begin(), git_folders.end());
  for (const std::string& path : kept_read_only) {
    const std::optional<Made> found = made_entry(root_fd.get(), path);
    if (!found) continue;
    guard.existing_.insert(*found);
    confinement.read_folders.push_back((root / path).string());
  }
  // The folders on the way stay writable (the command's own files may lie there): a link or a
  // file put in their place is what is taken back.
  for (const std::string& path : guard.ways_) {
    if (const std::optional<Made> found = made_entry(root_fd.get(), path))
      guard.existing_.insert(*found);
  }
  guard.start_ns_ = file_clock_now();
  return guard;
}

std::string DirectWrites::after() const {
  std::string lines(kDirectNote);
  const files::UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return lines;
  std::string cut;
  std::map<std::string, Looked> looked;
  for (std::string& path : repository_folders_below(root_fd.get(), bounds_, cut))
    looked.emplace(std::move(path), Looked::kRepository);
  looked.emplace(PROJECT_RC_FILE, Looked::kOwnFile);
  for (const std::string& path : settings_files_)
    looked.emplace(path, Looked::kOwnFile);
  for (const std::string& path : ways_)
    looked.emplace(path, Looked::kWay);
  std::vector<std::string> made;
  for (const auto& [path, what] : looked) {
    const std::optional<Made> now = made_entry(root_fd.get(), path);
    // What the project held before keeps its place, wherever the command moved it with its
    // folder; a folder on the way is the command's to make.
    if (!now || existing_.contains(*now)) continue;
    if (what == Looked::kWay && now->kind == S_IFDIR) continue;
    // One the walk before did not reach may be the user's: only one made since is the command's.
    if (what == Looked::kRepository && !cut_.empty() &&
        (now->birth_ns < 0 || now->birth_ns <= start_ns_))
      continue;
    made.push_back(path);
  }
  // Each path and its note.
  std::vector<std::pair<std::string, std::string>> taken;
  std::vector<std::string> taken_paths;
  std::vector<std::pair<std::string, std::string>> failed;
  std::string where;
  if (!made.empty()) {
    std::string kept_name;
    files::UniqueFd kept;
    try {
      kept = make_kept_folder(root_, new_run_name(), "", &kept_name);
      where = kept_folder_shown(kept_name) + "/" + std::string(kTakenBack);
    } catch (const std::exception& e) {
      direct_log().warning("Cannot make a folder to keep what a command made in {}: {}",
                           root_.string(), e.what());
      for (const std::string& path : made)
        failed.emplace_back(path, std::string(" (") + e.what() + ")");
    }
    for (const std::string& path : made) {
      // Taken back with its folder already.
      if (!kept || below_any(path, taken_paths)) continue;
      const std::string name = path.substr(path.rfind('/') + 1);
      try {
        const files::UniqueFd from =
            files::open_beneath(root_fd.get(), parent_folder(path), O_RDONLY | O_DIRECTORY);
        const files::UniqueFd into = files::make_folders_beneath(
            kept.get(), std::string(kTakenBack) + "/" + std::string(parent_folder(path)));
        if (::renameat2(from.get(), name.c_str(), into.get(), name.c_str(), RENAME_NOREPLACE) ==
            0) {
          taken.emplace_back(path, "");
          taken_paths.push_back(path);
          continue;
        }
        // On another file system: beside itself, under a name git takes for nothing of its own.
        const std::string aside = name + ".vilmep-taken-back-" + kept_name;
        if (errno == EXDEV && ::renameat2(from.get(), name.c_str(), from.get(), aside.c_str(),
                                          RENAME_NOREPLACE) == 0) {
          taken.emplace_back(
              path, " (now " +
                        text::quote_unprintable_name(joined_path(parent_folder(path), aside)) +
                        ")");
          taken_paths.push_back(path);
          continue;
        }
        failed.emplace_back(path, std::string(" (") + std::strerror(errno) + ")");
      } catch (const std::exception& e) {
        failed.emplace_back(path, std::string(" (") + e.what() + ")");
      }
    }
  }
  // For the log: every one, as the screen names it.
  const auto logged = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> names;
    for (const auto& [path, note] : entries)
      names.push_back(text::quote_unprintable_name(path) + note);
    return fmt::format("{}", fmt::join(names, ", "));
  };
  if (!taken.empty()) {
    direct_log().info("Took back from {} into {}: {}", root_.string(), where, logged(taken));
    lines +=
        "\nTaken back after it (a confined command may not make these); kept in " + where + ":";
    lines += listed_lines(taken);
  }
  if (!failed.empty()) {
    direct_log().warning("Cannot take back from {}: {}", root_.string(), logged(failed));
    lines +=
        "\nMade by it, which a confined command may not make, and could not be taken back: "
        "remove each before running git there:";
    lines += listed_lines(failed);
  }
  if (!cut_.empty()) {
    lines += fmt::format(
        "\nvilmep stopped looking for repositories' folders in the project {}: one it did not "
        "reach was not kept read-only, and one there was taken back only if made after the "
        "command began.",
        cut_);
  } else if (!cut.empty()) {
    lines += fmt::format(
        "\nvilmep stopped looking for repositories' folders in the project after the command {}: "
        "one made where it did not reach was not taken back.",
        cut);
  }
  return lines;
}

}  // namespace vilmep
