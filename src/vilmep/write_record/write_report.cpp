#include "vilmep/write_record/write_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/own_folder_changes.hpp"
#include "vilmep/write_record/dead_runs.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/write_plan.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kReplacedFolder = "replaced";
constexpr std::string_view kUnappliedFolder = "unapplied";
constexpr std::string_view kDiscardedFolder = "discarded";
// Where the new names of project files wait in the run's folder before they are swapped in.
constexpr std::string_view kStageFolder = "stage";
// Where the folders a command renamed wait between their old paths and their new ones: in the
// upper folder, at a path no report applies, so that should vilmep be stopped meanwhile they are
// kept, each at its old path, with what was being swapped (dead_runs.hpp).
std::string moving_folder() {
  return std::string(VILMEP_DIR) + "/moving";
}

constexpr std::string_view kChanged = "changed while the command ran; that version stays";
constexpr std::string_view kChangedNotRemoved = "changed while the command ran; not removed";

// Room left free besides the copies a goal's checkpoint takes before a report is applied.
constexpr std::uint64_t kRoomToSpare = std::uint64_t{1} << 20;

logging::Logger& apply_log() {
  return logging::get_logger("vilmep.session");
}

[[noreturn]] void fail_with(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

// Carries out the planned steps, each through open folders that follow no link.
class Applier {
 public:
  Applier(CommandOverlay& run, AppliedReport& out, std::set<std::string> uncopied,
          std::string group)
      : run_(run),
        out_(out),
        uncopied_(std::move(uncopied)),
        group_(std::move(group)),
        journal_(run.run_fd()) {}

  void apply(const WriteStep& step) {
    try {
      switch (step.kind) {
        case StepKind::kTakeFolder:
          return take_folder(step);
        case StepKind::kPutFolder:
          return put_folder(step);
        case StepKind::kMakeFolder:
          return make_folder(step);
        case StepKind::kSetMode:
          return set_mode(step);
        case StepKind::kPlace:
        case StepKind::kLink:
          return place(step);
        case StepKind::kRemove:
          return remove(step);
        case StepKind::kRemoveFolder:
          return remove_folder(step);
        case StepKind::kKeep:
          return keep(step.path, step.why, step.has_copy);
      }
    } catch (const std::system_error& e) {
      fail(step, e.code().message());
    } catch (const std::runtime_error& e) {  // OwnFileError: the kept folder may not be used
      fail(step, e.what());
    }
  }

  void fail(const WriteStep& step, const std::string& why) {
    apply_log().warning("Cannot apply a command's write to {}: {}", step.path, why);
    out_.failed.push_back({step.path, why});
    if (step.kind == StepKind::kRemove) unremoved_.insert(step.path);
    if (step.kind == StepKind::kPlace || (step.kind == StepKind::kLink && step.upper)) {
      try {
        keep_copy(step.path);
      } catch (const std::exception& e) {
        apply_log().warning("Cannot keep the command's version of {}: {}", step.path, e.what());
      }
    }
  }

  void keep(const std::string& path, const std::string& why, bool has_copy) {
    if (!has_copy) unremoved_.insert(path);
    if (has_copy) keep_copy(path);
    out_.kept.push_back({path, why});
  }

  // Puts back each folder taken from its old path and never put at its new one.
  void finish() {
    for (const auto& [from, slot] : taken_)
      give_back(from, slot);
    taken_.clear();
  }

 private:
  files::UniqueFd real_folder(std::string_view path) const {
    return files::open_beneath(run_.root_fd(), parent_folder(path), O_RDONLY | O_DIRECTORY);
  }
  int upper_folder(std::string_view path) {
    return reopened(upper_below_, run_.upper_fd(), parent_folder(path), /*make=*/false);
  }

  // A folder of the run's own (in its upper or kept folder, which nobody else changes while the
  // apply runs) that the last step used, so that the entries of one folder open it once.
  struct OpenFolder {
    std::string path;
    files::UniqueFd fd;
  };

  // The folder `relative` below `base`, made first where `make`: `last` where it is that one.
  static int reopened(OpenFolder& last, int base, std::string_view relative, bool make) {
    if (!last.fd || last.path != relative) {
      last.fd = make ? files::make_folders_beneath(base, relative)
                     : files::open_beneath(base, relative, O_RDONLY | O_DIRECTORY);
      last.path = relative;
    }
    return last.fd.get();
  }

  // The folder that holds the copy of `path` in the kept folder `which`, made at the first use.
  int kept_below(std::string_view which, std::string_view path) {
    OpenFolder& last = which == kReplacedFolder ? replaced_below_ : unapplied_below_;
    return reopened(last, kept_folder(which), parent_folder(path), /*make=*/true);
  }

  // The folder `which` of the run's kept folder, made at the first use.
  int kept_folder(std::string_view which) {
    files::UniqueFd& folder = which == kReplacedFolder ? replaced_fd_ : unapplied_fd_;
    if (folder) return folder.get();
    if (!kept_fd_) {
      kept_fd_ = make_kept_folder(run_.root(), run_.name(), group_, &kept_name_);
      journal_.note(JournalMark::kKeptIn, kept_name_);
    }
    folder = files::make_folders_beneath(kept_fd_.get(), which);
    return folder.get();
  }

  // The folder of what goes without a copy: in the run's folder, which goes with the run.
  int discarded_folder() {
    if (!discarded_fd_)
      discarded_fd_ = files::make_folders_beneath(run_.run_fd(), kDiscardedFolder);
    return discarded_fd_.get();
  }

  // Moves the entry `name` of `from` to `path` in the kept folder `which`.
  void move_to_kept(int from, const std::string& name, std::string_view which,
                    const std::string& path) {
    const int into = kept_below(which, path);
    if (::renameat2(from, name.c_str(), into, name_of(path).c_str(), RENAME_NOREPLACE) != 0)
      fail_with(errno, path);
  }

  void keep_copy(const std::string& path) {
    move_to_kept(upper_folder(path), name_of(path), kUnappliedFolder, path);
    out_.kept_in = kept_folder_shown(kept_name_) + "/" + std::string(kUnappliedFolder);
  }

  // Takes a folder the command renamed from its old path, if it is still the folder the command
  // began with.
  void take_folder(const WriteStep& step) {
    const files::UniqueFd real = real_folder(step.from);
    const std::string name = name_of(step.from);
    const std::optional<EntryIdentity> now = entry_identity(real.get(), name);
    if (!now || !step.expected || now->device != step.expected->device ||
        now->inode != step.expected->inode) {
      return keep(step.path, fmt::format(fmt::runtime(kNotMoved), step.from), false);
    }
    if (!moving_fd_) moving_fd_ = files::make_folders_beneath(run_.upper_fd(), moving_folder());
    const std::string slot = std::to_string(slots_++) + "-" + name;
    journal_.note_taking(waiting_path(slot), step.from);
    if (change_own_folder(real.get(), name, [&] {
          return ::renameat2(real.get(), name.c_str(), moving_fd_.get(), slot.c_str(),
                             RENAME_NOREPLACE);
        }) != 0) {
      fail_with(errno, step.path);
    }
    taken_.emplace(step.from, slot);
  }

  // Puts a folder taken from its old path at its new one; where that cannot be, back.
  void put_folder(const WriteStep& step) {
    const auto taken = taken_.find(step.from);
    if (taken == taken_.end()) return;  // not taken: said already
    int error = 0;
    try {
      const files::UniqueFd real = real_folder(step.path);
      const std::string name = name_of(step.path);
      if (change_own_folder(real.get(), name, [&] {
            return ::renameat2(moving_fd_.get(), taken->second.c_str(), real.get(), name.c_str(),
                               RENAME_NOREPLACE);
          }) != 0)
        error = errno;
    } catch (const std::system_error& e) {
      error = e.code().value();
    }
    if (error != 0) {
      give_back(step.from, taken->second);
      taken_.erase(taken);
      if (error == EEXIST) {
        return keep(step.path, "made by someone else while the command ran; not moved here", false);
      }
      fail_with(error, step.path);
    }
    taken_.erase(taken);
    journal_.note(JournalMark::kLanded, step.path);
    for (const MovedEntry& below : step.moved) {
      out_.applied.push_back({step.from + "/" + below.path, ChangeKind::kDeleted});
      out_.applied.push_back({step.path + "/" + below.path, ChangeKind::kAdded});
    }
  }

  static std::string waiting_path(const std::string& slot) { return moving_folder() + "/" + slot; }

  // Puts the folder taken into `slot` back at its old path `from`; where that fails, it stays in
  // the run's upper folder, which is then left in place, and `stranded` says where.
  void give_back(const std::string& from, const std::string& slot) {
    try {
      const files::UniqueFd real = real_folder(from);
      const std::string name = name_of(from);
      if (change_own_folder(real.get(), name, [&] {
            return ::renameat2(moving_fd_.get(), slot.c_str(), real.get(), name.c_str(),
                               RENAME_NOREPLACE);
          }) == 0) {
        return;
      }
      fail_with(errno, from);
    } catch (const std::system_error& e) {
      run_.keep_folder();
      const std::string why = fmt::format(
          "renamed by the command, but neither moved nor put back: it is in {}/upper/{} ({})",
          run_.shown_folder(), waiting_path(slot), e.code().message());
      apply_log().warning("A folder a command renamed, {}: {}", from, why);
      out_.stranded.push_back({from, why});
    }
  }

  void make_folder(const WriteStep& step) {
    const files::UniqueFd real = real_folder(step.path);
    const std::string name = name_of(step.path);
    if (change_own_folder(real.get(), name,
                          [&] { return ::mkdirat(real.get(), name.c_str(), 0700); }) != 0) {
      if (errno != EEXIST) fail_with(errno, step.path);
      return;  // made meanwhile: what goes in it is judged file by file
    }
    if (::fchmodat(real.get(), name.c_str(), step.mode & 07777, 0) != 0)
      fail_with(errno, step.path);
  }

  void set_mode(const WriteStep& step) {
    const files::UniqueFd real = real_folder(step.path);
    const std::string name = name_of(step.path);
    const std::optional<EntryIdentity> now = entry_identity(run_.root_fd(), step.path);
    if (!now || !step.expected || (now->mode & 07777) != (step.expected->mode & 07777)) return;
    if (::fchmodat(real.get(), name.c_str(), step.mode & 07777, 0) != 0)
      fail_with(errno, step.path);
  }

  // Where a version about to be put into the project waits: an entry of a folder of the run's on
  // the project's file system, and its path in the run's folder as the journal names it.
  struct Staged {
    int dir = -1;
    std::string name;
    std::string in_run;
  };

  // Puts the command's version of a file (kPlace: its entry in the upper folder) or another name of
  // a project file (kLink) at the step's path, in place of what the project holds there, which is
  // the step's `expected`: as the user's shell does, a new file renamed over the name, so that the
  // other names of what was there (inside the project or outside it) keep their content. What it
  // held is moved to the kept folder first, never written into: no step truncates a file.
  void place(const WriteStep& step) {
    const std::string name = name_of(step.path);
    files::UniqueFd real;
    try {
      real = real_folder(step.path);
    } catch (const std::system_error&) {
      return keep(step.path, std::string(kFolderChanged), step.upper);
    }
    Staged staged{.dir = -1, .name = name, .in_run = "upper/" + step.path};
    bool plain = true;
    if (step.kind == StepKind::kLink) {
      if (std::optional<Staged> link = staged_link(step)) {
        staged = std::move(*link);
        plain = false;
      } else if (!step.upper) {
        // Another name of a file the command changed: it keeps what it holds, as when the
        // command had replaced the file rather than written into it.
        apply_log().info("{} keeps its content: no name of {} could be made there", step.path,
                         step.from);
        return;
      }
    }
    if (staged.dir < 0) staged.dir = upper_folder(step.path);
    const int from = staged.dir;
    // Moves the staged entry into the project with `flags`: this process's own change of the name.
    const auto into_project = [&](unsigned flags) {
      return change_own_folder(real.get(), name, [&] {
        return ::renameat2(from, staged.name.c_str(), real.get(), name.c_str(), flags);
      });
    };
    const auto drop_staged = [&] {
      if (!plain) ::unlinkat(from, staged.name.c_str(), 0);
    };
    const std::optional<EntryIdentity> now = entry_identity(real.get(), name);
    const std::optional<EntryIdentity> expected = expected_of(step);
    if (now != expected) {
      drop_staged();
      return keep(step.path, std::string(kChanged), step.upper);
    }
    if (plain) make_plain(from, staged.name, step.path);
    if (!step.expected) {
      if (into_project(RENAME_NOREPLACE) != 0) {
        const int error = errno;
        drop_staged();
        if (error == EEXIST) return keep(step.path, std::string(kChanged), step.upper);
        fail_with(error, step.path);
      }
      landed(step.path, ChangeKind::kAdded);
      return;
    }
    // The copy's folder exists before anything is swapped.
    const bool copied = !uncopied_.contains(step.path);
    const int into = copied ? kept_below(kReplacedFolder, step.path) : -1;
    journal_.note_swap(step.path, *expected, staged.in_run);
    if (into_project(RENAME_EXCHANGE) != 0) {
      const int error = errno;
      drop_staged();
      fail_with(error, step.path);
    }
    // What came back is what the project held; another version means someone wrote it between
    // the look and the swap: theirs goes back.
    if (!same_file(entry_identity(from, staged.name), *expected)) {
      if (into_project(RENAME_EXCHANGE) != 0) return held_in_run(step.path, staged.in_run, errno);
      drop_staged();
      return keep(step.path, std::string(kChanged), step.upper);
    }
    // What the project held is now at the staged name: kept, or (beyond the budget) unnamed.
    const files::UniqueFd old(::openat(from, staged.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!copied) {
      ::unlinkat(from, staged.name.c_str(), 0);
    } else if (::renameat2(from, staged.name.c_str(), into, name.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      if (into_project(RENAME_EXCHANGE) != 0) return held_in_run(step.path, staged.in_run, error);
      drop_staged();
      fail_with(error, step.path);  // swapped back: the project holds what it held
    }
    left_other_names(*step.expected, old.get(), copied ? into : -1, name, step.path);
    landed(step.path, ChangeKind::kModified);
  }

  // A new name, in the run's stage folder, of the project's file at the step's `from`, which must
  // still be its `source`; none where it is not or no name can be made there.
  std::optional<Staged> staged_link(const WriteStep& step) {
    try {
      const files::UniqueFd folder = real_folder(step.from);
      const std::string from_name = name_of(step.from);
      if (!step.source || !same_file(entry_identity(folder.get(), from_name), *step.source))
        return std::nullopt;
      if (!stage_fd_) stage_fd_ = files::make_folders_beneath(run_.run_fd(), kStageFolder);
      const std::string slot = "link-" + std::to_string(slots_++);
      if (::linkat(folder.get(), from_name.c_str(), stage_fd_.get(), slot.c_str(), 0) != 0)
        return std::nullopt;
      const files::UniqueFd made(
          ::openat(stage_fd_.get(), slot.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat status {};
      if (!made || ::fstat(made.get(), &status) != 0 ||
          !same_file(EntryIdentity::of(status), *step.source)) {
        ::unlinkat(stage_fd_.get(), slot.c_str(), 0);
        return std::nullopt;
      }
      // The new name changed the file's change time, which its other names show.
      changed_file(*step.source, made.get());
      return Staged{stage_fd_.get(), slot, std::string(kStageFolder) + "/" + slot};
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }

  // After a name of the file `then` (open at `fd`) left the project (to the kept folder `into`
  // as `name`, or unnamed where `into` is -1): where the file still has other names, notes what
  // this apply left of it for the steps at those names, and makes the kept copy a file of its
  // own, so that a later write through another name never changes what is kept.
  void left_other_names(const EntryIdentity& then, int fd, int into, const std::string& name,
                        const std::string& path) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (status.st_nlink <= (into >= 0 ? 1U : 0U)) return;
    if (into >= 0) detach_kept(into, name, path);
    // Noted after the kept name went, whose going changed the time once more.
    changed_file(then, fd);
  }

  // What the project should hold at the step's path: what it held when the command began, or,
  // for a file of several names that this apply changed through another name, what that left.
  std::optional<EntryIdentity> expected_of(const WriteStep& step) const {
    if (!step.expected) return std::nullopt;
    const auto changed = changed_files_.find({step.expected->device, step.expected->inode});
    if (changed != changed_files_.end() && changed->second.first == *step.expected)
      return changed->second.second;
    return step.expected;
  }

  // Notes what this apply left of the file `then` (a file of several names), for its other names.
  void changed_file(const EntryIdentity& then, int fd) {
    struct stat left {};
    if (::fstat(fd, &left) != 0) return;
    const auto [at, added] =
        changed_files_.try_emplace({then.device, then.inode}, then, EntryIdentity::of(left));
    if (!added) at->second.second = EntryIdentity::of(left);
  }

  // The kept copy `name` of `into` is still a name of a file that has other names, which a write
  // through one of them would change: it becomes a copy of its own. A file this process may not
  // read stays as it is (said in the log).
  void detach_kept(int into, const std::string& name, const std::string& path) {
    // The name is out of the project already: a copy that cannot be made leaves the kept name as
    // it is, and the step stands.
    const std::string spare = name + ".copying";
    bool made = false;
    try {
      const files::UniqueFd source(
          ::openat(into, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!source) fail_with(errno, path);
      files::UniqueFd copy(::openat(into, spare.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!copy) fail_with(errno, path);
      made = true;
      files::copy_with_metadata(source.get(), std::move(copy), path, path);
      if (::renameat(into, spare.c_str(), into, name.c_str()) != 0) fail_with(errno, path);
    } catch (const std::exception& e) {
      if (made) ::unlinkat(into, spare.c_str(), 0);
      apply_log().warning(
          "The kept copy of {} is still a name of the file its other names hold: {}", path,
          e.what());
    }
  }

  // Leaves the upper file `name` as the same command leaves it outside the overlay: without the
  // overlay's attributes, and without setuid and setgid bits (said).
  void make_plain(int upper_fd, const std::string& name, const std::string& path) {
    struct stat status {};
    if (::fstatat(upper_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      fail_with(errno, path);
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return;
    process::strip_overlay_attributes(upper_fd, name);
    if (S_ISLNK(status.st_mode)) return;
    if ((status.st_mode & (S_ISUID | S_ISGID)) == 0) return;
    if (::fchmodat(upper_fd, name.c_str(), status.st_mode & 01777, 0) != 0) fail_with(errno, path);
    out_.setid_dropped.push_back(path);
  }

  void landed(const std::string& path, ChangeKind kind) {
    out_.applied.push_back({path, kind});
    journal_.note(JournalMark::kLanded, path);
  }

  // The command's version of `path` is in place, but what the project held could be neither
  // kept nor put back: it stays in the run's upper folder, which is not removed.
  void held_in_run(const std::string& path, const std::string& in_run, int error) {
    run_.keep_folder();
    out_.applied.push_back({path, ChangeKind::kModified});  // unjournaled: see dead_runs.hpp
    const std::string why =
        fmt::format("the command's version is in place; what it held before is in {}/{} ({})",
                    run_.shown_folder(), in_run, std::strerror(error));
    apply_log().warning("Applying a command's write to {}: {}", path, why);
    out_.stranded.push_back({path, why});
  }

  void remove(const WriteStep& step) {
    const std::string name = name_of(step.path);
    const files::UniqueFd real = real_folder(step.path);
    const std::optional<EntryIdentity> expected = expected_of(step);
    if (!expected || entry_identity(real.get(), name) != expected)
      return keep(step.path, std::string(kChangedNotRemoved), false);
    const bool copied = !uncopied_.contains(step.path);
    const int into = copied ? kept_below(kReplacedFolder, step.path) : discarded_folder();
    const std::string kept_name = copied ? name : std::to_string(discarded_++);
    // Moves the name between the project and `into`: this process's own change of the name.
    const auto move_name = [&](int from, const std::string& from_name, int to,
                               const std::string& to_name) {
      return change_own_folder(real.get(), name, [&] {
        return ::renameat2(from, from_name.c_str(), to, to_name.c_str(), RENAME_NOREPLACE);
      });
    };
    if (move_name(real.get(), name, into, kept_name) != 0) fail_with(errno, step.path);
    if (!same_file(entry_identity(into, kept_name), *expected)) {
      if (move_name(into, kept_name, real.get(), name) != 0) fail_with(errno, step.path);
      return keep(step.path, std::string(kChangedNotRemoved), false);
    }
    // Moving a name away changes the file's change time, which its other names show.
    if (S_ISREG(expected->mode)) {
      const files::UniqueFd moved(
          ::openat(into, kept_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      left_other_names(*step.expected, moved.get(), copied ? into : -1, kept_name, step.path);
    }
    landed(step.path, ChangeKind::kDeleted);
  }

  void remove_folder(const WriteStep& step) {
    const files::UniqueFd real = real_folder(step.path);
    const std::string name = name_of(step.path);
    const auto remove_name = [&] { return ::unlinkat(real.get(), name.c_str(), AT_REMOVEDIR); };
    if (change_own_folder(real.get(), name, remove_name) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) fail_with(errno, step.path);
    // What was not removed below it is named already; else someone made something there.
    const auto below = unremoved_.lower_bound(step.path + "/");
    const bool named = below != unremoved_.end() && is_below(*below, step.path);
    unremoved_.insert(step.path);
    if (!named) {
      out_.kept.push_back(
          {step.path, "it holds what was made there while the command ran; not removed"});
    }
  }

  CommandOverlay& run_;
  AppliedReport& out_;
  std::set<std::string> uncopied_;
  std::string group_;
  RunJournal journal_;
  // What was to be removed and was not.
  std::set<std::string> unremoved_;
  std::string kept_name_;
  files::UniqueFd kept_fd_;
  files::UniqueFd replaced_fd_;
  files::UniqueFd unapplied_fd_;
  files::UniqueFd discarded_fd_;
  files::UniqueFd moving_fd_;
  files::UniqueFd stage_fd_;
  OpenFolder upper_below_;
  OpenFolder replaced_below_;
  OpenFolder unapplied_below_;
  // The folders taken from their old paths and not yet put at their new ones: the slot each is
  // in, in the run's kept folder.
  std::map<std::string, std::string> taken_;
  unsigned slots_ = 0;
  unsigned discarded_ = 0;
  // The files of several names this apply changed, by device and inode: what they were when the
  // command began, and what the apply left.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<EntryIdentity, EntryIdentity>>
      changed_files_;
};

// One report of a project at a time: two commands that end together apply one after the other.
std::mutex& apply_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool replaces(const WriteStep& step) {
  return (step.kind == StepKind::kPlace || step.kind == StepKind::kLink ||
          step.kind == StepKind::kRemove) &&
         step.expected.has_value();
}

// Decides what of the entries the steps replace or remove goes without a copy: what the goal's
// own commands made, and beyond the budget (what git ignored when the goal began last); the
// latter are named in `out.uncopied`.
std::set<std::string> choose_uncopied(const std::vector<WriteStep>& steps,
                                      const ApplyOptions& options, AppliedReport& out) {
  std::set<std::string> uncopied;
  std::vector<const WriteStep*> ranked;
  std::vector<const WriteStep*> ignored;
  for (const WriteStep& step : steps) {
    if (!replaces(step)) continue;
    if (options.made_by_goal && options.made_by_goal(step.path)) {
      uncopied.insert(step.path);
    } else if (options.ignored_at_start && options.ignored_at_start(step.path)) {
      ignored.push_back(&step);
    } else {
      ranked.push_back(&step);
    }
  }
  ranked.insert(ranked.end(), ignored.begin(), ignored.end());
  std::uint64_t used = 0;
  for (const WriteStep* step : ranked) {
    const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(step->expected->size, 0));
    if (used + bytes <= options.copy_budget) {
      used += bytes;
      continue;
    }
    uncopied.insert(step->path);
    out.uncopied.push_back({step->path, bytes});
  }
  return uncopied;
}

// Throws unless the project's file system has room for `bytes` and some to spare.
void check_room(int root_fd, std::uint64_t bytes) {
  struct statvfs space {};
  if (::fstatvfs(root_fd, &space) != 0) fail_with(errno, "the project's file system");
  const std::uint64_t free_bytes = std::uint64_t{space.f_bavail} * space.f_frsize;
  if (free_bytes < bytes + kRoomToSpare) {
    throw std::runtime_error(fmt::format(
        "there is no room to keep copies of what it replaces first ({} needed, {} free)",
        size_in_words(bytes + kRoomToSpare), size_in_words(free_bytes)));
  }
}

// The project root takes the mode the command gave the root of its view, unless someone else
// changed it meanwhile.
void apply_root_mode(const CommandOverlay& run, AppliedReport& out) {
  struct stat upper {
  }, root{};
  if (::fstat(run.upper_fd(), &upper) != 0 || ::fstat(run.root_fd(), &root) != 0) return;
  const mode_t wanted = upper.st_mode & 07777;
  if (wanted == run.root_mode()) return;
  if ((root.st_mode & 07777) != run.root_mode())
    return out.kept.push_back({".", "its mode " + std::string(kChanged)});
  if (::fchmod(run.root_fd(), wanted) != 0)
    out.failed.push_back({".", std::error_code(errno, std::generic_category()).message()});
}

}  // namespace

AppliedReport apply_write_report(CommandOverlay& run, const ProjectStats& before,
                                 const ApplyOptions& options) {
  AppliedReport out;
  const process::WriteReport report = process::read_write_report(run.upper_fd());
  out.complete = report.complete;
  // Reading what the command wrote back with the same bytes takes longest: done before the lock.
  const SameBytesFound found = compare_rewritten(run.root_fd(), run.upper_fd(), report);
  const std::lock_guard lock(apply_mutex());
  if (report.entries.empty()) {
    apply_root_mode(run, out);
    return out;
  }
  const std::vector<WriteStep> steps = plan_writes(run, report, before, options, found, out);
  const std::set<std::string> uncopied = choose_uncopied(steps, options, out);
  std::vector<PendingWrite> pending;
  // What copying the pending paths takes: a path is copied where it first comes, if it existed.
  std::uint64_t copied_bytes = 0;
  std::set<std::string> listed;
  const auto add_pending = [&](std::string path, bool existed, std::uint64_t bytes) {
    if (listed.insert(path).second && existed) copied_bytes += bytes;
    pending.push_back({std::move(path), existed});
  };
  for (const WriteStep& step : steps) {
    if (step.kind == StepKind::kPutFolder) {
      for (const MovedEntry& below : step.moved) {
        add_pending(step.from + "/" + below.path, true, below.bytes);
        add_pending(step.path + "/" + below.path, false, 0);
      }
    }
    if ((step.kind != StepKind::kPlace && step.kind != StepKind::kLink &&
         step.kind != StepKind::kRemove) ||
        uncopied.contains(step.path)) {
      continue;
    }
    add_pending(step.path, step.expected.has_value(),
                step.expected ? step.expected->file_bytes() : 0);
  }
  Applier applier(run, out, uncopied, options.kept_group);
  if (options.before_applying && !pending.empty()) {
    try {
      check_room(run.root_fd(), copied_bytes);
      options.before_applying(pending);
    } catch (const std::exception& e) {
      const std::string why = std::string("nothing was applied: ") + e.what();
      // Every step is named but a folder's take, which its put names.
      for (const WriteStep& step : steps) {
        if (step.kind == StepKind::kKeep) {
          applier.apply(step);
        } else if (step.kind != StepKind::kTakeFolder) {
          applier.fail(step, why);
        }
      }
      return out;
    }
  }
  for (const WriteStep& step : steps)
    applier.apply(step);
  applier.finish();
  // Last: a root the command made read-only still takes what lands in it.
  apply_root_mode(run, out);
  return out;
}

}  // namespace vilmep
