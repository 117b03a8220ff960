#include "vilmep/session/kept_copies.hpp"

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

void remove_expired_kept_runs(const std::filesystem::path& root) {
  logging::Logger& log = logging::get_logger("vilmep.session");
  try {
    struct stat own {};
    const std::string relative = std::string(VILMEP_DIR) + "/kept";
    const files::UniqueFd kept = open_own_folder(root, relative, /*create=*/false);
    std::vector<KeptFolder> folders;
    {
      files::UniqueFd reading(::openat(kept.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
      if (dir == nullptr) return;
      reading.release();
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." ||
            ::fstatat(kept.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(own.st_mode)) {
          continue;
        }
        const auto made =
            std::chrono::system_clock::time_point(std::chrono::seconds(own.st_mtim.tv_sec));
        folders.push_back({name, name, made});
      }
      ::closedir(dir);
    }
    for (const std::string& name : expired_folders(folders, std::chrono::system_clock::now())) {
      files::remove_tree_at(kept.get(), name);
      log.info("Removed the kept copies of {}.", name);
    }
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) log.warning("Cannot clean the kept copies: {}", e.what());
  } catch (const std::exception& e) {
    log.warning("Cannot clean the kept copies: {}", e.what());
  }
}

}  // namespace vilmep
