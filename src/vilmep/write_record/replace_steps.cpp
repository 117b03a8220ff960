// How a command's version of a file takes the place of the project's file (StepApplier::replace,
// apply_steps.hpp), in one of three ways:
// - swapped: the two names exchanged at once (RENAME_EXCHANGE), then what the project held moved
//   to the kept folder;
// - where the file system cannot exchange names (FUSE such as bindfs or sshfs, NFS): the kept
//   copy first (another name of the project's file where the file system makes one, else a whole
//   copy), then the command's version renamed over the name;
// - where a running program holds the project's file open and no other name leads to it: a whole
//   copy kept first, then the command's version written into that very file, so that what the
//   program writes next lands in the project's file rather than in one no name leads to (a
//   database it keeps open, a log it appends to). Where the file has other names, it is replaced
//   as any other, and the answer says which program holds it and where its writes go now.
// Each way is noted in the run's journal before the project's name changes (dead_runs.hpp).
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/files.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/session/own_folder_changes.hpp"
#include "vilmep/write_record/apply_steps.hpp"
#include "vilmep/write_record/cross_device.hpp"
#include "vilmep/write_record/kept_copies.hpp"

namespace vilmep {
namespace {

// Whether a failed link(2) says that the file system makes no such name, rather than a fault.
bool makes_no_links(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// "python3 (pid 4121)", "python3 (pid 4121) and tail (pid 77)".
std::string named_holders(const std::vector<process::Holder>& holders) {
  std::string text;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += i + 1 == holders.size() ? " and " : ", ";
    // The name is the program's own choice: shown quoted where it would not show as it is.
    text += fmt::format("{} (pid {})",
                        holders[i].name.empty() ? std::string("a program")
                                                : text::quote_unprintable_name(holders[i].name),
                        holders[i].pid);
  }
  return text;
}

}  // namespace

void StepApplier::replace(const Swap& swap) {
  const WriteStep& step = swap.step;
  const int real = swap.real;
  const std::string& name = swap.name;
  const Place& from = swap.from;
  const bool copied = !uncopied_.contains(step.path);
  const bool in_place = holders_of(swap.expected) != nullptr && fits_in_place(swap);
  int into = -1;
  try {
    // The copy's folder exists before anything is swapped.
    if (copied || in_place) into = kept_below(kReplacedFolder, step.path);
  } catch (const std::exception&) {
    swap.drop_staged();
    throw;
  }
  if (in_place && write_in_place(swap, copied, into)) return;
  bool elsewhere = false;
  try {
    // On another file system than the project's entry, the copy itself is made first.
    elsewhere = copied && !same_mount(real, into);
    if (elsewhere) copy_entry(real, name, into, name);
  } catch (const std::exception&) {
    swap.drop_staged();
    throw;
  }
  const auto drop_copy = [&] {
    if (elsewhere) ::unlinkat(into, name.c_str(), 0);
  };
  if (elsewhere && !same_file(entry_identity(real, name), swap.expected)) {
    drop_copy();
    swap.drop_staged();
    return keep(step.path, std::string(kChanged), step.upper);
  }
  journal_.note_swap(step.path, swap.expected, from.journal);
  // The last look, right before the swap, at the whole status: a save of the same size with its
  // times put back shows a new change time.
  if (entry_identity(real, name) != swap.expected) {
    journal_.note(JournalMark::kUndone, step.path);
    drop_copy();
    swap.drop_staged();
    return keep(step.path, std::string(kChanged), step.upper);
  }
  // Exchanges the staged entry and the project's: this process's own change of the name.
  const auto exchange = [&] {
    return change_own_folder(real, name, [&] {
      return ::renameat2(from.dir, from.name.c_str(), real, name.c_str(), RENAME_EXCHANGE);
    });
  };
  if (exchange() != 0) {
    const int error = errno;
    if (error == EINVAL) return replace_by_rename(swap, copied, elsewhere, into);
    journal_.note(JournalMark::kUndone, step.path);
    drop_copy();
    swap.drop_staged();
    fail_with(error, step.path);
  }
  // What came back is what the project held; another version means someone wrote it between
  // the look and the swap: theirs goes back.
  if (!same_file(entry_identity(from.dir, from.name), swap.expected)) {
    if (exchange() != 0) return held_in_run(step.path, from, errno);
    journal_.note(JournalMark::kUndone, step.path);
    drop_copy();
    swap.drop_staged();
    return keep(step.path, std::string(kChanged), step.upper);
  }
  // What the project held now waits where the command's version did: kept, or (copied already,
  // or beyond the budget) unnamed.
  const files::UniqueFd old(::openat(from.dir, from.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!copied || elsewhere) {
    if (swap.plain) {
      ::unlinkat(from.dir, from.name.c_str(), 0);
    } else {
      unlink_place(from, swap.folder);
    }
  } else if (files::rename_noreplace(from.dir, from.name.c_str(), into, name.c_str()) != 0) {
    const int error = errno;
    if (exchange() != 0) return held_in_run(step.path, from, error);
    journal_.note(JournalMark::kUndone, step.path);
    swap.drop_staged();
    fail_with(error, step.path);  // swapped back: the project holds what it held
  }
  replaced(swap, old.get(), copied && !elsewhere ? into : -1, copied);
}

// Where the file system cannot swap two names at once: the kept copy first, then the command's
// version renamed over the name (the swap is noted in the journal already). A kill between the
// two leaves the user's file at its name, and the next start drops a kept name of it. What no
// exchange can close is the moment between the last look and the rename: a file someone renames
// over the name just then is replaced in turn.
void StepApplier::replace_by_rename(const Swap& swap, bool copied, bool elsewhere, int into) {
  const WriteStep& step = swap.step;
  const std::string& name = swap.name;
  // The kept copy at `into` that this step made (a name of the project's file, or a copy).
  bool linked = false;
  bool kept_here = elsewhere;
  const auto undo = [&] {
    if (kept_here) ::unlinkat(into, name.c_str(), 0);
    journal_.note(JournalMark::kUndone, step.path);
    swap.drop_staged();
  };
  try {
    if (copied && !elsewhere) {
      if (::linkat(swap.real, name.c_str(), into, name.c_str(), 0) == 0) {
        linked = kept_here = true;
      } else if (makes_no_links(errno)) {
        copy_entry(swap.real, name, into, name);
        kept_here = true;
      } else {
        fail_with(errno, step.path);
      }
    }
  } catch (const std::exception&) {
    undo();
    throw;
  }
  // What is kept is what the project holds, which nobody changed meanwhile: the last look
  // before the rename.
  const std::optional<EntryIdentity> now = entry_identity(swap.real, name);
  if (linked
          ? !same_file(entry_identity(into, name), swap.expected) || !same_file(now, swap.expected)
          : now != swap.expected) {
    undo();
    return keep(step.path, std::string(kChanged), step.upper);
  }
  const files::UniqueFd old(::openat(swap.real, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (change_own_folder(swap.real, name, [&] {
        return ::renameat(swap.from.dir, swap.from.name.c_str(), swap.real, name.c_str());
      }) != 0) {
    const int error = errno;
    undo();
    fail_with(error, step.path);
  }
  replaced(swap, old.get(), linked ? into : -1, copied);
}

// After the command's version took the name: the other names of what the project held (open at
// `old`; a name of it kept in `into`, or -1) follow, and what holds it open is said.
void StepApplier::replaced(const Swap& swap, int old, int into, bool copied) {
  const WriteStep& step = swap.step;
  left_other_names(*step.expected, old, into, swap.name, step.path);
  if (copied) kept_replaced(step.path);
  if (const std::vector<process::Holder>* holders = holders_of(swap.expected))
    say_held(step.path, *holders, old, into, swap.name);
  landed_at(swap.real, swap.name, step.path, ChangeKind::kModified);
}

const std::vector<process::Holder>* StepApplier::holders_of(const EntryIdentity& file) const {
  const auto found = holders_.find({file.device, file.inode});
  return found == holders_.end() ? nullptr : &found->second;
}

// Whether the project's file can take the command's version in place: a regular file no other
// name leads to, and a regular file of the command's (not another name of a project file).
bool StepApplier::fits_in_place(const Swap& swap) const {
  if (swap.step.kind != StepKind::kPlace || !S_ISREG(swap.expected.mode)) return false;
  struct stat ours {
  }, theirs{};
  return ::fstatat(swap.from.dir, swap.from.name.c_str(), &ours, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(ours.st_mode) &&
         ::fstatat(swap.real, swap.name.c_str(), &theirs, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(theirs.st_mode) && theirs.st_nlink == 1;
}

// Writes the command's version into the project's file itself, a whole copy of which is made in
// the kept folder `into` first (and removed after where nothing is kept of the path). False,
// with nothing changed, where the file cannot be opened for writing: it is replaced instead.
bool StepApplier::write_in_place(const Swap& swap, bool copied, int into) {
  const WriteStep& step = swap.step;
  const std::string& name = swap.name;
  try {
    copy_entry(swap.real, name, into, name);
  } catch (const std::exception&) {
    swap.drop_staged();
    throw;
  }
  const auto drop_copy = [&] { ::unlinkat(into, name.c_str(), 0); };
  const files::UniqueFd target(
      ::openat(swap.real, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!target) {
    drop_copy();
    return false;
  }
  // What was copied is what the project holds, which has no other name: the last look.
  struct stat status {};
  if (::fstat(target.get(), &status) != 0 || EntryIdentity::of(status) != swap.expected ||
      status.st_nlink != 1) {
    drop_copy();
    swap.drop_staged();
    keep(step.path, std::string(kChanged), step.upper);
    return true;
  }
  const std::string kept_at =
      kept_folder_shown(kept_name_) + "/" + std::string(kReplacedFolder) + "/" + step.path;
  journal_.note_in_place(step.path, swap.expected, swap.from.journal);
  try {
    const files::UniqueFd source(
        ::openat(swap.from.dir, swap.from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) fail_with(errno, step.path);
    files::write_over(source.get(), target.get(), step.path, step.path);
  } catch (const std::system_error& e) {
    // Written in part: the whole copy goes back in.
    try {
      const files::UniqueFd copy(::openat(into, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!copy) fail_with(errno, kept_at);
      files::write_over(copy.get(), target.get(), kept_at, step.path);
    } catch (const std::system_error& again) {
      run_.keep_folder();
      out_.stranded.push_back(
          {step.path, fmt::format("written in part ({}); what it held is in {} ({})",
                                  e.code().message(), kept_at, again.code().message())});
      return true;
    }
    journal_.note(JournalMark::kUndone, step.path);
    if (!copied) drop_copy();
    swap.drop_staged();
    throw;
  }
  swap.drop_staged();
  if (copied) {
    kept_replaced(step.path);
  } else {
    drop_copy();
  }
  landed_at(swap.real, name, step.path, ChangeKind::kModified);
  return true;
}

// Says that the programs `holders` held the project's file the step at `path` replaced (open at
// `old`), and where what they write goes now: into the kept copy (where `into` holds that very
// file as `name`), to its other names, or to a file no name leads to.
void StepApplier::say_held(const std::string& path, const std::vector<process::Holder>& holders,
                           int old, int into, const std::string& name) {
  struct stat file {
  }, kept{};
  std::string where = "a file no name leads to any more";
  if (::fstat(old, &file) == 0) {
    if (into >= 0 && ::fstatat(into, name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
        kept.st_dev == file.st_dev && kept.st_ino == file.st_ino) {
      where = kept_folder_shown(kept_name_) + "/" + std::string(kReplacedFolder) + "/" + path;
    } else if (file.st_nlink > 0) {
      where = "the file's other names, not to this one";
    }
  }
  out_.held.push_back({path, fmt::format("{} held it open; what it writes now goes to {}",
                                         named_holders(holders), where)});
}

}  // namespace vilmep
