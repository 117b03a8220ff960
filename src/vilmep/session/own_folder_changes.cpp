#include "vilmep/session/own_folder_changes.hpp"

#include <cerrno>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <sys/stat.h>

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

// Notes the change of `name` that took the folder from the status `before` to `after`; the lock
// is held.
void note(OwnRuns& runs, const struct stat& before, const struct stat& after,
          std::string_view name) {
  const std::pair<std::uint64_t, std::uint64_t> folder{after.st_dev, after.st_ino};
  const std::int64_t from = change_time_ns(before);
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
    if (!run.names.contains(name)) {
      run.names.emplace(name);
      ++runs.names;
    }
  } catch (const std::exception&) {
    // Not noted: the change counts as someone else's.
    if (const auto run = runs.folders.find(folder); run != runs.folders.end()) {
      runs.names -= run->second.names.size();
      runs.folders.erase(run);
    }
  }
}

}  // namespace

// The looks before and after are one step with the change as far as this process goes: the lock
// is held from the one to the other, so that none of its own changes falls between them, and
// nothing else it does (a file's copy, a journal note) widens the window. Another process's change
// of the same folder in that window, the one call long, is still taken for this process's own; so
// is one in the same tick right after, on a file system whose change times are coarse. What that
// can hide is one kind of change: a name that process removed or renamed away there then. A name
// made or replaced carries a change time of its own, by which it is judged changed. A hidden
// removal lets a command that wrote that very name land its version where the other removed it
// (a file made again, nothing of anyone's lost). A call that failed changed nothing, so nothing is
// noted: where the folder's time moved all the same, someone else changed it, and the run ends
// there (the next change's look before finds another time than the run's last).
int own_folder_internal::change_own_folder(int folder_fd, std::string_view name,
                                           int (*call)(void*), void* change) {
  OwnRuns& runs = own_runs();
  const std::lock_guard lock(runs.mutex);
  struct stat before {};
  const bool known = ::fstat(folder_fd, &before) == 0;
  const int result = call(change);
  const int error = errno;
  struct stat after {};
  if (result == 0 && known && ::fstat(folder_fd, &after) == 0) note(runs, before, after, name);
  errno = error;
  return result;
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
