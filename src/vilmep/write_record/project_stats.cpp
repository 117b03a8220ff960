#include "vilmep/write_record/project_stats.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/env.hpp"

namespace vilmep {
namespace {

// Folders nested deeper than this are not entered.
constexpr int kDeepestFolder = 256;
// Most threads that read folders at once, the caller's included.
constexpr std::size_t kWalkers = 4;

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What one thread recorded.
struct Recorded {
  std::map<std::string, EntryIdentity> entries;
  std::set<std::string> read_whole;
  bool complete = true;
};

// A folder still to read: its path below the root ("" for the root itself).
struct Pending {
  std::string path;
  int depth = 0;
};

// Reads the project's folders from one queue: in the calling thread and, while more than one
// folder waits, in up to kWalkers - 1 more.
class Walk {
 public:
  Walk(int root_fd, std::size_t max_entries) : root_fd_(root_fd), max_entries_(max_entries) {}

  Recorded run() {
    queue_.push_back(Pending{});
    recorded_.emplace_back();
    work(recorded_.front());
    // Every folder has been read: no thread holds one, so none is started any more.
    for (std::jthread& thread : threads_)
      thread.join();
    Recorded all = std::move(recorded_.front());
    for (std::size_t i = 1; i < recorded_.size(); ++i) {
      all.entries.merge(recorded_[i].entries);
      all.read_whole.merge(recorded_[i].read_whole);
      all.complete = all.complete && recorded_[i].complete;
    }
    return all;
  }

 private:
  // Takes folders from the queue until none is left and no thread is reading one.
  void work(Recorded& into) {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || reading_ == 0; });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        ++reading_;
      }
      std::vector<Pending> found;
      try {
        read(next, into, found);
      } catch (const std::exception&) {
        into.complete = false;
      }
      {
        const std::lock_guard lock(mutex_);
        for (Pending& folder : found)
          queue_.push_back(std::move(folder));
        --reading_;
        if (queue_.size() > 1) add_helper();
      }
      changed_.notify_all();
    }
  }

  // Starts one more thread on the queue, unless there are enough; mutex_ is held.
  void add_helper() {
    if (threads_.size() + 1 >= kWalkers) return;
    Recorded& into = recorded_.emplace_back();
    try {
      threads_.emplace_back([this, &into] { work(into); });
    } catch (const std::system_error&) {
      recorded_.pop_back();  // no thread to be had: those there read it all
    }
  }

  // Records what the folder `pending` holds; the folders in it go into `found`.
  void read(const Pending& pending, Recorded& into, std::vector<Pending>& found) {
    files::UniqueFd reading;
    if (pending.path.empty()) {
      reading.reset(::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      try {
        reading = files::open_beneath(root_fd_, pending.path, O_RDONLY | O_DIRECTORY);
      } catch (const std::system_error&) {
      }
    }
    DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
    if (dir == nullptr) {
      into.complete = false;
      return;
    }
    const int dir_fd = reading.release();
    const std::string prefix = pending.path.empty() ? std::string() : pending.path + "/";
    bool whole = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (prefix.empty() && name == VILMEP_DIR) continue;
      if (counted_.fetch_add(1, std::memory_order_relaxed) >= max_entries_) {
        whole = false;
        break;
      }
      struct stat status {};
      if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) whole = false;
        errno = 0;
        continue;
      }
      std::string path = prefix + std::string(name);
      into.entries.insert_or_assign(path, EntryIdentity::of(status));
      if (!S_ISDIR(status.st_mode) || name == ".git") continue;
      if (pending.depth >= kDeepestFolder) {
        into.complete = false;
        continue;
      }
      found.push_back({std::move(path), pending.depth + 1});
    }
    if (errno != 0) whole = false;
    ::closedir(dir);
    if (whole) into.read_whole.insert(pending.path);
    into.complete = into.complete && whole;
  }

  const int root_fd_;
  const std::size_t max_entries_;
  std::atomic<std::size_t> counted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  int reading_ = 0;
  // The caller's record first, then one for each thread started; a deque keeps each in place.
  std::deque<Recorded> recorded_;
  std::vector<std::jthread> threads_;
};

}  // namespace

EntryIdentity EntryIdentity::of(const struct stat& status) {
  return {.mode = status.st_mode,
          .device = static_cast<std::uint64_t>(status.st_dev),
          .inode = static_cast<std::uint64_t>(status.st_ino),
          .size = static_cast<std::int64_t>(status.st_size),
          .mtime_ns = nanoseconds(status.st_mtim),
          .ctime_ns = nanoseconds(status.st_ctim)};
}

ProjectStats ProjectStats::take(int root_fd, std::size_t max_entries) {
  Recorded parts = Walk(root_fd, max_entries).run();
  ProjectStats stats;
  stats.entries_ = std::move(parts.entries);
  stats.read_whole_ = std::move(parts.read_whole);
  stats.complete_ = parts.complete;
  return stats;
}

std::optional<EntryIdentity> ProjectStats::at(std::string_view relative) const {
  const auto found = entries_.find(std::string(relative));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

bool ProjectStats::known(std::string_view relative) const {
  if (entries_.contains(std::string(relative))) return true;
  const std::string_view parent = parent_folder(relative);
  if (read_whole_.contains(std::string(parent))) return true;
  if (parent.empty()) return false;
  // Below an entry that was not a folder, or that did not exist, nothing was there either.
  if (const auto folder = entries_.find(std::string(parent)); folder != entries_.end())
    return !S_ISDIR(folder->second.mode);
  return known(parent);
}

bool ProjectStats::unchanged(int root_fd, std::string_view relative) const {
  if (!known(relative)) return false;
  return at(relative) == entry_identity(root_fd, relative);
}

std::string_view parent_folder(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::optional<EntryIdentity> entry_identity(int root_fd, std::string_view relative) {
  const std::string_view parent = parent_folder(relative);
  const std::string name(parent.empty() ? relative : relative.substr(parent.size() + 1));
  files::UniqueFd folder;
  try {
    folder = files::open_beneath(root_fd, parent, O_PATH | O_DIRECTORY);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return EntryIdentity::of(status);
}

}  // namespace vilmep
