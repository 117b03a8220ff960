#include "vilmep/write_record/project_stats.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/session/own_folder_changes.hpp"
#include "vilmep/write_record/project_walk.hpp"

namespace vilmep {
namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What the walk found, each walker's apart.
class Recorder : public WalkSink {
 public:
  void entry(std::size_t walker, const std::string& path, const struct stat& status) override {
    parts_[walker].entries.insert_or_assign(path, EntryIdentity::of(status));
  }
  void folder_read(std::size_t walker, const std::string& path, bool whole) override {
    if (whole) parts_[walker].read_whole.insert(path);
  }

  // All that was found.
  std::map<std::string, EntryIdentity> entries() {
    for (std::size_t i = 1; i < kWalkers; ++i)
      parts_[0].entries.merge(parts_[i].entries);
    return std::move(parts_[0].entries);
  }
  std::set<std::string> read_whole() {
    for (std::size_t i = 1; i < kWalkers; ++i)
      parts_[0].read_whole.merge(parts_[i].read_whole);
    return std::move(parts_[0].read_whole);
  }

 private:
  struct Part {
    std::map<std::string, EntryIdentity> entries;
    std::set<std::string> read_whole;
  };
  std::array<Part, kWalkers> parts_;
};

// The file clock may move in ticks: a moment waits for the next one at most this long. A file
// system that keeps whole seconds (a time with no fraction) has ticks of a second or two (FAT):
// the moment waits for its next one too, so that no write before it shares the moment's time.
constexpr auto kLongestFileClockTick = std::chrono::milliseconds(20);
constexpr auto kLongestWholeSecondTick = std::chrono::milliseconds(2100);

// Whether the folder `folder` (its status now) holds at `name` what it held at `moment`, as far
// as its names go: nothing was made, removed or renamed in it since, or only this process's own
// applies did so, to other names.
bool same_name_then(const EntryIdentity& folder, std::string_view name, std::int64_t moment) {
  return folder.ctime_ns < moment ||
         only_own_changes(folder.device, folder.inode, folder.ctime_ns, moment, name);
}

// An entry whose state then is not known: it equals none, nor nothing.
EntryIdentity moment_not_known(mode_t mode = 0) {
  EntryIdentity identity;
  identity.mode = mode;
  identity.changed = true;
  return identity;
}

// `identity` judged against `moment`, its name being as it was then (`stable`) or not.
EntryIdentity judged_at_moment(EntryIdentity identity, bool stable, std::int64_t moment) {
  if (!stable) return moment_not_known(identity.mode);
  identity.changed = identity.ctime_ns >= moment;
  return identity;
}

}  // namespace

std::uint64_t EntryIdentity::file_bytes() const {
  return S_ISREG(mode) ? static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)) : 0;
}

EntryIdentity EntryIdentity::of(const struct stat& status) {
  return {.mode = status.st_mode,
          .device = static_cast<std::uint64_t>(status.st_dev),
          .inode = static_cast<std::uint64_t>(status.st_ino),
          .size = static_cast<std::int64_t>(status.st_size),
          .mtime_ns = nanoseconds(status.st_mtim),
          .ctime_ns = nanoseconds(status.st_ctim)};
}

ProjectStats ProjectStats::take(int root_fd, std::size_t max_entries) {
  Recorder found;
  ProjectStats stats;
  stats.complete_ = walk_project(root_fd, found, {.max_entries = max_entries}).whole();
  stats.entries_ = found.entries();
  stats.read_whole_ = found.read_whole();
  return stats;
}

ProjectStats ProjectStats::since_now(int root_fd, int scratch_fd) {
  constexpr const char* kName = "moment";
  const files::UniqueFd marker(
      ::openat(scratch_fd, kName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) throw std::system_error(errno, std::generic_category(), "a moment's marker file");
  struct stat first {};
  struct stat now {};
  bool marked = ::fstat(marker.get(), &first) == 0;
  const bool whole_seconds = first.st_ctim.tv_nsec == 0;
  const auto until = std::chrono::steady_clock::now() +
                     (whole_seconds ? kLongestWholeSecondTick : kLongestFileClockTick);
  now = first;
  while (marked && nanoseconds(now.st_ctim) <= nanoseconds(first.st_ctim) &&
         std::chrono::steady_clock::now() < until) {
    marked = ::futimens(marker.get(), nullptr) == 0 && ::fstat(marker.get(), &now) == 0;
    if (nanoseconds(now.st_ctim) <= nanoseconds(first.st_ctim)) {
      std::this_thread::sleep_for(whole_seconds ? std::chrono::microseconds(5000)
                                                : std::chrono::microseconds(200));
    }
  }
  const int error = errno;
  ::unlinkat(scratch_fd, kName, 0);
  if (!marked) throw std::system_error(error, std::generic_category(), "a moment's marker file");
  ProjectStats stats;
  const int copy = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "the project folder");
  stats.root_ = std::make_shared<const files::UniqueFd>(copy);
  stats.moment_ns_ = nanoseconds(now.st_ctim);
  stats.judged_folder_ = std::make_shared<JudgedFolder>();
  return stats;
}

struct ProjectStats::JudgedFolder {
  std::mutex mutex;
  std::string path;
  files::UniqueFd fd;
};

// An entry of the root, or of the folder last found to be the one at its path at the moment,
// whose own change time lies before the moment: it had its name there then (a rename or a new
// name sets the change time), so it is what it was then, wherever that folder is now. Anything
// else (absent, changed, another folder) has no answer here: none.
std::optional<EntryIdentity> ProjectStats::judged_in_known_folder(std::string_view relative) const {
  const std::string_view parent = parent_folder(relative);
  const std::string name(parent.empty() ? relative : relative.substr(parent.size() + 1));
  if (name.empty() || name == "." || name == ".." || relative.starts_with('/')) return std::nullopt;
  struct stat status {};
  if (parent.empty()) {
    if (::fstatat(root_->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return std::nullopt;
  } else {
    if (!judged_folder_) return std::nullopt;
    const std::lock_guard lock(judged_folder_->mutex);
    if (!judged_folder_->fd || judged_folder_->path != parent ||
        ::fstatat(judged_folder_->fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return std::nullopt;
  }
  const EntryIdentity entry = EntryIdentity::of(status);
  if (entry.ctime_ns >= moment_ns_) return std::nullopt;
  return judged_at_moment(entry, /*stable=*/true, moment_ns_);
}

std::optional<EntryIdentity> ProjectStats::judged(std::string_view relative) const {
  if (std::optional<EntryIdentity> known = judged_in_known_folder(relative)) return known;
  struct stat status {};
  if (::fstat(root_->get(), &status) != 0) return moment_not_known();
  EntryIdentity folder = EntryIdentity::of(status);
  files::UniqueFd holder;
  int at = root_->get();
  bool stable = true;  // the folder `at` is the one that was there then
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string name(relative.substr(start, last ? std::string_view::npos : slash - start));
    if (name.empty() || name == "." || name == "..") return moment_not_known();
    if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return moment_not_known();
      if (stable && same_name_then(folder, name, moment_ns_)) return std::nullopt;
      return moment_not_known();
    }
    const EntryIdentity entry = EntryIdentity::of(status);
    if (last && stable && holder && judged_folder_) {
      const std::lock_guard lock(judged_folder_->mutex);
      judged_folder_->path = parent_folder(relative);
      judged_folder_->fd = std::move(holder);
    }
    // Renaming or linking an entry sets its change time: one older than the moment has had this
    // name since.
    stable = stable && (same_name_then(folder, name, moment_ns_) || entry.ctime_ns < moment_ns_);
    if (last) return judged_at_moment(entry, stable, moment_ns_);
    if (!S_ISDIR(entry.mode)) {
      // Nothing is below what is no folder: nor was then, if this is what was there.
      if (stable && entry.ctime_ns < moment_ns_) return std::nullopt;
      return moment_not_known();
    }
    files::UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &status) != 0) return moment_not_known();
    folder = EntryIdentity::of(status);
    if (folder.device != entry.device || folder.inode != entry.inode) return moment_not_known();
    holder = std::move(next);
    at = holder.get();
    start = slash + 1;
  }
}

std::vector<std::pair<std::string, EntryIdentity>> ProjectStats::below(
    const std::string& relative) const {
  std::vector<std::pair<std::string, EntryIdentity>> found;
  const std::string prefix = relative + "/";
  if (!of_a_moment()) {
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.starts_with(prefix); ++it) {
      found.emplace_back(it->first, it->second);
    }
    return found;
  }
  const std::optional<EntryIdentity> self = judged(relative);
  if (!self || !S_ISDIR(self->mode)) return found;
  files::UniqueFd folder;
  struct stat status {};
  try {
    folder = files::open_beneath(root_->get(), relative, O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error&) {
    return found;
  }
  if (::fstat(folder.get(), &status) != 0) return found;
  // Each folder below, with whether it is the one that was there then.
  std::map<std::string, std::pair<bool, EntryIdentity>, std::less<>> folders;
  folders.emplace("", std::pair(self->inode == status.st_ino, EntryIdentity::of(status)));
  Recorder inside;
  walk_project(folder.get(), inside, {.max_entries = kMaxEntries, .project_root = false});
  // In path order, a folder comes before what it holds.
  for (const auto& [path, identity] : inside.entries()) {
    const std::string_view parent = parent_folder(path);
    const std::string_view name =
        std::string_view(path).substr(parent.empty() ? 0 : parent.size() + 1);
    const auto holder = folders.find(parent);
    const bool stable =
        holder != folders.end() && holder->second.first &&
        (same_name_then(holder->second.second, name, moment_ns_) || identity.ctime_ns < moment_ns_);
    if (S_ISDIR(identity.mode)) folders.emplace(path, std::pair(stable, identity));
    found.emplace_back(prefix + path, judged_at_moment(identity, stable, moment_ns_));
  }
  return found;
}

std::optional<EntryIdentity> ProjectStats::at(std::string_view relative) const {
  if (of_a_moment()) return judged(relative);
  const auto found = entries_.find(std::string(relative));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

bool ProjectStats::known(std::string_view relative) const {
  if (of_a_moment()) return true;  // what is not known is said by at()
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

std::optional<EntryPlace> entry_place(int root_fd, std::string_view relative) {
  const std::string_view parent = parent_folder(relative);
  EntryPlace place{
      .folder = root_fd,
      .name = std::string(parent.empty() ? relative : relative.substr(parent.size() + 1))};
  // A name of the root itself is looked at from the root's descriptor.
  if (parent.empty()) return place;
  try {
    place.holder = files::open_beneath(root_fd, parent, O_PATH | O_DIRECTORY);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  place.folder = place.holder.get();
  return place;
}

std::optional<EntryIdentity> entry_identity(int root_fd, std::string_view relative) {
  const std::optional<EntryPlace> place = entry_place(root_fd, relative);
  struct stat status {};
  if (!place || ::fstatat(place->folder, place->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return EntryIdentity::of(status);
}

}  // namespace vilmep
