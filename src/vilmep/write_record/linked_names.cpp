#include "vilmep/write_record/linked_names.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"

namespace vilmep {
namespace {

// Folders nested deeper than this are not entered.
constexpr int kDeepestSearched = 256;
// The clock is read once in this many entries.
constexpr std::size_t kEntriesPerClockLook = 1024;

// A walk of the folder open at `root_fd` for the names of files of several names.
class NameWalk {
 public:
  NameWalk(int root_fd, const LinkedNameSearch& search, std::uint64_t root_device)
      : root_fd_(root_fd),
        search_(search),
        devices_(search.devices.empty() ? std::set<std::uint64_t>{root_device} : search.devices),
        deadline_(std::chrono::steady_clock::now() + search.max_time) {}

  void run(std::vector<std::pair<std::string, FileKey>>& names, std::string& cut,
           bool& out_of_time) && {
    std::vector<std::pair<std::string, int>> pending{{"", 0}};
    while (!pending.empty() && cut_.empty()) {
      auto [folder, depth] = std::move(pending.back());
      pending.pop_back();
      read(folder, depth, pending);
    }
    names = std::move(names_);
    cut = std::move(cut_);
    out_of_time = out_of_time_;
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
      // Gone, or made a link meanwhile: no longer a folder below the root.
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
      return unreadable(folder);
    }
    struct stat status {};
    DIR* dir = opened && ::fstat(opened.get(), &status) == 0 ? ::fdopendir(opened.get()) : nullptr;
    if (dir == nullptr) return unreadable(folder);
    const int dir_fd = opened.release();
    const bool may_hold = devices_.contains(static_cast<std::uint64_t>(status.st_dev));
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    const bool project_root = folder.empty() && search_.prefix.empty();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) unreadable(folder);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (project_root && name == VILMEP_DIR)) continue;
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
          cut_ = fmt::format("at folders nested deeper than {}", kDeepestSearched);
          break;
        }
        pending.emplace_back(std::move(path), depth + 1);
        continue;
      }
      if (!stated || type != DT_REG || st.st_nlink < 2) continue;
      const FileKey key{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
      if (!search_.only.empty() && !search_.only.contains(key)) continue;
      names_.emplace_back(search_.prefix.empty() ? std::move(path) : search_.prefix + "/" + path,
                          key);
      if (names_.size() > search_.max_names) {
        cut_ = fmt::format("after {} names", search_.max_names);
        break;
      }
    }
    ::closedir(dir);
  }

  void unreadable(const std::string& folder) {
    const std::string shown = search_.prefix.empty() || folder.empty()
                                  ? search_.prefix + folder
                                  : search_.prefix + "/" + folder;
    cut_ =
        fmt::format("at a folder it could not read, {}",
                    shown.empty() ? std::string("its root") : text::quote_unprintable_name(shown));
  }

  // Counts one more entry; false (and why) once the walk must stop.
  bool counted() {
    ++entries_;
    if (entries_ > search_.max_entries) {
      cut_ = fmt::format("after {} entries", search_.max_entries);
      return false;
    }
    if (entries_ % kEntriesPerClockLook == 0 && std::chrono::steady_clock::now() > deadline_) {
      cut_ = fmt::format("after {} seconds", search_.max_time.count() / 1000.0);
      out_of_time_ = true;
      return false;
    }
    return true;
  }

  const int root_fd_;
  const LinkedNameSearch& search_;
  const std::set<std::uint64_t> devices_;
  const std::chrono::steady_clock::time_point deadline_;
  std::size_t entries_ = 0;
  std::vector<std::pair<std::string, FileKey>> names_;
  std::string cut_;
  bool out_of_time_ = false;
};

}  // namespace

LinkedNames LinkedNames::find(int root_fd, const LinkedNameSearch& search) {
  LinkedNames found;
  struct stat root {};
  if (::fstat(root_fd, &root) != 0) {
    found.cut_ = "at its root, which could not be read";
    return found;
  }
  NameWalk(root_fd, search, static_cast<std::uint64_t>(root.st_dev))
      .run(found.names_, found.cut_, found.out_of_time_);
  // Indexed once by file, then path, for the look-ups of each file's names.
  found.by_file_.resize(found.names_.size());
  for (std::size_t i = 0; i < found.by_file_.size(); ++i)
    found.by_file_[i] = i;
  std::sort(found.by_file_.begin(), found.by_file_.end(), [&](std::size_t a, std::size_t b) {
    const auto& [path_a, key_a] = found.names_[a];
    const auto& [path_b, key_b] = found.names_[b];
    return std::tie(key_a, path_a) < std::tie(key_b, path_b);
  });
  return found;
}

std::vector<std::string> LinkedNames::names(std::uint64_t device, std::uint64_t inode) const {
  const FileKey wanted(device, inode);
  const auto first =
      std::lower_bound(by_file_.begin(), by_file_.end(), wanted,
                       [&](std::size_t at, const FileKey& key) { return names_[at].second < key; });
  const auto last =
      std::upper_bound(first, by_file_.end(), wanted,
                       [&](const FileKey& key, std::size_t at) { return key < names_[at].second; });
  std::vector<std::string> paths;
  for (auto at = first; at != last; ++at)
    paths.push_back(names_[*at].first);
  return paths;
}

}  // namespace vilmep
