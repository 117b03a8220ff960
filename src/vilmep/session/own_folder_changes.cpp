#include "vilmep/session/own_folder_changes.hpp"

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace vilmep {
namespace {

std::int64_t change_time_ns(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
}

// An unbroken run of this process's changes to one folder: its change time before the first and
// after the last, and the names they changed.
struct OwnRun {
  std::int64_t from_ns = 0;
  std::int64_t to_ns = 0;
  std::set<std::string, std::less<>> names;
};

struct OwnRuns {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, OwnRun> folders;
  std::size_t names = 0;
};

OwnRuns& own_runs() {
  static OwnRuns runs;
  return runs;
}

}  // namespace

OwnFolderChange::OwnFolderChange(int folder_fd, std::string name)
    : folder_fd_(folder_fd), name_(std::move(name)) {
  known_ = ::fstat(folder_fd_, &before_) == 0;
}

// The looks before and after are not one step with the change: whatever else changes the folder
// between them (a few system calls apart, or as long as the caller's own work in the scope takes)
// is taken for this process's own. What that can hide is bounded to that window and that folder,
// and to one kind of change: a name someone else removed or renamed away there in it. A name made
// or replaced in the window carries a change time of its own, by which it is judged changed. A
// hidden removal lets a command that wrote that very name land its version where the other
// removed it (a file made again, nothing of anyone's lost). The same holds for a change of this
// process's own that overlaps another in the same folder: the later one begins a new run.
OwnFolderChange::~OwnFolderChange() {
  struct stat after {};
  if (!known_ || ::fstat(folder_fd_, &after) != 0) return;
  const std::pair<std::uint64_t, std::uint64_t> folder{after.st_dev, after.st_ino};
  const std::int64_t from = change_time_ns(before_);
  OwnRuns& runs = own_runs();
  const std::lock_guard lock(runs.mutex);
  try {
    if (runs.names >= kMostOwnNames) {
      runs.folders.clear();
      runs.names = 0;
    }
    OwnRun& run = runs.folders[folder];
    // Someone else changed the folder since this process last did: a new run begins.
    if (run.to_ns != from) {
      runs.names -= run.names.size();
      run = OwnRun{.from_ns = from};
    }
    run.to_ns = change_time_ns(after);
    if (run.names.insert(name_).second) ++runs.names;
  } catch (const std::exception&) {
    // Not noted: the change counts as someone else's.
    if (const auto run = runs.folders.find(folder); run != runs.folders.end()) {
      runs.names -= run->second.names.size();
      runs.folders.erase(run);
    }
  }
}

bool only_own_changes(std::uint64_t device, std::uint64_t inode, std::int64_t ctime_ns,
                      std::int64_t since_ns, std::string_view name) {
  OwnRuns& runs = own_runs();
  const std::lock_guard lock(runs.mutex);
  const auto run = runs.folders.find({device, inode});
  return run != runs.folders.end() && run->second.to_ns == ctime_ns &&
         run->second.from_ns < since_ns && !run->second.names.contains(name);
}

}  // namespace vilmep
