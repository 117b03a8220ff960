// What the goal's file tools last read and wrote of each project file, so that a write, a patch
// or a delete never lands on content the goal does not know (another writer's save, another
// program's commit), and a revert never undoes what someone else wrote after the goal.
//
//   note_file_read(file, version);                      // view_file, with what it read
//   if (would_lose_update(file, now)) ...;              // the edit tools refuse: read it again
//   if (read_needed_before_write(file, now) != ReadNeed::kNone) ...;   // save_file refuses
//   note_file_written(file, before, contents);          // after a write by a file tool
//   if (!still_as_written(issue, relative)) ...;         // revert leaves the file alone
//   if (holds_unseen_change(issue, file)) ...;           // a command's write would replace it
//
// Versions are compared by content (SHA-256) where the bytes were read whole, else by the file's
// status. The record is the goal record's `seen_files`, keyed by the path below the resolved
// root (ProjectFile::relative()). Blocking reads: worker threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep {

// A present file whose bytes are `bytes`.
FileVersion version_of_bytes(std::string_view bytes);

// A present file known only by its status `info`.
FileVersion version_of_status(const struct stat& info);

// Whether what is at `file` now is `version`: absent for an absent one; the same bytes for one
// known by content (a file too large to compare differs); the same status otherwise. Throws
// what opening the file throws, but for its absence.
bool holds_version(const ProjectFile& file, const FileVersion& version);

// The current goal's tools read `file` as `version`.
void note_file_read(const ProjectFile& file, const FileVersion& version);

// A tool of the current goal changed `file` from `before` to `after` (none: it removed the
// file). `after` becomes what the goal last wrote; it becomes what the goal last saw only when
// `before` was what it last saw, so that a model whose view was stale reads again before it
// writes the whole file.
void note_file_written(const ProjectFile& file, const FileVersion& before,
                       const std::optional<FileVersion>& after);

// Whether a write, patch or delete of `file`, which is `now` (current_version), would lose an
// update: it holds neither what the current goal's tools last read or wrote there, nor what the
// commands the goal ran left there, nor what it held at the goal's start (the start snapshot),
// whether or not the model read it through a tool. Where the start is not known (no start snapshot,
// a file it does not hold: created since, or ignored by git) a file the goal's tools never read nor
// wrote is the goal's to change (its copy is checkpointed first). An absent file loses nothing.
// Blocking (git may run).
bool would_lose_update(const ProjectFile& file, const FileVersion& now);

// What a whole-file write over `file`, which is `now`, needs first. A read is a view by the
// goal's tools, their own last write, or, for a file they never read nor wrote, the file's
// content at the goal's start (given in its context).
enum class ReadNeed {
  kNone,       // nothing: the file is absent, the goal's tools last read (or wrote) it as it is,
               // or they never did and it holds what it held at the goal's start (or that is
               // not known)
  kReadAgain,  // it changed since, whoever changed it (the user, another program, a command of
               // the goal or of the project), or was made during the goal by another
};
ReadNeed read_needed_before_write(const ProjectFile& file, const FileVersion& now);

// Whether `file` holds a change the goal never saw, so that a command's write
// over it replaces what the goal knew nothing of: not what its tools last read or wrote there,
// nor what its commands left there, nor one of the project's commands' outputs, nor what the file
// held at the goal's start (or, where the start is not known, made during the goal by another).
// Blocking (git may run).
bool holds_unseen_change(const Issue& issue, const ProjectFile& file);

// Whether the file at `relative` below `root` still holds what `issue`'s tools last wrote there
// (absent after a removal), or what the goal's commands left there (goal_writes.hpp); false
// when neither wrote it or it cannot be read.
bool still_as_written(const Issue& issue, const std::filesystem::path& root,
                      const std::string& relative);

// What the file at `file` is now: absent, or its bytes' version when it holds at most the
// compared size, else its status. Throws what opening it throws, but for its absence.
FileVersion current_version(const ProjectFile& file);

}  // namespace vilmep
