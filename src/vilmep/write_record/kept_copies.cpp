#include "vilmep/write_record/kept_copies.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/mebibytes.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kGroupFile = "goal";
constexpr int kNameAttempts = 100;
// How many removed copies the message names; the rest are counted.
constexpr std::size_t kPrunedListed = 20;

}  // namespace

std::string kept_folder_shown(std::string_view name) {
  return std::string(VILMEP_DIR) + "/kept/" + std::string(name);
}

files::UniqueFd make_kept_folder(const std::filesystem::path& root, const std::string& run,
                                 std::string_view group, std::string* made) {
  const files::UniqueFd kept =
      open_own_folder(root, std::string(VILMEP_DIR) + "/kept", /*create=*/true);
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    std::string name = attempt == 1 ? run : run + "-" + std::to_string(attempt);
    if (::mkdirat(kept.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), kept_folder_shown(name));
    }
    files::UniqueFd folder = files::open_beneath(kept.get(), name, O_RDONLY | O_DIRECTORY);
    if (!group.empty()) {
      files::write_atomic_at(folder.get(), std::string(kGroupFile), group, {.new_file_mode = 0600});
    }
    *made = std::move(name);
    return folder;
  }
  throw std::system_error(EEXIST, std::generic_category(), kept_folder_shown(run));
}

std::string size_in_words(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes < kKiB) return fmt::format("{} bytes", bytes);
  const auto in = [&](std::uint64_t unit) { return static_cast<double>(bytes) / unit; };
  if (bytes < kKiB * kKiB) return fmt::format("{:.1f} KiB", in(kKiB));
  if (bytes < kKiB * kKiB * kKiB) return fmt::format("{:.1f} MiB", in(kKiB * kKiB));
  return fmt::format("{:.1f} GiB", in(kKiB * kKiB * kKiB));
}

std::vector<std::string> expired_folders(const std::vector<KeptFolder>& folders,
                                         std::chrono::system_clock::time_point now) {
  std::map<std::string, std::chrono::system_clock::time_point> newest;
  for (const KeptFolder& folder : folders) {
    if (!folder.of_goal) continue;
    auto [it, added] = newest.try_emplace(folder.group, folder.made);
    if (!added) it->second = std::max(it->second, folder.made);
  }
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> groups;
  for (const auto& [group, made] : newest)
    groups.emplace_back(made, group);
  std::sort(groups.rbegin(), groups.rend());
  std::set<std::string> kept;
  for (std::size_t i = 0; i < groups.size() && i < kKeptGoals; ++i)
    kept.insert(groups[i].second);
  // A folder of no goal stays while it is as young as the oldest goal kept.
  const std::chrono::system_clock::time_point oldest_kept =
      groups.size() < kKeptGoals ? std::chrono::system_clock::time_point::min()
                                 : groups[kKeptGoals - 1].first;
  std::vector<std::string> expired;
  for (const KeptFolder& folder : folders) {
    const bool counted = folder.of_goal ? kept.contains(folder.group) : folder.made >= oldest_kept;
    if (!counted && now - folder.made > kKeptFor) expired.push_back(folder.name);
  }
  return expired;
}

std::uint64_t kept_bound(const json::Json& user_settings) {
  if (!user_settings.is_object()) return kDefaultKeptBound;
  const auto it = user_settings.find(std::string(kKeptBoundSetting));
  if (it == user_settings.end()) return kDefaultKeptBound;
  const std::optional<std::uint64_t> mb = mebibytes_value(*it, kKeptSizeRange);
  return mb ? *mb << 20 : kDefaultKeptBound;
}

namespace {

// The goal the kept folder `name` belongs to, as its group file names it; none without one.
std::optional<std::string> goal_of(int kept_fd, const std::string& name) {
  try {
    const files::UniqueFd file =
        files::open_beneath(kept_fd, name + "/" + std::string(kGroupFile), O_RDONLY | O_NOFOLLOW);
    char text[128];
    const ssize_t n = ::read(file.get(), text, sizeof text);
    if (n > 0) return std::string(text, static_cast<std::size_t>(n));
  } catch (const std::system_error&) {
    // No group file: a run of no goal.
  }
  return std::nullopt;
}

// Calls `each` with the name of every entry of the open folder `dir_fd` but "." and "..".
template <typename Each>
void each_name(int dir_fd, Each each) {
  files::UniqueFd reading(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
  if (dir == nullptr) return;
  reading.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") each(name);
  }
  ::closedir(dir);
}

// The run folders of the open kept folder.
std::vector<KeptFolder> kept_folders(int kept_fd) {
  std::vector<KeptFolder> folders;
  each_name(kept_fd, [&](const std::string& name) {
    struct stat own {};
    if (::fstatat(kept_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(own.st_mode))
      return;
    const auto made =
        std::chrono::system_clock::time_point(std::chrono::seconds(own.st_mtim.tv_sec));
    const std::optional<std::string> goal = goal_of(kept_fd, name);
    folders.push_back({name, goal.value_or(name), made, goal.has_value()});
  });
  return folders;
}

// What the open folder `dir_fd` holds at any depth, each entry its blocks on disk and
// kKeptEntryBytes.
std::uint64_t folder_bytes(int dir_fd) {
  std::uint64_t bytes = 0;
  each_name(dir_fd, [&](const std::string& name) {
    struct stat status {};
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    bytes += static_cast<std::uint64_t>(status.st_blocks) * 512 + kKeptEntryBytes;
    if (!S_ISDIR(status.st_mode)) return;
    const files::UniqueFd below(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below) bytes += folder_bytes(below.get());
  });
  return bytes;
}

// One copy the bound may remove: its run, its path below the run's `replaced` folder, what it
// counts.
struct RestorableCopy {
  std::chrono::system_clock::time_point made;
  std::string run;
  std::string path;
  std::uint64_t bytes = 0;
};

// The paths the run folder `run`'s list names.
std::vector<std::string> listed_restorable(int kept_fd, const std::string& run) {
  std::vector<std::string> paths;
  try {
    const files::UniqueFd list = files::open_beneath(
        kept_fd, run + "/" + std::string(kRestorableList), O_RDONLY | O_NOFOLLOW);
    std::string text;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = ::read(list.get(), chunk, sizeof chunk)) > 0)
      text.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\0', at), text.size());
      if (end > at) paths.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  } catch (const std::system_error&) {
    // No list: nothing of the run is one git can give back.
  }
  return paths;
}

// The copies the bound may remove, oldest run first.
std::vector<RestorableCopy> restorable_copies(int kept_fd) {
  std::vector<RestorableCopy> copies;
  for (const KeptFolder& folder : kept_folders(kept_fd)) {
    for (std::string& path : listed_restorable(kept_fd, folder.name)) {
      const std::optional<EntryPlace> place =
          entry_place(kept_fd, folder.name + "/replaced/" + path);
      struct stat status {};
      if (!place ||
          ::fstatat(place->folder, place->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          S_ISDIR(status.st_mode)) {
        continue;
      }
      copies.push_back({folder.made, folder.name, std::move(path),
                        static_cast<std::uint64_t>(status.st_blocks) * 512 + kKeptEntryBytes});
    }
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const RestorableCopy& a, const RestorableCopy& b) {
                     return std::tie(a.made, a.run) < std::tie(b.made, b.run);
                   });
  return copies;
}

// Removes the copy `path` of the run `run`, and the folders above it it leaves empty.
void remove_copy(int kept_fd, const std::string& run, const std::string& path) {
  std::string at = run + "/replaced/" + path;
  const std::string top = run + "/replaced";
  for (int flags = 0; at.size() > top.size(); flags = AT_REMOVEDIR) {
    const std::optional<EntryPlace> place = entry_place(kept_fd, at);
    if (!place || ::unlinkat(place->folder, place->name.c_str(), flags) != 0) return;
    at = std::string(parent_folder(at));
  }
}

}  // namespace

KeptPruning keep_within_bound(const std::filesystem::path& root, std::uint64_t max_bytes) {
  KeptPruning pruning;
  try {
    const files::UniqueFd kept =
        open_own_folder(root, std::string(VILMEP_DIR) + "/kept", /*create=*/false);
    const std::vector<RestorableCopy> copies = restorable_copies(kept.get());
    std::uint64_t total = 0;
    for (const RestorableCopy& copy : copies)
      total += copy.bytes;
    for (const RestorableCopy& copy : copies) {
      if (total <= max_bytes) break;
      remove_copy(kept.get(), copy.run, copy.path);
      total -= copy.bytes;
      pruning.bytes += copy.bytes;
      pruning.removed.push_back(kept_folder_shown(copy.run) + "/replaced/" + copy.path);
    }
    if (!pruning.removed.empty()) {
      logging::get_logger("vilmep.session")
          .info("Removed {} kept copies git can give back to stay within the bound.",
                pruning.removed.size());
    }
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT)
      logging::get_logger("vilmep.session").warning("Cannot bound the kept copies: {}", e.what());
  } catch (const std::exception& e) {
    logging::get_logger("vilmep.session").warning("Cannot bound the kept copies: {}", e.what());
  }
  return pruning;
}

KeptPruning remove_expired_kept_runs(const std::filesystem::path& root, std::uint64_t max_bytes) {
  logging::Logger& log = logging::get_logger("vilmep.session");
  try {
    const files::UniqueFd kept =
        open_own_folder(root, std::string(VILMEP_DIR) + "/kept", /*create=*/false);
    for (const std::string& name :
         expired_folders(kept_folders(kept.get()), std::chrono::system_clock::now())) {
      files::remove_tree_at(kept.get(), name);
      log.info("Removed the kept copies of {}.", name);
    }
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) log.warning("Cannot clean the kept copies: {}", e.what());
  } catch (const std::exception& e) {
    log.warning("Cannot clean the kept copies: {}", e.what());
  }
  return keep_within_bound(root, max_bytes);
}

std::string describe_kept_pruning(const KeptPruning& pruning, std::uint64_t max_bytes) {
  if (pruning.removed.empty()) return "";
  std::string lines = fmt::format(
      "Removed {} kept cop{} of files git can give back or ignores ({}), oldest first, to keep "
      ".vilmep/kept within {} (the {} setting; your only copies are never removed for it):",
      pruning.removed.size(), pruning.removed.size() == 1 ? "y" : "ies",
      size_in_words(pruning.bytes), size_in_words(max_bytes), kKeptBoundSetting);
  const std::size_t shown = std::min(pruning.removed.size(), kPrunedListed);
  for (std::size_t i = 0; i < shown; ++i)
    lines += "\n  - " + text::quote_unprintable_name(pruning.removed[i]);
  if (shown < pruning.removed.size())
    lines += fmt::format("\n  and {} more", pruning.removed.size() - shown);
  return lines;
}

std::uint64_t restorable_kept_bytes(const std::filesystem::path& root) {
  try {
    const files::UniqueFd kept =
        open_own_folder(root, std::string(VILMEP_DIR) + "/kept", /*create=*/false);
    std::uint64_t bytes = 0;
    for (const RestorableCopy& copy : restorable_copies(kept.get()))
      bytes += copy.bytes;
    return bytes;
  } catch (const std::exception&) {
    return 0;
  }
}

std::uint64_t kept_bytes(const std::filesystem::path& root) {
  try {
    const files::UniqueFd kept =
        open_own_folder(root, std::string(VILMEP_DIR) + "/kept", /*create=*/false);
    return folder_bytes(kept.get());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace vilmep
