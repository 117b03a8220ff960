#include "vilmep/write_record/kept_copies.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kGroupFile = "goal";
constexpr int kNameAttempts = 100;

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
  std::vector<std::string> expired;
  for (const KeptFolder& folder : folders) {
    if (!kept.contains(folder.group) && now - folder.made > kKeptFor)
      expired.push_back(folder.name);
  }
  return expired;
}

std::uint64_t kept_bound(const json::Json& user_settings) {
  if (user_settings.is_object()) {
    const auto it = user_settings.find(std::string(kKeptBoundSetting));
    if (it != user_settings.end() && it->is_number() && it->get<double>() > 0)
      return static_cast<std::uint64_t>(it->get<double>() * 1024 * 1024);
  }
  return kDefaultKeptBound;
}

std::vector<std::string> over_bound(const std::vector<KeptFolder>& folders,
                                    std::uint64_t max_bytes) {
  std::map<std::string, std::pair<std::chrono::system_clock::time_point, std::uint64_t>> groups;
  for (const KeptFolder& folder : folders) {
    auto& [made, bytes] = groups[folder.group];
    made = std::max(made, folder.made);
    bytes += folder.bytes;
  }
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> newest_first;
  for (const auto& [group, held] : groups)
    newest_first.emplace_back(held.first, group);
  std::sort(newest_first.rbegin(), newest_first.rend());
  std::set<std::string> dropped;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    const std::string& group = newest_first[i].second;
    total += groups[group].second;
    // The newest goal stays whole, whatever its size.
    if (i > 0 && total > max_bytes) dropped.insert(group);
  }
  std::vector<std::string> names;
  for (const KeptFolder& folder : folders)
    if (dropped.contains(folder.group)) names.push_back(folder.name);
  return names;
}

namespace {

// The bytes of what the open folder `dir_fd` holds, files and links, at any depth.
std::uint64_t folder_bytes(int dir_fd) {
  files::UniqueFd reading(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
  if (dir == nullptr) return 0;
  reading.release();
  std::uint64_t bytes = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat status {};
    if (name == "." || name == ".." ||
        ::fstatat(::dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      const files::UniqueFd below(
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (below) bytes += folder_bytes(below.get());
    } else {
      bytes += static_cast<std::uint64_t>(status.st_size);
    }
  }
  ::closedir(dir);
  return bytes;
}

// The goal the kept folder `name` belongs to: what its group file says, else itself.
std::string group_of(int kept_fd, const std::string& name) {
  try {
    const files::UniqueFd file =
        files::open_beneath(kept_fd, name + "/" + std::string(kGroupFile), O_RDONLY | O_NOFOLLOW);
    char text[128];
    const ssize_t n = ::read(file.get(), text, sizeof text);
    if (n > 0) return std::string(text, static_cast<std::size_t>(n));
  } catch (const std::system_error&) {
    // No group file: a group of its own.
  }
  return name;
}

// The run folders of the open kept folder.
std::vector<KeptFolder> kept_folders(int kept_fd) {
  std::vector<KeptFolder> folders;
  files::UniqueFd reading(::openat(kept_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
  if (dir == nullptr) return folders;
  reading.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat own {};
    if (name == "." || name == ".." ||
        ::fstatat(kept_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(own.st_mode)) {
      continue;
    }
    const auto made =
        std::chrono::system_clock::time_point(std::chrono::seconds(own.st_mtim.tv_sec));
    const files::UniqueFd folder(
        ::openat(kept_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    folders.push_back(
        {name, group_of(kept_fd, name), made, folder ? folder_bytes(folder.get()) : 0});
  }
  ::closedir(dir);
  return folders;
}

}  // namespace

KeptPruning remove_expired_kept_runs(const std::filesystem::path& root, std::uint64_t max_bytes) {
  logging::Logger& log = logging::get_logger("vilmep.session");
  KeptPruning pruning;
  try {
    const files::UniqueFd kept =
        open_own_folder(root, std::string(VILMEP_DIR) + "/kept", /*create=*/false);
    std::vector<KeptFolder> folders = kept_folders(kept.get());
    const std::vector<std::string> expired =
        expired_folders(folders, std::chrono::system_clock::now());
    const std::set<std::string> gone(expired.begin(), expired.end());
    std::erase_if(folders, [&](const KeptFolder& folder) { return gone.contains(folder.name); });
    const std::vector<std::string> over = over_bound(folders, max_bytes);
    const std::set<std::string> too_many(over.begin(), over.end());
    std::set<std::string> goals;
    for (const KeptFolder& folder : folders) {
      if (!too_many.contains(folder.name)) {
        pruning.kept_bytes += folder.bytes;
        continue;
      }
      goals.insert(folder.group);
      pruning.bytes_over_bound += folder.bytes;
    }
    pruning.goals_over_bound = goals.size();
    for (const std::string& name : expired) {
      files::remove_tree_at(kept.get(), name);
      log.info("Removed the kept copies of {}.", name);
    }
    for (const std::string& name : over) {
      files::remove_tree_at(kept.get(), name);
      log.info("Removed the kept copies of {} to stay within the bound.", name);
    }
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) log.warning("Cannot clean the kept copies: {}", e.what());
  } catch (const std::exception& e) {
    log.warning("Cannot clean the kept copies: {}", e.what());
  }
  return pruning;
}

std::string describe_kept_pruning(const KeptPruning& pruning, std::uint64_t max_bytes) {
  if (pruning.goals_over_bound == 0) return "";
  return fmt::format(
      "Removed the kept copies of {} earlier goal{} ({}) to keep .vilmep/kept within {} (the {} "
      "setting).",
      pruning.goals_over_bound, pruning.goals_over_bound == 1 ? "" : "s",
      size_in_words(pruning.bytes_over_bound), size_in_words(max_bytes), kKeptBoundSetting);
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
