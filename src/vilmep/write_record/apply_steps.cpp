#include "vilmep/write_record/apply_steps.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/renames.hpp"
#include "base/log/logging.hpp"
#include "base/process/overlay.hpp"

#include "vilmep/session/own_folder_changes.hpp"
#include "vilmep/write_record/cross_device.hpp"
#include "vilmep/write_record/kept_copies.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kUnappliedFolder = "unapplied";
// The run's own folders: what goes without a copy, what waits to be swapped in, the folders a
// command renamed between their old paths and their new ones, the entries on their way out.
constexpr std::string_view kDiscardedFolder = "discarded";
constexpr std::string_view kStageFolder = "stage";
constexpr std::string_view kMovingFolder = "moving";
constexpr std::string_view kRemovingFolder = "removing";

constexpr std::string_view kChangedNotRemoved = "changed while the command ran; not removed";

logging::Logger& steps_log() {
  return logging::get_logger("vilmep.session");
}

std::string joined(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// Whether `now` is the folder (or any entry) `then` was: the same device and inode.
bool same_folder(const std::optional<EntryIdentity>& now, const EntryIdentity& then) {
  return now && now->device == then.device && now->inode == then.inode;
}

}  // namespace

void StepApplier::fail_with(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

StepApplier::StepApplier(CommandOverlay& run, AppliedReport& out, std::set<std::string> uncopied,
                         std::set<std::string> restorable, std::string group)
    : run_(run),
      out_(out),
      uncopied_(std::move(uncopied)),
      restorable_(std::move(restorable)),
      group_(std::move(group)),
      journal_(run.run_fd()) {}

void StepApplier::use_layer(const RunLayer& layer) {
  layer_ = layer;
  upper_below_ = {};
}

void StepApplier::apply(const WriteStep& step) {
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

void StepApplier::fail(const WriteStep& step, const std::string& why) {
  steps_log().warning("Cannot apply a command's write to {}: {}", step.path, why);
  out_.failed.push_back({step.path, why});
  if (step.kind == StepKind::kRemove) unremoved_.insert(step.path);
  if (step.kind == StepKind::kPlace || (step.kind == StepKind::kLink && step.upper)) {
    try {
      keep_copy(step.path);
    } catch (const std::exception& e) {
      steps_log().warning("Cannot keep the command's version of {}: {}", step.path, e.what());
    }
  }
}

void StepApplier::finish() {
  for (const auto& [from, waiting] : taken_)
    give_back(from, waiting);
  taken_.clear();
  if (restorable_list_.empty() || !kept_fd_) return;
  try {
    files::write_atomic_at(kept_fd_.get(), std::string(kRestorableList), restorable_list_,
                           {.new_file_mode = 0600});
  } catch (const std::exception& e) {
    // Unlisted, each copy counts as the user's only one: none is removed for the bound.
    steps_log().warning("Cannot list the kept copies git can give back: {}", e.what());
  }
}

// What the project held at `path` is kept in the run's `replaced` folder.
void StepApplier::kept_replaced(const std::string& path) {
  if (!restorable_.contains(path)) return;
  restorable_list_ += path;
  restorable_list_.push_back('\0');
}

files::UniqueFd StepApplier::real_folder(std::string_view path) const {
  return files::open_beneath(run_.root_fd(), parent_folder(path), O_RDONLY | O_DIRECTORY);
}

int StepApplier::upper_folder(std::string_view path) {
  return reopened(upper_below_, layer_.upper, parent_folder(layer_path(layer_, path)),
                  /*make=*/false);
}

int StepApplier::reopened(OpenFolder& last, int base, std::string_view relative, bool make) {
  if (!last.fd || last.path != relative) {
    last.fd = make ? files::make_folders_beneath(base, relative)
                   : files::open_beneath(base, relative, O_RDONLY | O_DIRECTORY);
    last.path = relative;
  }
  return last.fd.get();
}

int StepApplier::kept_below(std::string_view which, std::string_view path) {
  OpenFolder& last = which == kReplacedFolder ? replaced_below_ : unapplied_below_;
  return reopened(last, kept_folder(which), parent_folder(path), /*make=*/true);
}

int StepApplier::kept_folder(std::string_view which) {
  files::UniqueFd& folder = which == kReplacedFolder ? replaced_fd_ : unapplied_fd_;
  if (folder) return folder.get();
  if (!kept_fd_) {
    kept_fd_ = make_kept_folder(run_.root(), run_.name(), group_, &kept_name_);
    journal_.note(JournalMark::kKeptIn, kept_name_);
  }
  folder = files::make_folders_beneath(kept_fd_.get(), which);
  return folder.get();
}

int StepApplier::run_folder(std::string_view which) {
  auto found = run_folders_.find(which);
  if (found == run_folders_.end()) {
    found =
        run_folders_.emplace(std::string(which), files::make_folders_beneath(run_.run_fd(), which))
            .first;
  }
  return found->second.get();
}

// A new place for an entry on its way into or out of the project folder `near` (at `near_path`):
// in the run's folder `kind` where that lies on the same mount, else on the mount of `near` at its
// layer's root (a mount point, which nothing renames meanwhile) under a name of the run's own,
// which says what it is, noted in the journal before anything is made there.
StepApplier::Place StepApplier::place_near(int near, std::string_view near_path,
                                           std::string_view kind) {
  const std::string slot = std::to_string(slots_++);
  if (same_mount(near, run_.run_fd()))
    return {.dir = run_folder(kind), .name = slot, .journal = std::string(kind) + "/" + slot};
  Place place;
  std::string folder(near_path);
  if (!layer_.at.empty()) {
    try {
      files::UniqueFd layer_root =
          files::open_beneath(run_.root_fd(), layer_.at, O_RDONLY | O_DIRECTORY);
      if (same_mount(layer_root.get(), near)) {
        place.owned = std::move(layer_root);
        folder = layer_.at;
      }
    } catch (const std::system_error&) {
      // Beside `near` instead.
    }
  }
  if (!place.owned) place.owned = files::UniqueFd(::fcntl(near, F_DUPFD_CLOEXEC, 0));
  if (!place.owned) fail_with(errno, std::string(near_path));
  place.dir = place.owned.get();
  place.name = fmt::format(".vilmep-{}-{}-{}", run_.name(), kind, slot);
  place.journal = std::string(kProjectPlace) + joined(folder, place.name);
  journal_.note(JournalMark::kPlaced, place.journal);
  return place;
}

// Where `place` is, as the messages show it.
std::string StepApplier::shown(const Place& place) const {
  if (place.journal.starts_with(kProjectPlace)) return place.journal.substr(kProjectPlace.size());
  return run_.shown_folder() + "/" + place.journal;
}

// Removes the entry waiting at `place` (beside `near_path` in the project: this process's own
// change of that folder).
void StepApplier::unlink_place(const Place& place, std::string_view near_path) {
  if (!place.journal.starts_with(kProjectPlace)) {
    ::unlinkat(place.dir, place.name.c_str(), 0);
    return;
  }
  if (change_own_folder(place.dir, place.name,
                        [&] { return ::unlinkat(place.dir, place.name.c_str(), 0); }) != 0) {
    steps_log().warning("Cannot remove {}: {}", joined(near_path, place.name),
                        std::strerror(errno));
  }
}

void StepApplier::keep(const std::string& path, const std::string& why, bool has_copy) {
  if (!has_copy) unremoved_.insert(path);
  if (has_copy) keep_copy(path);
  out_.kept.push_back({path, why});
}

void StepApplier::keep_copy(const std::string& path) {
  const std::string name = name_of(path);
  move_entry(upper_folder(path), name, kept_below(kUnappliedFolder, path), name);
  out_.kept_in = kept_folder_shown(kept_name_) + "/" + std::string(kUnappliedFolder);
}

void StepApplier::landed(const std::string& path, ChangeKind kind) {
  out_.applied.push_back({path, kind});
  journal_.note(JournalMark::kLanded, path);
}

// The command's version of `path` is in place, but what the project held could be neither kept
// nor put back: it stays where it waited, which is not removed.
void StepApplier::held_in_run(const std::string& path, const Place& place, int error) {
  run_.keep_folder();
  out_.applied.push_back({path, ChangeKind::kModified});  // unjournaled: see dead_runs.hpp
  const std::string why =
      fmt::format("the command's version is in place; what it held before is in {} ({})",
                  shown(place), std::strerror(error));
  steps_log().warning("Applying a command's write to {}: {}", path, why);
  out_.stranded.push_back({path, why});
}

// Takes a folder the command renamed from its old path, if it is still the folder the command
// began with.
void StepApplier::take_folder(const WriteStep& step) {
  const files::UniqueFd real = real_folder(step.from);
  const std::string name = name_of(step.from);
  if (!step.expected || !same_folder(entry_identity(real.get(), name), *step.expected))
    return keep(step.path, fmt::format(fmt::runtime(kNotMoved), step.from), false);
  Place waiting = place_near(real.get(), parent_folder(step.from), kMovingFolder);
  journal_.note_taking(waiting.journal, step.from);
  if (change_own_folder(real.get(), name, [&] {
        return files::rename_noreplace(real.get(), name.c_str(), waiting.dir, waiting.name.c_str());
      }) != 0) {
    fail_with(errno, step.path);
  }
  // What the rename took is what was looked at, else someone put another folder there meanwhile:
  // theirs goes back.
  if (!same_folder(entry_identity(waiting.dir, waiting.name), *step.expected)) {
    if (give_back(step.from, waiting))
      keep(step.path, fmt::format(fmt::runtime(kNotMoved), step.from), false);
    return;
  }
  taken_.emplace(step.from, std::move(waiting));
}

// Puts a folder taken from its old path at its new one; where that cannot be, back.
void StepApplier::put_folder(const WriteStep& step) {
  const auto taken = taken_.find(step.from);
  if (taken == taken_.end()) return;  // not taken: said already
  const Place& waiting = taken->second;
  int error = 0;
  try {
    const files::UniqueFd real = real_folder(step.path);
    const std::string name = name_of(step.path);
    if (change_own_folder(real.get(), name, [&] {
          return files::rename_noreplace(waiting.dir, waiting.name.c_str(), real.get(),
                                         name.c_str());
        }) != 0)
      error = errno;
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  if (error != 0) {
    give_back(step.from, waiting);
    taken_.erase(taken);
    if (error == EEXIST)
      return keep(step.path, "made by someone else while the command ran; not moved here", false);
    fail_with(error, step.path);
  }
  taken_.erase(taken);
  journal_.note(JournalMark::kLanded, step.path);
  for (const MovedEntry& below : step.moved) {
    out_.applied.push_back({step.from + "/" + below.path, ChangeKind::kDeleted});
    out_.applied.push_back({step.path + "/" + below.path, ChangeKind::kAdded});
  }
}

// Puts the folder taken to `waiting` back at its old path `from`; where that fails, it stays
// where it waits, which is then left in place, and `stranded` says where (false).
bool StepApplier::give_back(const std::string& from, const Place& waiting) {
  try {
    const files::UniqueFd real = real_folder(from);
    const std::string name = name_of(from);
    if (change_own_folder(real.get(), name, [&] {
          return files::rename_noreplace(waiting.dir, waiting.name.c_str(), real.get(),
                                         name.c_str());
        }) == 0) {
      return true;
    }
    fail_with(errno, from);
  } catch (const std::system_error& e) {
    run_.keep_folder();
    const std::string why =
        fmt::format("renamed by the command, but neither moved nor put back: it is in {} ({})",
                    shown(waiting), e.code().message());
    steps_log().warning("A folder a command renamed, {}: {}", from, why);
    out_.stranded.push_back({from, why});
    return false;
  }
}

void StepApplier::make_folder(const WriteStep& step) {
  const files::UniqueFd real = real_folder(step.path);
  const std::string name = name_of(step.path);
  if (change_own_folder(real.get(), name,
                        [&] { return ::mkdirat(real.get(), name.c_str(), 0700); }) != 0) {
    if (errno != EEXIST) fail_with(errno, step.path);
    return;  // made meanwhile: what goes in it is judged file by file
  }
  try {
    // It keeps what the command gave it (owner, attributes, ACLs), then takes its mode.
    const files::UniqueFd made(
        ::openat(real.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const files::UniqueFd upper(::openat(upper_folder(step.path), name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made && upper) copy_attributes(upper.get(), made.get());
    set_folder_mode(real.get(), name, std::nullopt, step.mode, step.path);
  } catch (const std::system_error&) {
    // Left as it was: the folder just made goes again (if still empty).
    change_own_folder(real.get(), name,
                      [&] { return ::unlinkat(real.get(), name.c_str(), AT_REMOVEDIR); });
    throw;
  }
}

// Gives the folder `name` of `real` the mode `mode`, through the folder itself, never a link that
// took its place, and only where it is still the folder `expected` (when given).
void StepApplier::set_folder_mode(int real, const std::string& name,
                                  const std::optional<EntryIdentity>& expected, mode_t mode,
                                  const std::string& path) {
  // Opened for its path alone (whatever its mode lets), changed through that descriptor's link.
  const files::UniqueFd folder(
      ::openat(real, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) fail_with(errno, path);
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) fail_with(errno, path);
  if (expected && !same_folder(EntryIdentity::of(status), *expected)) return;
  if (::chmod(("/proc/self/fd/" + std::to_string(folder.get())).c_str(), mode & 07777) != 0)
    fail_with(errno, path);
}

void StepApplier::set_mode(const WriteStep& step) {
  const files::UniqueFd real = real_folder(step.path);
  const std::string name = name_of(step.path);
  const std::optional<EntryIdentity> now = entry_identity(run_.root_fd(), step.path);
  if (!now || !step.expected || now->device != step.expected->device ||
      now->inode != step.expected->inode || (now->mode & 07777) != (step.expected->mode & 07777))
    return;
  set_folder_mode(real.get(), name, step.expected, step.mode, step.path);
}

// Puts the command's version of a file (kPlace: its entry in the upper folder) or another name of
// a project file (kLink) at the step's path, in place of what the project holds there, which is
// the step's `expected`: as the user's shell does, a new file renamed over the name, so that the
// other names of what was there (inside the project or outside it) keep their content. What it
// held is moved to the kept folder first (copied there from another file system), never written
// into: no step truncates a file.
void StepApplier::place(const WriteStep& step) {
  const std::string name = name_of(step.path);
  const std::string_view folder = parent_folder(step.path);
  files::UniqueFd real;
  try {
    real = real_folder(step.path);
  } catch (const std::system_error&) {
    return keep(step.path, std::string(kFolderChanged), step.upper);
  }
  std::optional<Place> staged;
  if (step.kind == StepKind::kLink) {
    staged = staged_link(step, real.get(), folder);
    if (!staged && !step.upper) {
      // Another name of a file the command changed: it keeps what it holds, as when the command
      // had replaced the file rather than written into it.
      steps_log().info("{} keeps its content: no name of {} could be made there", step.path,
                       step.from);
      return;
    }
  }
  // The upper folder's own entry, where a rename brings it into place.
  const bool plain =
      !staged && !layer_.in_memory && same_mount(upper_folder(step.path), real.get());
  if (plain) {
    staged = Place{.dir = upper_folder(step.path),
                   .name = name,
                   .journal = "upper/" + layer_path(layer_, step.path)};
  } else if (!staged) {
    staged = staged_copy(step, real.get(), folder);
  }
  const Place& from = *staged;
  const auto drop_staged = [&] {
    if (plain) return;
    // A new name of a project file that goes changes that file's time once more.
    const files::UniqueFd staged_file(
        step.kind == StepKind::kLink && step.source
            ? ::openat(from.dir, from.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
            : -1);
    unlink_place(from, folder);
    if (staged_file) changed_file(*step.source, staged_file.get());
  };
  const std::optional<EntryIdentity> now = entry_identity(real.get(), name);
  const std::optional<EntryIdentity> expected = expected_of(step);
  if (now != expected) {
    drop_staged();
    return keep(step.path, std::string(kChanged), step.upper);
  }
  if (plain) make_plain(from.dir, from.name, step.path);
  if (!step.expected) {
    // A new name: placed only where nothing has it, whatever else came or went in its folder.
    if (const std::optional<EntryIdentity> ours = entry_identity(from.dir, from.name))
      journal_.note_placing(step.path, *ours);
    if (change_own_folder(real.get(), name, [&] {
          return files::rename_noreplace(from.dir, from.name.c_str(), real.get(), name.c_str());
        }) != 0) {
      const int error = errno;
      drop_staged();
      if (error == EEXIST) return keep(step.path, std::string(kChanged), step.upper);
      fail_with(error, step.path);
    }
    landed_at(real.get(), name, step.path, ChangeKind::kAdded);
    return;
  }
  replace({.step = step,
           .real = real.get(),
           .name = name,
           .folder = folder,
           .from = from,
           .plain = plain,
           .expected = *expected,
           .drop_staged = drop_staged});
}

// A file placed at `path` (the entry `name` of the project folder `real`) landed: noted, and
// what it is remembered for the other names that follow it.
void StepApplier::landed_at(int real, const std::string& name, const std::string& path,
                            ChangeKind kind) {
  if (const std::optional<EntryIdentity> now = entry_identity(real, name))
    landed_as_.insert_or_assign(path, *now);
  landed(path, kind);
}

// A new name, near the project folder `real` (at `folder`), of the project's file at the step's
// `from`, which must still be its `source`; none where it is not or no name can be made there.
std::optional<StepApplier::Place> StepApplier::staged_link(const WriteStep& step, int real,
                                                           std::string_view folder) {
  try {
    const files::UniqueFd anchor = real_folder(step.from);
    const std::string anchor_name = name_of(step.from);
    // Another name of the command's file follows what landed at its first name (a copy, where
    // it came from memory), else the project's file it names.
    const auto landed = landed_as_.find(step.from);
    const std::optional<EntryIdentity> source =
        !step.upper && landed != landed_as_.end() ? std::optional(landed->second) : step.source;
    if (!source || !same_file(entry_identity(anchor.get(), anchor_name), *source))
      return std::nullopt;
    Place place = place_near(real, folder, kStageFolder);
    const auto link = [&] {
      return ::linkat(anchor.get(), anchor_name.c_str(), place.dir, place.name.c_str(), 0);
    };
    const int linked = place.journal.starts_with(kProjectPlace)
                           ? change_own_folder(place.dir, place.name, link)
                           : link();
    if (linked != 0) return std::nullopt;
    const files::UniqueFd made(
        ::openat(place.dir, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!made || ::fstat(made.get(), &status) != 0 ||
        !same_file(EntryIdentity::of(status), *source)) {
      unlink_place(place, folder);
      return std::nullopt;
    }
    // The new name changed the file's change time, which its other names show.
    changed_file(*source, made.get());
    return place;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// A copy, near the project folder `real` (at `folder`), of the command's version of the step's
// path, made as the same command leaves it outside the overlay (make_plain). Throws
// std::system_error.
StepApplier::Place StepApplier::staged_copy(const WriteStep& step, int real,
                                            std::string_view folder) {
  const int upper = upper_folder(step.path);
  const std::string name = name_of(step.path);
  make_plain(upper, name, step.path);
  Place place = place_near(real, folder, kStageFolder);
  // In a project folder, each name the copy makes there is this process's own change.
  copy_entry(upper, name, place.dir, place.name, place.journal.starts_with(kProjectPlace));
  return place;
}

void StepApplier::remove(const WriteStep& step) {
  const std::string name = name_of(step.path);
  const std::string_view folder = parent_folder(step.path);
  const files::UniqueFd real = real_folder(step.path);
  const std::optional<EntryIdentity> expected = expected_of(step);
  if (!expected || entry_identity(real.get(), name) != expected)
    return keep(step.path, std::string(kChangedNotRemoved), false);
  const bool copied = !uncopied_.contains(step.path);
  const int into = copied ? kept_below(kReplacedFolder, step.path) : run_folder(kDiscardedFolder);
  // Moves a name between the project and `to`: this process's own change of the name.
  const auto move_name = [&](int from, const std::string& from_name, int to,
                             const std::string& to_name) {
    return change_own_folder(real.get(), name, [&] {
      return files::rename_noreplace(from, from_name.c_str(), to, to_name.c_str());
    });
  };
  if (same_mount(real.get(), into)) {
    const std::string kept_name = copied ? name : std::to_string(slots_++);
    // Noted first: a kill after the rename finds the user's version in the kept folder (a place
    // of the run's that never exists stands for it), or in the discarded folder.
    journal_.note_swap(
        step.path, *expected,
        joined(copied ? kReplacedFolder : kDiscardedFolder, copied ? step.path : kept_name));
    // The last look, right before the move, at the whole status (as for a swap).
    if (entry_identity(real.get(), name) != expected) {
      journal_.note(JournalMark::kUndone, step.path);
      return keep(step.path, std::string(kChangedNotRemoved), false);
    }
    if (move_name(real.get(), name, into, kept_name) != 0) {
      const int error = errno;
      journal_.note(JournalMark::kUndone, step.path);
      fail_with(error, step.path);
    }
    if (!same_file(entry_identity(into, kept_name), *expected)) {
      // Someone else's entry, which goes back; where its name was made again meanwhile, it stays
      // where it went, and is said: in the kept folder, or in the run's folder, which stays until
      // the next start keeps what it holds (the journal still names it).
      if (move_name(into, kept_name, real.get(), name) != 0) {
        const int error = errno;
        if (copied) journal_.note(JournalMark::kUndone, step.path);
        run_.keep_folder();
        const std::string where =
            copied ? joined(kept_folder_shown(kept_name_) + "/" + std::string(kReplacedFolder),
                            step.path)
                   : joined(run_.shown_folder() + "/" + std::string(kDiscardedFolder), kept_name);
        out_.stranded.push_back(
            {step.path, fmt::format("not removed, but moved aside: it is in {} ({})", where,
                                    std::strerror(error))});
        return;
      }
      journal_.note(JournalMark::kUndone, step.path);
      return keep(step.path, std::string(kChangedNotRemoved), false);
    }
    // Moving a name away changes the file's change time, which its other names show.
    if (S_ISREG(expected->mode)) {
      const files::UniqueFd moved(
          ::openat(into, kept_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      left_other_names(*step.expected, moved.get(), copied ? into : -1, kept_name, step.path);
    }
    if (copied) kept_replaced(step.path);
    return landed(step.path, ChangeKind::kDeleted);
  }
  // On another file system: the entry goes aside under a name of the run's, is copied into the
  // kept folder from there, and only then goes.
  const Place aside = place_near(real.get(), folder, kRemovingFolder);
  journal_.note_swap(step.path, *expected, aside.journal);
  if (move_name(real.get(), name, aside.dir, aside.name) != 0) fail_with(errno, step.path);
  const auto put_back = [&] {
    if (move_name(aside.dir, aside.name, real.get(), name) == 0) {
      journal_.note(JournalMark::kUndone, step.path);
      return true;
    }
    run_.keep_folder();
    out_.stranded.push_back(
        {step.path, fmt::format("not removed, but moved aside: it is in {} ({})", shown(aside),
                                std::strerror(errno))});
    return false;
  };
  if (!same_file(entry_identity(aside.dir, aside.name), *expected)) {
    if (put_back()) keep(step.path, std::string(kChangedNotRemoved), false);
    return;
  }
  if (copied) {
    try {
      copy_entry(aside.dir, aside.name, into, name);
    } catch (const std::system_error&) {
      if (put_back()) throw;
      return;
    }
  }
  const files::UniqueFd moved(
      ::openat(aside.dir, aside.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  unlink_place(aside, folder);
  if (S_ISREG(expected->mode)) left_other_names(*step.expected, moved.get(), -1, name, step.path);
  if (copied) kept_replaced(step.path);
  landed(step.path, ChangeKind::kDeleted);
}

void StepApplier::remove_folder(const WriteStep& step) {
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

// Leaves the upper file `name` as the same command leaves it outside the overlay: without the
// overlay's attributes, and without setuid and setgid bits (said).
void StepApplier::make_plain(int upper_fd, const std::string& name, const std::string& path) {
  struct stat status {};
  if (::fstatat(upper_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) fail_with(errno, path);
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return;
  process::strip_overlay_attributes(upper_fd, name);
  if (S_ISLNK(status.st_mode)) return;
  if ((status.st_mode & (S_ISUID | S_ISGID)) == 0) return;
  if (::fchmodat(upper_fd, name.c_str(), status.st_mode & 01777, 0) != 0) fail_with(errno, path);
  out_.setid_dropped.push_back(path);
}

// What the project should hold at the step's path: what it held when the command began, or, for
// a file of several names that this apply changed through another name, what that left.
std::optional<EntryIdentity> StepApplier::expected_of(const WriteStep& step) const {
  if (!step.expected) return std::nullopt;
  const auto changed = changed_files_.find({step.expected->device, step.expected->inode});
  if (changed != changed_files_.end() && changed->second.first == *step.expected)
    return changed->second.second;
  return step.expected;
}

// Notes what this apply left of the file `then` (a file of several names), for its other names.
void StepApplier::changed_file(const EntryIdentity& then, int fd) {
  struct stat left {};
  if (::fstat(fd, &left) != 0) return;
  const auto [at, added] =
      changed_files_.try_emplace({then.device, then.inode}, then, EntryIdentity::of(left));
  if (!added) at->second.second = EntryIdentity::of(left);
}

// After a name of the file `then` (open at `fd`) left the project (to the kept folder `into` as
// `name`, or unnamed where `into` is -1): where the file still has other names, notes what this
// apply left of it for the steps at those names, and makes the kept copy a file of its own, so
// that a later write through another name never changes what is kept.
void StepApplier::left_other_names(const EntryIdentity& then, int fd, int into,
                                   const std::string& name, const std::string& path) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  if (status.st_nlink <= (into >= 0 ? 1U : 0U)) return;
  if (into >= 0) detach_kept(into, name, path);
  // Noted after the kept name went, whose going changed the time once more.
  changed_file(then, fd);
}

// The kept copy `name` of `into` is still a name of a file that has other names, which a write
// through one of them would change: it becomes a copy of its own. A file this process may not read
// stays as it is (said in the log).
void StepApplier::detach_kept(int into, const std::string& name, const std::string& path) {
  // The name is out of the project already: a copy that cannot be made leaves the kept name as it
  // is, and the step stands.
  const std::string spare = name + ".copying";
  try {
    copy_entry(into, name, into, spare);
    if (::renameat(into, spare.c_str(), into, name.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(into, spare.c_str(), 0);
      fail_with(error, path);
    }
  } catch (const std::exception& e) {
    steps_log().warning("The kept copy of {} is still a name of the file its other names hold: {}",
                        path, e.what());
  }
}

}  // namespace vilmep
