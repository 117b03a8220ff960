#include "vilmep/write_record/command_look.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/hasher.hpp"

#include "vilmep/write_record/repository_name.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

// A status that changed this recently may hide a later change made in the same tick of the file
// clock: 2 s, the coarsest clock of the file systems in common use (FAT's).
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// Links are not read past this size.
constexpr std::size_t kLongestLink = std::size_t{64} << 10;

// Whether git takes an entry of this mode for a file: a regular file or a link.
bool is_file(mode_t mode) {
  return S_ISREG(mode) || S_ISLNK(mode);
}

// Whether `path` names a repository's folder, or the file that points to one.
bool names_git_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return is_repository_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether `path` is the work tree's own repository folder (or file), at the root.
bool is_root_git(std::string_view path) {
  return path.find('/') == std::string_view::npos;
}

// The time the file clock gives changes made now, in ns since the epoch.
std::int64_t file_clock_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The mode git gives a file of mode `mode`: its kind, and its executable bit where git trusts
// it; where it does not, the one `reference` has (git keeps its staging area's).
std::string git_mode(mode_t mode, const git::Entry& reference, bool trust) {
  if (S_ISLNK(mode)) return "120000";
  if (trust) return (mode & S_IXUSR) ? "100755" : "100644";
  if (reference.mode == "100644" || reference.mode == "100755") return reference.mode;
  return "100644";
}

// git's id of a blob holding `content`, in the object format of `like`, an id of the same
// repository (SHA-256 by its length, else SHA-1).
std::string blob_id(std::string_view content, std::string_view like) {
  std::optional<crypto::Hasher> hasher =
      crypto::Hasher::by_name(like.size() == 64 ? "sha256" : "sha1");
  if (!hasher) throw std::runtime_error("no digest for git's object ids");
  hasher->update("blob " + std::to_string(content.size()));
  hasher->update(std::string_view("\0", 1));
  hasher->update(content);
  return hasher->hex_digest();
}

// The target of the link at `path` below `root_fd`, reached through no other link; none when no
// link is there any more.
std::optional<std::string> link_target(int root_fd, const std::string& path) {
  const std::optional<EntryPlace> place = entry_place(root_fd, path);
  if (!place) return std::nullopt;
  std::string target(kLongestLink, '\0');
  const ssize_t size =
      ::readlinkat(place->folder, place->name.c_str(), target.data(), target.size());
  if (size < 0 || static_cast<std::size_t>(size) == target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(size));
  return target;
}

}  // namespace

// An entry whose status differs from the walk before the command, or that is racy.
struct CommandLook::Differing {
  std::string path;
  std::optional<EntryIdentity> now;   // none: nothing is there now
  std::optional<std::size_t> before;  // its index in the walk before; none: nothing was there
};

// A file the command may have changed, for git to say whether it is one of the project's.
struct CommandLook::Pending {
  std::string path;
  std::optional<git::Entry> held;  // what it held as a project file then; none: no file
  EntryIdentity now;
  std::optional<bool> executable_before;  // none: no regular file before
  bool own = false;
};

// Compares each entry found now with the walk before the command, from the walk's threads: what
// differs, and the folders that hold a `.git`.
class CommandLook::Differences : public WalkSink {
 public:
  explicit Differences(const CommandLook& look) : look_(look), seen_(look.entries_.size(), 0) {}

  void entry(std::size_t walker, const std::string& path, const struct stat& status) override {
    Part& part = parts_[walker];
    if (names_git_folder(path)) {
      if (!is_root_git(path)) part.holding_git.emplace_back(parent_folder(path));
      return;
    }
    const EntryIdentity now = EntryIdentity::of(status);
    const std::optional<std::size_t> at = look_.entries_.index_of(path);
    if (!at) {
      if (is_file(now.mode)) part.differing.push_back({path, now, std::nullopt});
      return;
    }
    seen_[*at] = 1;  // each index by one walker alone
    const EntryIdentity& was = look_.entries_.identity(*at);
    if (!is_file(now.mode) && !is_file(was.mode)) return;
    if (was == now && !racy(path, was)) return;
    part.differing.push_back({path, now, at});
  }
  void folder_read(std::size_t, const std::string&, bool) override {}

  // What differs, the files that are gone included; the folders that hold a `.git` go to
  // `holding_git`.
  std::vector<Differing> take(std::vector<std::string>& holding_git) {
    std::vector<Differing> all;
    for (Part& part : parts_) {
      std::move(part.differing.begin(), part.differing.end(), std::back_inserter(all));
      std::move(part.holding_git.begin(), part.holding_git.end(), std::back_inserter(holding_git));
    }
    const WalkedEntries& before = look_.entries_;
    for (std::size_t index = 0; index < before.size(); ++index) {
      if (seen_[index] != 0 || !is_file(before.identity(index).mode)) continue;
      all.push_back({std::string(before.path(index)), std::nullopt, index});
    }
    return all;
  }

 private:
  // Whether a change to the start file `path` may not show in its status `was`.
  bool racy(const std::string& path, const EntryIdentity& was) const {
    return was.ctime_ns >= look_.racy_from_ns_ && !look_.basis_.own.contains(path) &&
           look_.basis_.start->files().contains(path);
  }

  struct Part {
    std::vector<Differing> differing;
    std::vector<std::string> holding_git;
  };
  const CommandLook& look_;
  std::vector<std::uint8_t> seen_;
  std::array<Part, kWalkers> parts_;
};

CommandLook::CommandLook(fs::path root, files::UniqueFd root_fd, Basis basis, WalkedEntries entries)
    : root_(std::move(root)),
      root_fd_(std::move(root_fd)),
      basis_(std::move(basis)),
      entries_(std::move(entries)) {}

std::shared_ptr<const CommandLook> CommandLook::before(const fs::path& root, Basis basis,
                                                       std::stop_token stop) {
  if (!basis.start || !basis.start_stats || !basis.start->through_git() ||
      basis.start->root() != root)
    return nullptr;
  files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return nullptr;
  WalkedEntries entries =
      WalkedEntries::take(root_fd.get(), {.max_entries = ProjectStats::kMaxEntries, .stop = stop});
  if (stop.stop_requested()) throw git::StoppedError("the look before the command was stopped");
  // What a walk could not name would count as removed by the command after it.
  if (!entries.complete()) return nullptr;
  std::shared_ptr<CommandLook> look(
      new CommandLook(root, std::move(root_fd), std::move(basis), std::move(entries)));
  // Taken once every status was read: a change made from here on shows a later change time than
  // any status read, but one that changed within a tick of the file clock before now.
  look->racy_from_ns_ = file_clock_now_ns() - kRacyWindowNs;
  for (std::size_t index = 0; index < look->entries_.size(); ++index) {
    const std::string_view path = look->entries_.path(index);
    if (names_git_folder(path) && !is_root_git(path))
      look->holding_git_.emplace_back(parent_folder(path));
  }
  look->hash_changed_since_start(stop);
  return look;
}

void CommandLook::hash_changed_since_start(std::stop_token stop) {
  const std::map<std::string, EntryIdentity>& stats = basis_.start_stats->entries();
  auto then = stats.begin();
  std::vector<std::string> regular;
  const git::Entries& start = basis_.start->files();
  // Both in path order: the start status is walked along with the start files.
  for (const auto& [path, entry] : start) {
    if (basis_.own.contains(path)) continue;
    const std::optional<std::size_t> at = entries_.index_of(path);
    if (!at || !is_file(entries_.identity(*at).mode)) continue;
    while (then != stats.end() && then->first < path)
      ++then;
    if (then != stats.end() && then->first == path && then->second == entries_.identity(*at))
      continue;
    if (!S_ISLNK(entries_.identity(*at).mode)) {
      regular.push_back(path);
    } else if (const std::optional<std::string> target = link_target(root_fd_.get(), path)) {
      held_.insert_or_assign(path, git::Entry{"120000", blob_id(*target, entry.id)});
    }
  }
  if (regular.empty()) return;
  const git::Repository& repo = repository(stop);
  const bool trust = trusts_executable_bit(stop);
  for (auto& [path, id] : repo.blob_ids(regular, stop)) {
    const mode_t mode = entries_.identity(*entries_.index_of(path)).mode;
    held_.insert_or_assign(path, git::Entry{git_mode(mode, start.at(path), trust), std::move(id)});
  }
}

std::vector<std::string> CommandLook::new_repositories(std::vector<std::string> holding_git) const {
  std::sort(holding_git.begin(), holding_git.end());
  holding_git.erase(std::unique(holding_git.begin(), holding_git.end()), holding_git.end());
  const git::Entries& start = basis_.start->files();
  std::vector<std::string> made;
  for (std::string& folder : holding_git) {
    // One that was there at the goal's start is what git took it for then.
    if (basis_.start_stats->at(folder + "/.git")) continue;
    const std::string prefix = folder + "/";
    const auto below = start.lower_bound(prefix);
    if (below != start.end() && below->first.starts_with(prefix)) continue;
    made.push_back(std::move(folder));
  }
  return made;
}

bool CommandLook::nested(const std::string& path,
                         const std::vector<std::string>& repositories) const {
  if (basis_.start->nested_repository_of(path)) return true;
  return std::any_of(repositories.begin(), repositories.end(), [&](const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
  });
}

std::optional<git::Entry> CommandLook::held_before(const std::string& path,
                                                   const EntryIdentity& was,
                                                   const git::Entry& at_start) const {
  const std::optional<EntryIdentity> then = basis_.start_stats->at(path);
  if (then && *then == was) return at_start;
  if (const auto held = held_.find(path); held != held_.end()) return held->second;
  return std::nullopt;
}

bool CommandLook::no_file_at_start(const std::string& path) const {
  if (!basis_.start_stats->known(path)) return false;
  const std::optional<EntryIdentity> then = basis_.start_stats->at(path);
  return !then || !is_file(then->mode);
}

const git::Repository& CommandLook::repository(std::stop_token stop) const {
  const std::lock_guard lock(git_mutex_);
  if (!repo_) repo_.emplace(git::Repository::open(root_, std::move(stop)));
  return *repo_;
}

bool CommandLook::trusts_executable_bit(std::stop_token stop) const {
  const git::Repository& repo = repository(stop);
  const std::lock_guard lock(git_mutex_);
  if (!trust_) trust_ = repo.trusts_executable_bit(std::move(stop));
  return *trust_;
}

CommandLook::Found CommandLook::after(std::stop_token stop) const {
  Differences differences(*this);
  const WalkEnd end = walk_project(root_fd_.get(), differences,
                                   {.max_entries = ProjectStats::kMaxEntries, .stop = stop});
  if (stop.stop_requested()) throw git::StoppedError("the look after the command was stopped");
  if (end.past_max_entries)
    throw std::runtime_error("the project holds more entries than a look names");
  // What the walk did not name would count as removed.
  if (!end.whole())
    throw std::runtime_error(end.too_deep ? "a folder of the project lies deeper than a look enters"
                                          : "a folder of the project could not be read");
  std::vector<std::string> holding_git = holding_git_;
  const std::vector<Differing> differing = differences.take(holding_git);
  const std::vector<std::string> repositories = new_repositories(std::move(holding_git));

  const git::Entries& start = basis_.start->files();
  Found found;
  std::vector<Pending> pending;
  for (const Differing& change : differing) {
    if (nested(change.path, repositories)) continue;
    const EntryIdentity* was = nullptr;
    if (change.before && is_file(entries_.identity(*change.before).mode))
      was = &entries_.identity(*change.before);
    const bool is_now = change.now && is_file(change.now->mode);
    std::optional<bool> executable_before;
    if (was && S_ISREG(was->mode)) executable_before = (was->mode & S_IXUSR) != 0;
    if (basis_.own.contains(change.path)) {
      if (executable_before && is_now && S_ISREG(change.now->mode) &&
          *executable_before != ((change.now->mode & S_IXUSR) != 0))
        pending.push_back({change.path, std::nullopt, *change.now, executable_before, true});
      continue;
    }
    const auto at_start = start.find(change.path);
    if (at_start == start.end()) {
      // Not one of the project's files at the goal's start: the goal's only where no file was
      // there then nor when the command began. One git ignored then (or one of a nested
      // repository) stays out, whatever the command made of the ignore rules.
      if (!was && is_now && no_file_at_start(change.path))
        pending.push_back({change.path, std::nullopt, *change.now, std::nullopt, false});
      continue;
    }
    // A start file that was gone when the command began, or held something else then, or that
    // it is not known what it held, is not told.
    if (!was) continue;
    std::optional<git::Entry> held = held_before(change.path, *was, at_start->second);
    if (!held || *held != at_start->second) continue;
    if (is_now) {
      pending.push_back({change.path, std::move(held), *change.now, executable_before, false});
    } else {
      found.taken.push_back({change.path, ChangeKind::kDeleted});
      if (executable_before) found.executable_before[change.path] = *executable_before;
    }
  }
  if (!pending.empty()) {
    // Which of those made since the goal's start are the project's files now (a start file is one
    // whatever the rules say now), and what they hold.
    const git::Repository& repo = repository(stop);
    std::vector<std::string> paths;
    for (const Pending& file : pending) {
      if (!file.held) paths.push_back(file.path);
    }
    const std::set<std::string> ignored = repo.ignored_paths(paths, stop);
    std::map<std::string, const Pending*> to_hash;
    const auto take = [&found](const Pending& file, ChangeKind kind) {
      found.taken.push_back({file.path, kind});
      if (file.executable_before) found.executable_before[file.path] = *file.executable_before;
    };
    for (const Pending& file : pending) {
      if (ignored.contains(file.path)) continue;
      if (file.own) {
        found.executable_before[file.path] = *file.executable_before;
      } else if (!file.held) {
        take(file, ChangeKind::kAdded);
      } else if (S_ISREG(file.now.mode)) {
        to_hash.emplace(file.path, &file);
      } else if (const std::optional<std::string> target = link_target(root_fd_.get(), file.path);
                 target && git::Entry{"120000", blob_id(*target, file.held->id)} != *file.held) {
        take(file, ChangeKind::kModified);
      }
    }
    if (!to_hash.empty()) {
      const bool trust = trusts_executable_bit(stop);
      std::vector<std::string> regular;
      for (const auto& [path, file] : to_hash)
        regular.push_back(path);
      for (const auto& [path, id] : repo.blob_ids(regular, stop)) {
        const Pending& file = *to_hash.at(path);
        if (git::Entry{git_mode(file.now.mode, *file.held, trust), id} != *file.held)
          take(file, ChangeKind::kModified);
      }
    }
  }
  std::sort(found.taken.begin(), found.taken.end(),
            [](const WorkTreeChange& a, const WorkTreeChange& b) { return a.path < b.path; });
  return found;
}

}  // namespace vilmep
