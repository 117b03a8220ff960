#include "vilmep/confinement/protected_names.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/env.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// Folders nested deeper than this are not entered.
constexpr int kDeepestSearched = 256;
// The clock is read once in this many entries.
constexpr std::size_t kEntriesPerClockLook = 1024;

using FileKey = std::pair<std::uint64_t, std::uint64_t>;

// What a walk found: each name of one of the files, with the file's key.
struct Walked {
  std::vector<std::pair<std::string, FileKey>> names;
  // Why it stopped early ("after 2000000 entries"); "" when it read the whole project.
  std::string cut;
};

// A walk of the project open at `root_fd` for the names of the files `keys`, which lie on
// `devices`.
class NameWalk {
 public:
  NameWalk(int root_fd, const std::set<FileKey>& keys, const std::set<std::uint64_t>& devices,
           const NameSearchBounds& bounds)
      : root_fd_(root_fd),
        keys_(keys),
        devices_(devices),
        bounds_(bounds),
        deadline_(std::chrono::steady_clock::now() + bounds.max_time) {}

  Walked run() && {
    std::vector<std::pair<std::string, int>> pending{{"", 0}};
    while (!pending.empty() && found_.cut.empty()) {
      auto [folder, depth] = std::move(pending.back());
      pending.pop_back();
      read(folder, depth, pending);
    }
    return std::move(found_);
  }

 private:
  // Looks at the entries of `folder`; the folders in it go to `pending`.
  void read(const std::string& folder, int depth,
            std::vector<std::pair<std::string, int>>& pending) {
    files::UniqueFd opened;
    try {
      opened = folder.empty()
                   ? files::UniqueFd(::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                   : files::open_beneath(root_fd_, folder, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error& e) {
      const int error = e.code().value();
      // Gone, or made a link meanwhile: no longer a folder of the project.
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
      return unreadable(folder);
    }
    struct stat status {};
    DIR* dir = opened && ::fstat(opened.get(), &status) == 0 ? ::fdopendir(opened.get()) : nullptr;
    if (dir == nullptr) return unreadable(folder);
    const int dir_fd = opened.release();
    const bool may_hold = devices_.contains(static_cast<std::uint64_t>(status.st_dev));
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) unreadable(folder);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (prefix.empty() && name == VILMEP_DIR)) continue;
      if (!counted()) break;
      unsigned char type = entry->d_type;
      struct stat st {};
      const bool stated = (type == DT_UNKNOWN || (type == DT_REG && may_hold)) &&
                          ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (type == DT_UNKNOWN) {
        if (!stated) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      std::string path = prefix + std::string(name);
      if (type == DT_DIR) {
        if (depth >= kDeepestSearched) {
          found_.cut = fmt::format("at folders nested deeper than {}", kDeepestSearched);
          break;
        }
        pending.emplace_back(std::move(path), depth + 1);
        continue;
      }
      if (!stated || type != DT_REG || st.st_nlink < 2) continue;
      const FileKey key{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
      if (!keys_.contains(key)) continue;
      found_.names.emplace_back(std::move(path), key);
      if (found_.names.size() > bounds_.max_names) {
        found_.cut = fmt::format("after {} names", bounds_.max_names);
        break;
      }
    }
    ::closedir(dir);
  }

  void unreadable(const std::string& folder) {
    found_.cut = fmt::format("at a folder it could not read, {}",
                             folder.empty() ? std::string("its root") : shown_path(folder));
  }

  // Counts one more entry; false (and why) once the walk must stop.
  bool counted() {
    ++entries_;
    if (entries_ > bounds_.max_entries) {
      found_.cut = fmt::format("after {} entries", bounds_.max_entries);
      return false;
    }
    if (entries_ % kEntriesPerClockLook == 0 && std::chrono::steady_clock::now() > deadline_) {
      found_.cut = fmt::format("after {} seconds", bounds_.max_time.count() / 1000.0);
      return false;
    }
    return true;
  }

  const int root_fd_;
  const std::set<FileKey>& keys_;
  const std::set<std::uint64_t>& devices_;
  const NameSearchBounds& bounds_;
  const std::chrono::steady_clock::time_point deadline_;
  std::size_t entries_ = 0;
  Walked found_;
};

// What a walk of a project found, and what it was made for.
struct Remembered {
  std::vector<ProtectedStatus> linked;
  NameSearchBounds bounds;
  Walked walked;
};

struct Memory {
  std::mutex mutex;
  std::map<std::string, Remembered> by_project;  // by the project's real path
  std::atomic<std::size_t> walks{0};
};

Memory& memory() {
  static Memory remembered;
  return remembered;
}

// Whether each name found is still the file it was.
bool names_hold(int root_fd, const Walked& walked) {
  return std::all_of(walked.names.begin(), walked.names.end(), [&](const auto& found) {
    const std::optional<EntryIdentity> now = entry_identity(root_fd, found.first);
    return now && FileKey(now->device, now->inode) == found.second;
  });
}

// The problem's text: which files may have names not found, and where the walk stopped.
std::string problem_of(const std::vector<ProtectedFile>& files, const Walked& walked) {
  std::vector<std::string> shown;
  for (const ProtectedFile& file : files) {
    if (file.status && file.status->links > 1) shown.push_back(shown_path(file.path.string()));
  }
  std::string named;
  for (std::size_t i = 0; i < shown.size(); ++i)
    named += (i == 0 ? "" : i + 1 == shown.size() ? " and " : ", ") + shown[i];
  const bool one = shown.size() == 1;
  return fmt::format(
      "{} {} more than one name, and vilmep stopped looking for {} others in this project {}: a "
      "confined command could read {} under a name not found (give {} one name)",
      named, one ? "has" : "have", one ? "its" : "their", walked.cut, one ? "it" : "them",
      one ? "it" : "each");
}

}  // namespace

ProtectedNames protected_names(const fs::path& root, const std::vector<ProtectedFile>& files,
                               const NameSearchBounds& bounds) {
  std::vector<ProtectedStatus> linked;
  std::set<FileKey> keys;
  std::set<std::uint64_t> devices;
  for (const ProtectedFile& file : files) {
    if (!file.status || file.status->links < 2) continue;
    if (keys.emplace(file.status->device, file.status->inode).second) {
      linked.push_back(*file.status);
      devices.insert(file.status->device);
    }
  }
  if (linked.empty()) return {};
  std::sort(linked.begin(), linked.end(), [](const ProtectedStatus& a, const ProtectedStatus& b) {
    return std::pair(a.device, a.inode) < std::pair(b.device, b.inode);
  });
  fs::path real_root;
  try {
    real_root = files::real_path(fs::absolute(root));
  } catch (const std::exception& e) {
    return {.problem = fmt::format("the project's folder cannot be looked through: {}", e.what())};
  }
  const files::UniqueFd root_fd(::open(real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd)
    return {.problem = fmt::format("the project's folder cannot be opened: {}",
                                   std::generic_category().message(errno))};
  Memory& known = memory();
  const std::lock_guard lock(known.mutex);
  Remembered& remembered = known.by_project[real_root.string()];
  if (remembered.linked != linked || !(remembered.bounds == bounds) ||
      !names_hold(root_fd.get(), remembered.walked)) {
    ++known.walks;
    remembered = {linked, bounds, NameWalk(root_fd.get(), keys, devices, bounds).run()};
  }
  // The files' own paths in the project are theirs, not other names.
  std::set<std::string> own;
  for (const ProtectedFile& file : files) {
    if (!file.status || file.status->links < 2) continue;
    try {
      const fs::path real = files::real_path(file.path);
      if (real != real_root && files::is_within(real, real_root))
        own.insert(real.lexically_relative(real_root).generic_string());
    } catch (const std::exception&) {
      // Not reachable: no path of the project.
    }
  }
  ProtectedNames found;
  for (const auto& [name, key] : remembered.walked.names)
    if (!own.contains(name)) found.names.push_back(name);
  std::sort(found.names.begin(), found.names.end());
  if (!remembered.walked.cut.empty()) found.problem = problem_of(files, remembered.walked);
  return found;
}

std::size_t protected_name_searches() {
  return memory().walks.load();
}

}  // namespace vilmep
