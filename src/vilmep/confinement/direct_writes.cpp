#include "vilmep/confinement/direct_writes.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMostEntries = 2'000'000;
constexpr std::chrono::seconds kMostTime{10};
constexpr int kDeepestFolder = 256;
constexpr std::string_view kTakenBack = "taken-back";
constexpr std::size_t kNamesShown = 50;

logging::Logger& direct_log() {
  return logging::get_logger("vilmep.session");
}

bool is_repository_name(std::string_view name) {
  if (name.size() != 4 || name[0] != '.') return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(name[1]) == 'g' && lower(name[2]) == 'i' && lower(name[3]) == 't';
}

std::string joined_path(std::string_view folder, const std::string& name) {
  return folder.empty() ? name : std::string(folder) + "/" + name;
}

}  // namespace

std::vector<std::string> repository_folders_below(int root_fd, std::string& cut) {
  std::vector<std::string> found;
  cut.clear();
  const auto deadline = std::chrono::steady_clock::now() + kMostTime;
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
    } catch (const std::system_error&) {
      continue;  // gone, or not a folder any more
    }
    DIR* dir = opened ? ::fdopendir(opened.get()) : nullptr;
    if (dir == nullptr) {
      cut = fmt::format("at a folder it could not read, {}",
                        text::quote_unprintable_name(folder.empty() ? "." : folder));
      break;
    }
    opened.release();
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (folder.empty() && name == VILMEP_DIR)) continue;
      if (++entries > kMostEntries) {
        cut = fmt::format("after {} entries", kMostEntries);
        break;
      }
      if (entries % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
        cut = fmt::format("after {} seconds", kMostTime.count());
        break;
      }
      if (is_repository_name(name)) {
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

DirectWrites DirectWrites::before(const fs::path& root, process::Confinement& confinement,
                                  const std::vector<std::string>& settings_files) {
  DirectWrites guard;
  guard.root_ = root;
  guard.settings_files_ = settings_files;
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
  std::vector<std::string> kept_read_only = repository_folders_below(root_fd.get(), guard.cut_);
  kept_read_only.emplace_back(PROJECT_RC_FILE);
  kept_read_only.insert(kept_read_only.end(), settings_files.begin(), settings_files.end());
  for (const std::string& path : kept_read_only) {
    const std::optional<EntryIdentity> found = entry_identity(root_fd.get(), path);
    if (!found) continue;
    guard.existing_.emplace(found->device, found->inode);
    confinement.read_folders.push_back((root / path).string());
  }
  return guard;
}

std::string DirectWrites::after() const {
  std::string lines(kDirectNote);
  const files::UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return lines;
  std::string cut;
  std::vector<std::string> made = repository_folders_below(root_fd.get(), cut);
  made.emplace_back(PROJECT_RC_FILE);
  made.insert(made.end(), settings_files_.begin(), settings_files_.end());
  std::sort(made.begin(), made.end());
  made.erase(std::unique(made.begin(), made.end()), made.end());
  // What the project held before keeps its place, wherever the command moved it with its folder.
  std::erase_if(made, [&](const std::string& path) {
    const std::optional<EntryIdentity> now = entry_identity(root_fd.get(), path);
    return !now || existing_.contains({now->device, now->inode});
  });
  std::vector<std::string> taken;
  std::string where;
  if (!made.empty()) {
    try {
      std::string kept_name;
      const files::UniqueFd kept = make_kept_folder(root_, new_run_name(), "", &kept_name);
      where = kept_folder_shown(kept_name) + "/" + std::string(kTakenBack);
      for (const std::string& path : made) {
        const files::UniqueFd from =
            files::open_beneath(root_fd.get(), parent_folder(path), O_RDONLY | O_DIRECTORY);
        const files::UniqueFd into = files::make_folders_beneath(
            kept.get(), std::string(kTakenBack) + "/" + std::string(parent_folder(path)));
        const std::string name = path.substr(path.rfind('/') + 1);
        if (::renameat2(from.get(), name.c_str(), into.get(), name.c_str(), RENAME_NOREPLACE) ==
            0) {
          taken.push_back(path);
          continue;
        }
        // On another file system: beside itself, under a name git takes for nothing of its own.
        const std::string aside = name + ".vilmep-taken-back-" + kept_name;
        if (errno == EXDEV && ::renameat2(from.get(), name.c_str(), from.get(), aside.c_str(),
                                          RENAME_NOREPLACE) == 0) {
          taken.push_back(path + " (now " + joined_path(parent_folder(path), aside) + ")");
          continue;
        }
        direct_log().warning("Cannot take back {}: {}", path, std::strerror(errno));
      }
    } catch (const std::exception& e) {
      direct_log().warning("Cannot take back what a command made in {}: {}", root_.string(),
                           e.what());
    }
  }
  if (!taken.empty()) {
    lines +=
        "\nTaken back after it (a confined command may not make these); kept in " + where + ":";
    for (std::size_t i = 0; i < taken.size() && i < kNamesShown; ++i)
      lines += "\n  - " + text::quote_unprintable_name(taken[i]);
    if (taken.size() > kNamesShown)
      lines += fmt::format("\n  and {} more", taken.size() - kNamesShown);
  }
  if (!cut_.empty() || !cut.empty()) {
    lines += fmt::format(
        "\nvilmep stopped looking for repositories' folders in the project {}: one below where it "
        "stopped was not kept read-only, nor one made there taken back.",
        !cut_.empty() ? cut_ : cut);
  }
  return lines;
}

}  // namespace vilmep
