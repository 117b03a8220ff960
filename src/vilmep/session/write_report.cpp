/*
 * Applies a command's writes in two passes: a planner turns the report into an ordered list of
 * actions, and an applier carries them out one by one. The planner compares the entries with what
 * the project held at the start; the applier compares files and links again right before it
 * touches them, since the project may change in between. Both write to the same AppliedReport, so
 * a path may be named there by either pass. Between the passes the callbacks are asked which paths
 * git ignores and told what is about to change. The order of the list matters: folders are made
 * before what goes in them and emptied before they are removed.
 */
#include "vilmep/session/write_report.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/process/overlay.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/kept_copies.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeptFolder = "kept";
constexpr std::string_view kReplacedFolder = "replaced";
constexpr std::string_view kUnappliedFolder = "unapplied";

// These reasons are printed in parentheses after a path, so they are fragments with no capital and
// no full stop.
constexpr std::string_view kChanged = "changed while the command ran; that version stays";
constexpr std::string_view kChangedNotRemoved = "changed while the command ran; not removed";
constexpr std::string_view kFolderChanged = "its folder changed while the command ran";
constexpr std::string_view kMadeMeanwhile =
    "made by someone else while the command ran; not removed";
constexpr std::string_view kUnknown = "what it held when the command began is not known";

logging::Logger& apply_log() {
  return logging::get_logger("vilmep.session");
}

// "src/a.txt" gives "a.txt"; a path without a slash comes back whole.
std::string name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Folds ASCII letters only ('A' + 32 is 'a'); other bytes must match exactly. So ".GIT" counts as
// ".git", which is the same entry on a file system that ignores case.
bool same_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether a name of `path` is ".git": a repository's folder, or a file that names one.
bool has_repository_name(std::string_view path) {
  std::size_t at = 0;
  // The end of the path stands in for a last slash. For "a/.git" the passes look at "a" (0 to 1)
  // and ".git" (2 to 6); then `at` would be 7, past the size of 6, and the loop ends.
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (same_name(path.substr(at, slash - at), ".git")) return true;
    at = slash + 1;
  }
  return false;
}

// The test for the slash keeps "src2/a" from counting as below "src". A folder is not below
// itself.
bool is_below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether a folder above `path` is one of `folders`: each folder above is looked up, so that a
// report of many such folders costs no more per entry than one.
bool below_any(const std::set<std::string, std::less<>>& folders, std::string_view path) {
  // For "a/b/c" this looks up "a/b", then "a", but not the path itself. A slash at 0 has to end
  // the loop: 0 - 1 would wrap round to npos and the search would start again from the end.
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (folders.contains(path.substr(0, slash))) return true;
  }
  return false;
}

// The same file as `expected`, whatever a rename did to its change time.
bool same_file(const std::optional<EntryIdentity>& now, const EntryIdentity& expected) {
  // A missing entry is never the same file. The mode is not compared.
  return now && now->device == expected.device && now->inode == expected.inode &&
         now->size == expected.size && now->mtime_ns == expected.mtime_ns;
}

enum class Step { kMakeFolder, kSetMode, kPlace, kRemove, kRemoveFolder, kKeep };

// Which fields count depends on the step: `mode` serves kMakeFolder and kSetMode, while `why` and
// `has_copy` serve kKeep alone.
struct Action {
  Step step = Step::kKeep;
  std::string path;
  mode_t mode = 0;
  // kPlace, kRemove, kSetMode: what the project must still hold there (none: nothing).
  std::optional<EntryIdentity> expected;
  // kKeep: why, and whether the command's version is kept.
  std::string why;
  bool has_copy = false;
};

// Decides, entry by entry of the report, what applying it means.
class Planner {
 public:
  Planner(int root_fd, const process::WriteReport& report, const ProjectStats& before,
          const ApplyOptions& options, AppliedReport& out)
      : root_fd_(root_fd), report_(report), before_(before), options_(options), out_(out) {
    // Filled before any entry is judged, because a decision about one path may depend on another
    // that comes later in the report, as in makes_repository_folder() and plan_removal_below().
    for (const process::WrittenEntry& entry : report.entries)
      if (entry.kind != process::WrittenKind::kRemoved) in_upper_.emplace(entry.path, entry.kind);
  }

  // Hands the list over by move, so a Planner is good for one call.
  std::vector<Action> plan() {
    for (const process::WrittenEntry& entry : report_.entries)
      plan_entry(entry);
    return std::move(actions_);
  }

 private:
  void plan_entry(const process::WrittenEntry& entry) {
    const std::string& path = entry.path;
    // What lies below a refused folder is passed over without being named, as the folder's own
    // line in `refused` stands for it. The set fills while the report is walked, so this works for
    // entries that come after their folder.
    if (below_any(refused_folders_, path)) return;
    const bool folder = entry.kind == process::WrittenKind::kFolder ||
                        entry.kind == process::WrittenKind::kOpaqueFolder;
    // Refusal is judged before the blocked folders, so a protected path below a blocked folder is
    // still named as refused.
    if (const std::optional<std::string> why = refusal(entry)) {
      out_.refused.push_back({path, *why});
      if (folder) refused_folders_.insert(path);
      return;
    }
    // Unlike below a refused folder, each file here is named, with the command's version kept. A
    // removal has no version to keep, and a folder is dropped silently because its files speak for
    // it.
    if (below_any(blocked_folders_, path)) {
      if (folder) return;
      keep(path, std::string(kFolderChanged), entry.kind != process::WrittenKind::kRemoved);
      return;
    }
    switch (entry.kind) {
      case process::WrittenKind::kFile:
      case process::WrittenKind::kLink:
        return plan_file(path);
      case process::WrittenKind::kFolder:
        return plan_folder(path, entry.mode);
      case process::WrittenKind::kOpaqueFolder:
        return plan_opaque_folder(path, entry.mode);
      case process::WrittenKind::kRemoved:
        return plan_removal(path);
      case process::WrittenKind::kOther:
        return;  // refused above
    }
  }

  // Why the entry is never applied; none when it may be.
  std::optional<std::string> refusal(const process::WrittenEntry& entry) {
    const std::string& path = entry.path;
    if (has_repository_name(path)) return "inside a repository's folder (.git)";
    // Only the first name of the path counts: without a slash, find() gives npos and substr()
    // takes the whole path. The same name deeper in the project is not matched.
    if (same_name(path.substr(0, path.find('/')), VILMEP_DIR)) return "vilmep's own folder";
    // The whole path is compared, so this concerns the file at the project root only.
    if (same_name(path, PROJECT_RC_FILE)) return "vilmep's settings file for the project";
    for (const auto& [refused, why] : options_.refused_paths)
      if (path == refused || is_below(path, refused)) return why;
    if (entry.kind == process::WrittenKind::kOther) {
      return fmt::format("{}, which is not applied", files::file_type_name(entry.mode));
    }
    // Removing such a file passes this test and the next one; both concern what the command would
    // put there.
    if (entry.kind != process::WrittenKind::kRemoved && is_git_settings_file(path))
      return "git reads its settings from it";
    if (entry.kind != process::WrittenKind::kRemoved && makes_repository_folder(path)) {
      const std::string folder(parent_folder(path));
      return fmt::format("it would make {} a folder git takes for a repository",
                         folder.empty() ? "the project root" : folder);
    }
    return std::nullopt;
  }

  bool is_git_settings_file(const std::string& path) {
    if (!git_settings_) {
      // The set is made before the question is asked, so later entries reuse the answer, and a
      // callback that threw is not called again for each of them.
      git_settings_.emplace();
      if (options_.git_settings_files) {
        try {
          for (std::string& file : options_.git_settings_files())
            git_settings_->insert(std::move(file));
        } catch (const std::exception& e) {
          apply_log().warning("Cannot tell which files git reads its settings from: {}", e.what());
        }
      }
    }
    return git_settings_->contains(path);
  }

  // Whether making `path` would leave its folder holding what git takes for a repository's own
  // folder: HEAD, and either commondir or objects and refs.
  bool makes_repository_folder(const std::string& path) {
    const std::string name = name_of(path);
    // Only these four names can complete such a folder, so other paths are spared the lookups
    // below.
    if (!same_name(name, "HEAD") && !same_name(name, "objects") && !same_name(name, "refs") &&
        !same_name(name, "commondir")) {
      return false;
    }
    const std::string folder(parent_folder(path));
    const auto has = [&](std::string_view wanted) {
      const std::string there =
          folder.empty() ? std::string(wanted) : folder + "/" + std::string(wanted);
      // A part may come from the command or already be in the project. If the project has x/HEAD
      // and x/objects and the command makes x/refs, the three together match and x/refs is
      // refused.
      return in_upper_.contains(there) || entry_identity(root_fd_, there).has_value();
    };
    return has("HEAD") && (has("commondir") || (has("objects") && has("refs")));
  }

  void keep(const std::string& path, std::string why, bool has_copy) {
    actions_.push_back(
        {.step = Step::kKeep, .path = path, .why = std::move(why), .has_copy = has_copy});
  }

  // The expected identity carries the decision on to place(): an identity means a swap with
  // exactly that entry, none means that the name must still be free.
  void plan_file(const std::string& path) {
    if (!before_.known(path)) return keep(path, std::string(kUnknown), true);
    const std::optional<EntryIdentity> then = before_.at(path);
    if (then && S_ISDIR(then->mode)) {
      // The command removed a folder and made a file in its place.
      plan_removal_below(path, /*including_folder=*/true);
      // No identity is expected, because the folder should be gone by now. If something made
      // meanwhile kept it from being removed, place() finds the folder there and keeps the
      // command's file instead.
      actions_.push_back({.step = Step::kPlace, .path = path});
      return;
    }
    actions_.push_back({.step = Step::kPlace, .path = path, .expected = then});
  }

  // A folder by itself changes little, so what is decided here is mostly whether the entries below
  // it may be applied: blocking the path sends each of its files to kept.
  void plan_folder(const std::string& path, mode_t mode) {
    const std::optional<EntryIdentity> then = before_.at(path);
    const std::optional<EntryIdentity> now = entry_identity(root_fd_, path);
    if (then && S_ISDIR(then->mode)) {
      // Another device or inode means that a different folder has taken this name since the
      // command began, so nothing is applied in it.
      if (!now || now->device != then->device || now->inode != then->inode) {
        blocked_folders_.insert(path);
        return;
      }
      // 07777 covers the permission bits with setuid, setgid and sticky. Going from 0755 to 0700
      // plans a step; equal bits plan none.
      if ((mode & 07777) != (then->mode & 07777))
        actions_.push_back({.step = Step::kSetMode, .path = path, .mode = mode, .expected = then});
      return;
    }
    // Blocked when the path was something other than a folder at the start, or is now.
    if (then || (now && !S_ISDIR(now->mode))) {
      blocked_folders_.insert(path);
      return;
    }
    // A folder someone else made meanwhile is used as it is, with its own mode.
    if (!now) actions_.push_back({.step = Step::kMakeFolder, .path = path, .mode = mode});
  }

  // A folder that replaced whatever was at `path`: what the project held below it goes.
  void plan_opaque_folder(const std::string& path, mode_t mode) {
    const std::optional<EntryIdentity> then = before_.at(path);
    // Clearing a folder needs to know what it held. Blocked, then, when that is unknown, or when
    // something has appeared where nothing was.
    if (!before_.known(path) || (!then && entry_identity(root_fd_, path))) {
      blocked_folders_.insert(path);
      return;
    }
    if (then && S_ISDIR(then->mode)) {
      // The folder itself stays and only its old contents go. plan_folder() then checks that it is
      // still the same folder and compares its mode.
      plan_removal_below(path, /*including_folder=*/false);
      plan_folder(path, mode);
      return;
    }
    // The old file or link has to leave the name before a folder can be made there.
    if (then) actions_.push_back({.step = Step::kRemove, .path = path, .expected = then});
    actions_.push_back({.step = Step::kMakeFolder, .path = path, .mode = mode});
  }

  // Three ways out besides a plain removal: unknown at the start and absent at the start both
  // leave the entry alone, with no copy since the command left none, and a folder is taken apart
  // entry by entry.
  void plan_removal(const std::string& path) {
    if (!before_.known(path)) return keep(path, std::string(kUnknown) + "; not removed", false);
    const std::optional<EntryIdentity> then = before_.at(path);
    if (!then) return keep(path, std::string(kMadeMeanwhile), false);
    if (S_ISDIR(then->mode)) return plan_removal_below(path, /*including_folder=*/true);
    actions_.push_back({.step = Step::kRemove, .path = path, .expected = then});
  }

  // Removes what the project held below `folder` when the command began, but for what the
  // command made again there, children before their folders.
  void plan_removal_below(const std::string& folder, bool including_folder) {
    // The trailing slash makes the entries below the folder one unbroken run in sorted order: for
    // "a/", "a-b" sorts before the run and "a0" after it.
    const std::string prefix = folder + "/";
    const auto& entries = before_.entries();
    std::vector<std::pair<std::string, EntryIdentity>> below;
    for (auto it = entries.lower_bound(prefix);
         it != entries.end() && it->first.starts_with(prefix); ++it) {
      below.emplace_back(it->first, it->second);
    }
    // Sorted order puts "a/b" ahead of "a/b/c", so walking backwards empties each folder before
    // its own removal comes up.
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      const auto& [path, then] = *it;
      // Paths the command made again have entries of their own in the report. The insert keeps
      // overlapping calls, say for a folder and one inside it, from planning the same path twice.
      if (in_upper_.contains(path) || !removal_planned_.insert(path).second) continue;
      if (has_repository_name(path)) {
        out_.refused.push_back({path, "inside a repository's folder (.git); not removed"});
        continue;
      }
      if (S_ISDIR(then.mode)) {
        actions_.push_back({.step = Step::kRemoveFolder, .path = path});
      } else {
        actions_.push_back({.step = Step::kRemove, .path = path, .expected = then});
      }
    }
    // Last of all, once everything below it has been planned.
    if (including_folder && removal_planned_.insert(folder).second)
      actions_.push_back({.step = Step::kRemoveFolder, .path = folder});
  }

  int root_fd_;
  const process::WriteReport& report_;
  const ProjectStats& before_;
  const ApplyOptions& options_;
  AppliedReport& out_;
  // Every path the report holds that is not a removal.
  std::map<std::string, process::WrittenKind> in_upper_;
  // None until the first question; an empty set is an answer too.
  std::optional<std::set<std::string>> git_settings_;
  std::set<std::string, std::less<>> refused_folders_;
  std::set<std::string, std::less<>> blocked_folders_;
  std::set<std::string> removal_planned_;
  std::vector<Action> actions_;
};

// Carries out the planned actions, each through open folders that follow no link.
class Applier {
 public:
  Applier(const CommandOverlay& run, AppliedReport& out, std::set<std::string> ignored)
      : run_(run), out_(out), ignored_(std::move(ignored)) {}

  // Each failure ends here, so one bad entry does not stop the actions after it. system_error
  // derives from runtime_error and has to be caught first, to get the bare reason from its code.
  void apply(const Action& action) {
    try {
      switch (action.step) {
        case Step::kMakeFolder:
          return make_folder(action);
        case Step::kSetMode:
          return set_mode(action);
        case Step::kPlace:
          return place(action);
        case Step::kRemove:
          return remove(action);
        case Step::kRemoveFolder:
          return remove_folder(action);
        case Step::kKeep:
          return keep(action.path, action.why, action.has_copy);
      }
    } catch (const std::system_error& e) {
      fail(action, e.code().message());
    } catch (const std::runtime_error& e) {  // OwnFileError: the kept folder may not be used
      fail(action, e.what());
    }
  }

  // Also called directly when before_applying throws. A failed placing tries to save the command's
  // version as well; a second failure there is only logged, since an exception leaving this method
  // would escape apply()'s handlers and end the whole run.
  void fail(const Action& action, const std::string& why) {
    apply_log().warning("Cannot apply a command's write to {}: {}", action.path, why);
    out_.failed.push_back({action.path, why});
    if (action.step == Step::kPlace) {
      try {
        keep_copy(action.path);
      } catch (const std::exception& e) {
        apply_log().warning("Cannot keep the command's version of {}: {}", action.path, e.what());
      }
    }
  }

  // The copy is moved before the path is named: if the move throws, the path goes to `failed` and
  // not to `kept`.
  void keep(const std::string& path, const std::string& why, bool has_copy) {
    if (has_copy) keep_copy(path);
    out_.kept.push_back({path, why});
  }

 private:
  // Opens the folder above the path, not the entry itself. The callers then act on the last name
  // relative to this descriptor, so renaming a folder higher up cannot redirect them.
  files::UniqueFd real_folder(std::string_view path) const {
    return files::open_beneath(run_.root_fd(), parent_folder(path), O_RDONLY | O_DIRECTORY);
  }
  files::UniqueFd upper_folder(std::string_view path) const {
    return files::open_beneath(run_.upper_fd(), parent_folder(path), O_RDONLY | O_DIRECTORY);
  }

  // The folder `which` of the run's kept folder, made at the first use.
  int kept_folder(std::string_view which) {
    files::UniqueFd& folder = which == kReplacedFolder ? replaced_fd_ : unapplied_fd_;
    if (folder) return folder.get();
    const files::UniqueFd kept =
        open_own_folder(run_.root(), std::string(VILMEP_DIR) + "/" + std::string(kKeptFolder),
                        /*create=*/true);
    const files::UniqueFd mine = files::make_folders_beneath(kept.get(), run_.name());
    folder = files::make_folders_beneath(mine.get(), which);
    return folder.get();
  }

  // Moves the entry `name` of `from` to `path` in the kept folder `which`.
  void move_to_kept(int from, const std::string& name, std::string_view which,
                    const std::string& path) {
    const files::UniqueFd into =
        files::make_folders_beneath(kept_folder(which), parent_folder(path));
    if (::renameat(from, name.c_str(), into.get(), name_of(path).c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), path);
  }

  void keep_copy(const std::string& path) {
    const files::UniqueFd upper = upper_folder(path);
    move_to_kept(upper.get(), name_of(path), kUnappliedFolder, path);
    // Set only after a move has succeeded, and to the same value each time.
    out_.kept_in = std::string(VILMEP_DIR) + "/" + std::string(kKeptFolder) + "/" + run_.name() +
                   "/" + std::string(kUnappliedFolder);
  }

  void make_folder(const Action& action) {
    const files::UniqueFd real = real_folder(action.path);
    const std::string name = name_of(action.path);
    // mkdirat() masks its mode with the umask: 0775 under a umask of 022 would give 0755. So the
    // folder starts private, and fchmodat() sets the exact bits.
    if (::mkdirat(real.get(), name.c_str(), 0700) != 0) {
      if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), action.path);
      return;  // made meanwhile: what goes in it is judged file by file
    }
    if (::fchmodat(real.get(), name.c_str(), action.mode & 07777, 0) != 0)
      throw std::system_error(errno, std::generic_category(), action.path);
  }

  void set_mode(const Action& action) {
    const files::UniqueFd real = real_folder(action.path);
    const std::string name = name_of(action.path);
    const std::optional<EntryIdentity> now = entry_identity(run_.root_fd(), action.path);
    // The mode changes only while the project still shows the bits it had at the start; a mode
    // someone else set meanwhile wins, and nothing is reported.
    if (!now || !action.expected || (now->mode & 07777) != (action.expected->mode & 07777)) return;
    if (::fchmodat(real.get(), name.c_str(), action.mode & 07777, 0) != 0)
      throw std::system_error(errno, std::generic_category(), action.path);
  }

  void place(const Action& action) {
    const std::string name = name_of(action.path);
    files::UniqueFd real;
    try {
      real = real_folder(action.path);
    } catch (const std::system_error&) {
      // The folder above cannot be opened any more, so there is nowhere to put the file: the
      // command's version is kept.
      return keep(action.path, std::string(kFolderChanged), true);
    }
    const files::UniqueFd upper = upper_folder(action.path);
    struct stat status {};
    const bool there = ::fstatat(real.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    const std::optional<EntryIdentity> now =
        there ? std::optional(EntryIdentity::of(status)) : std::nullopt;
    // One comparison covers every case: gone, newly made, or rewritten since the start. Two empty
    // values are equal, which is the case of a new file.
    if (now != action.expected) return keep(action.path, std::string(kChanged), true);
    if (!action.expected) {
      // The look above can be out of date by now. RENAME_NOREPLACE lets the kernel check and
      // rename in one step, so a file made in that gap gives EEXIST and is not overwritten.
      if (::renameat2(upper.get(), name.c_str(), real.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return keep(action.path, std::string(kChanged), true);
        throw std::system_error(errno, std::generic_category(), action.path);
      }
      out_.applied.push_back({action.path, ChangeKind::kAdded});
      return;
    }
    // After the swap the upper folder holds the project's old version under the same name, so from
    // here on `upper` and `name` mean that old version.
    if (::renameat2(upper.get(), name.c_str(), real.get(), name.c_str(), RENAME_EXCHANGE) != 0)
      throw std::system_error(errno, std::generic_category(), action.path);
    // What came back is what the project held; another version means someone wrote it between
    // the look and the swap: theirs goes back.
    if (!same_file(entry_identity(upper.get(), name), *action.expected)) {
      if (::renameat2(upper.get(), name.c_str(), real.get(), name.c_str(), RENAME_EXCHANGE) != 0)
        throw std::system_error(errno, std::generic_category(), action.path);
      return keep(action.path, std::string(kChanged), true);
    }
    out_.applied.push_back({action.path, ChangeKind::kModified});
    // For ignored paths the old version is deleted, not moved to the replaced folder.
    if (ignored_.contains(action.path)) {
      if (::unlinkat(upper.get(), name.c_str(), 0) != 0)
        throw std::system_error(errno, std::generic_category(), action.path);
      return;
    }
    move_to_kept(upper.get(), name, kReplacedFolder, action.path);
  }

  void remove(const Action& action) {
    const std::string name = name_of(action.path);
    const files::UniqueFd real = real_folder(action.path);
    // An action without an expected identity is never carried out, so an entry nobody recorded
    // cannot be removed.
    if (!action.expected || entry_identity(real.get(), name) != action.expected)
      return keep(action.path, std::string(kChangedNotRemoved), false);
    // What git ignores goes over the whiteout in the upper folder, which goes with the run.
    const bool discard = ignored_.contains(action.path);
    // The removal is itself a rename, so the entry can still be checked, and put back, after it
    // has left the project.
    const files::UniqueFd into = discard ? upper_folder(action.path)
                                         : files::make_folders_beneath(kept_folder(kReplacedFolder),
                                                                       parent_folder(action.path));
    const std::string kept_name = name_of(action.path);
    // Flag 0 allows the rename to replace the whiteout of the same name. In the kept folder,
    // RENAME_NOREPLACE protects whatever is there already.
    if (::renameat2(real.get(), name.c_str(), into.get(), kept_name.c_str(),
                    discard ? 0 : RENAME_NOREPLACE) != 0) {
      throw std::system_error(errno, std::generic_category(), action.path);
    }
    // Checks what was really moved, since the entry may have changed after the first look. It goes
    // back with RENAME_NOREPLACE, so that a still newer file at that name is not overwritten.
    if (!same_file(entry_identity(into.get(), kept_name), *action.expected)) {
      if (::renameat2(into.get(), kept_name.c_str(), real.get(), name.c_str(), RENAME_NOREPLACE) !=
          0) {
        throw std::system_error(errno, std::generic_category(), action.path);
      }
      return keep(action.path, std::string(kChangedNotRemoved), false);
    }
    out_.applied.push_back({action.path, ChangeKind::kDeleted});
  }

  void remove_folder(const Action& action) {
    const files::UniqueFd real = real_folder(action.path);
    // AT_REMOVEDIR takes only an empty folder, so this cannot lose files made there meanwhile.
    // ENOENT counts as done: the folder is already gone.
    if (::unlinkat(real.get(), name_of(action.path).c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
      return;
    // POSIX allows either code for a folder that is not empty.
    if (errno == ENOTEMPTY || errno == EEXIST) {
      out_.kept.push_back(
          {action.path, "it holds what was made there while the command ran; not removed"});
      return;
    }
    throw std::system_error(errno, std::generic_category(), action.path);
  }

  const CommandOverlay& run_;
  AppliedReport& out_;
  std::set<std::string> ignored_;
  // Both stay empty until kept_folder() first needs them, so a run that keeps nothing makes no
  // folders.
  files::UniqueFd replaced_fd_;
  files::UniqueFd unapplied_fd_;
};

// One report of a project at a time: two commands that end together apply one after the other.
std::mutex& apply_mutex() {
  // One mutex serves every caller in the process, whatever the project. Initialising a local
  // static is thread-safe.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

AppliedReport apply_write_report(const CommandOverlay& run, const ProjectStats& before,
                                 const ApplyOptions& options) {
  AppliedReport out;
  const process::WriteReport report = process::read_write_report(run.upper_fd());
  // Copied before the early return, so that an empty report that was cut short is still told as
  // incomplete.
  out.complete = report.complete;
  if (report.entries.empty()) return out;
  // Held from planning to the last action, because the plan already looks at the project's present
  // state and another report applied in between would make it stale.
  const std::lock_guard lock(apply_mutex());
  const std::vector<Action> actions = Planner(run.root_fd(), report, before, options, out).plan();
  std::vector<std::string> changing;
  for (const Action& action : actions) {
    if (action.step == Step::kPlace || action.step == Step::kRemove)
      changing.push_back(action.path);
  }
  std::set<std::string> ignored;
  if (options.ignored_by_git && !changing.empty()) {
    try {
      ignored = options.ignored_by_git(changing);
    } catch (const std::exception& e) {
      // On failure the set stays empty and no path counts as ignored: before_applying hears of all
      // of them, and what they replace is kept.
      apply_log().warning("Cannot tell which of a command's files git ignores: {}", e.what());
    }
  }
  std::vector<PendingWrite> pending;
  for (const Action& action : actions) {
    if ((action.step == Step::kPlace || action.step == Step::kRemove) &&
        !ignored.contains(action.path)) {
      // The flag is true when the project held an entry to be replaced or removed, and false for a
      // new file.
      pending.push_back({action.path, action.expected.has_value()});
    }
  }
  // Moves `ignored` away, so the list of pending writes has to be built before this.
  Applier applier(run, out, std::move(ignored));
  if (options.before_applying && !pending.empty()) {
    try {
      options.before_applying(pending);
    } catch (const std::exception& e) {
      const std::string why = std::string("nothing was applied: ") + e.what();
      for (const Action& action : actions) {
        if (action.step == Step::kPlace) applier.fail(action, why);
        // kKeep actions still run, since they move only the command's own version and leave the
        // project's entries alone.
        if (action.step == Step::kKeep) applier.apply(action);
      }
      return out;
    }
  }
  // Must follow the order of the plan; sorting or regrouping it would place files before their
  // folders exist or try to remove folders that are still full.
  for (const Action& action : actions)
    applier.apply(action);
  return out;
}

std::string describe_unapplied(const AppliedReport& report) {
  std::string lines;
  const auto list = [&](const std::string& heading, const std::vector<UnappliedWrite>& writes) {
    if (writes.empty()) return;
    lines += (lines.empty() ? "" : "\n") + heading;
    // With 60 writes, 50 are named and the last line says "and 10 more".
    const std::size_t shown = std::min(writes.size(), kUnappliedListed);
    for (std::size_t i = 0; i < shown; ++i) {
      lines += "\n  - " + text::quote_unprintable_name(writes[i].path) + " (" + writes[i].why + ")";
    }
    if (shown < writes.size()) lines += fmt::format("\n  and {} more", writes.size() - shown);
  };
  list("Not applied, so that no one else's change is lost:", report.kept);
  list("Never applied (the command may not change these):", report.refused);
  list("Could not be applied (left as they were):", report.failed);
  if (!report.complete)
    lines += std::string(lines.empty() ? "" : "\n") +
             "The command wrote more than could be read back; what was not read is not applied.";
  if (!report.kept_in.empty()) {
    // The newline needs no check: kept_in is set only along with an entry in `kept` or `failed`,
    // so there is text before it.
    lines += "\nThe command's versions of these files are kept in " + report.kept_in + " (" +
             std::string(kKeptTerm) + ").";
  }
  return lines;
}

}  // namespace vilmep
