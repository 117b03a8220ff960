#include "vilmep/write_record/project_walk.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/env.hpp"
#include "vilmep/write_record/repository_name.hpp"

namespace vilmep {
namespace {

// Folders nested deeper than this are not entered.
constexpr int kDeepestFolder = 256;

// A folder still to read: its path below the root ("" for the root itself).
struct Pending {
  std::string path;
  int depth = 0;
};

// Reads the folders from one queue: in the calling thread and, while more than one folder waits,
// in up to kWalkers - 1 more.
class Walk {
 public:
  Walk(int root_fd, WalkSink& sink, const WalkOptions& options)
      : root_fd_(root_fd), sink_(sink), options_(options) {}

  WalkEnd run() {
    queue_.push_back(Pending{});
    work(0);
    // Every folder has been read: no thread holds one, so none is started any more.
    for (std::jthread& thread : threads_)
      thread.join();
    return {.past_max_entries = past_max_entries_.load(),
            .unreadable = unreadable_.load(),
            .too_deep = too_deep_.load(),
            .stopped = stopped_.load()};
  }

 private:
  // Takes folders from the queue until none is left and no thread is reading one.
  void work(std::size_t walker) {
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
      if (options_.stop.stop_requested()) {
        stopped_ = true;
      } else {
        try {
          read(next, walker, found);
        } catch (const std::exception&) {
          unreadable_ = true;
        }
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
    const std::size_t walker = threads_.size() + 1;
    if (walker >= kWalkers) return;
    try {
      threads_.emplace_back([this, walker] { work(walker); });
    } catch (const std::system_error&) {
      // No thread to be had: those there read it all.
    }
  }

  // Names what the folder `pending` holds; the folders in it go into `found`.
  void read(const Pending& pending, std::size_t walker, std::vector<Pending>& found) {
    files::UniqueFd reading;
    if (pending.path.empty()) {
      reading.reset(::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      try {
        reading = files::open_beneath(root_fd_, pending.path, O_RDONLY | O_DIRECTORY);
      } catch (const std::system_error&) {
      }
    }
    const std::unique_ptr<DIR, decltype(&::closedir)> dir(
        reading ? ::fdopendir(reading.get()) : nullptr, &::closedir);
    if (!dir) {
      unreadable_ = true;
      return;
    }
    const int dir_fd = reading.release();
    const std::string prefix = pending.path.empty() ? std::string() : pending.path + "/";
    bool whole = true;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) {
          whole = false;
          unreadable_ = true;
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (prefix.empty() && options_.project_root && name == VILMEP_DIR) continue;
      if (counted_.fetch_add(1, std::memory_order_relaxed) >= options_.max_entries) {
        whole = false;
        past_max_entries_ = true;
        break;
      }
      struct stat status {};
      if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // One removed since it was listed is no entry; any other failure leaves it unnamed.
        if (errno != ENOENT) {
          whole = false;
          unreadable_ = true;
        }
        continue;
      }
      std::string path = prefix + std::string(name);
      sink_.entry(walker, path, status);
      if (!S_ISDIR(status.st_mode) || is_repository_name(name)) continue;
      if (pending.depth >= kDeepestFolder) {
        too_deep_ = true;
        continue;
      }
      found.push_back({std::move(path), pending.depth + 1});
    }
    sink_.folder_read(walker, pending.path, whole);
  }

  const int root_fd_;
  WalkSink& sink_;
  const WalkOptions& options_;
  std::atomic<std::size_t> counted_{0};
  std::atomic<bool> past_max_entries_{false};
  std::atomic<bool> unreadable_{false};
  std::atomic<bool> too_deep_{false};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  int reading_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace

WalkEnd walk_project(int root_fd, WalkSink& sink, const WalkOptions& options) {
  return Walk(root_fd, sink, options).run();
}

}  // namespace vilmep
