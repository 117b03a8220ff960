// What a run of a confined command leaves behind when vilmep is killed (SIGKILL, out of memory, a
// crash) during the command or while its report is applied, and the clean-up at the next start.
// While a report is applied, each step is noted in the run's journal (`.vilmep/runs/<run>/
// applied`), open for the whole apply: the path about to be swapped (with the identity of the
// user's file there and where the version swapped in waits: in the run's folder, or at a place in
// the project noted before it was made; where no two names can be swapped at once, the swap is a
// kept copy of the user's file followed by a rename over it, under the same note), a file about
// to be written in place (a program holds it open) once its whole copy is kept, a folder about to
// be taken from its old path to wait until it is put at its new one (both paths), the run's kept
// folder once it is made, a swap put back as it was, a new name about to be placed (with the
// identity of the command's file), then the path that landed, each note one write, so that a kill
// right after it finds it in the file. At start, every run folder whose lock
// (command_overlay.hpp) can be taken belongs to a process that no longer runs: what was about to
// be swapped and still waits is moved to `.vilmep/kept/<run>/unfinished/<path>` (the user's
// version, where the swap had happened, or the command's), a folder still waiting to
// `unfinished/<its old path>` (or back at its old path where it waits in the project), a file
// being written in place is written back from its kept copy (where it is still that file), what
// else the run left at places in the project is removed, the folder is removed, and when its
// report was applied in part the user is told which files landed (a swap that happened counts),
// that the rest did not, and for each file being swapped where the user's version is, by the
// project's paths.
//
//   RunJournal journal(run.run_fd());                      // apply_steps.cpp
//   journal.note_swap("src/a.py", theirs, "upper/src/a.py");
//   journal.note(JournalMark::kLanded, "src/a.py");
//   journal.note_taking("moving/3", "lib");                // a path of the run's folder
//   if (std::string said = clean_dead_runs(root); !said.empty()) cout(said, "yellow");
//
// Blocking file-system work: worker threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/files/unique_fd.hpp"

#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {

// How the journal names a place in the project: this, then a project path.
inline constexpr std::string_view kProjectPlace = "project:";

// kSwapping: a swap noted without the identity of the user's file (an older vilmep's journal);
// kPlaced: a place in the project where an entry of the run's may wait ("project:<path>");
// kUndone: a swap put back as it was; kPlacing: a new name about to be placed; kInPlace: a file
// about to be written in place.
enum class JournalMark : char {
  kSwapping = '~',
  kSwap = '=',
  kLanded = '+',
  kTaking = '>',
  kKeptIn = 'k',
  kPlaced = '*',
  kUndone = '-',
  kPlacing = '^',
  kInPlace = '!'
};

// The journal of the open run folder `run_fd`, made at the first note and open until the end.
class RunJournal {
 public:
  explicit RunJournal(int run_fd) : run_fd_(run_fd) {}

  // Notes `path`. Never throws (a failure is logged).
  void note(JournalMark mark, std::string_view path);
  // Notes that the project's folder `from` is about to wait at `waiting` (a path of the run's
  // folder, or kProjectPlace and a project path). Never throws (a failure is logged).
  void note_taking(std::string_view waiting, std::string_view from);
  // Notes that the project's file `path`, which is `theirs`, is about to be swapped with the
  // version waiting at `in_run` (a path of the run's folder, or kProjectPlace and a project path;
  // for a removal, where the user's version goes). Never throws.
  void note_swap(std::string_view path, const EntryIdentity& theirs, std::string_view in_run);
  // Notes that the command's file `ours` is about to be placed at the free name `path`: where the
  // project holds that very file there at the next start, it landed. Never throws.
  void note_placing(std::string_view path, const EntryIdentity& ours);
  // Notes that the project's file `path`, which is `theirs`, is about to be written in place with
  // the version waiting at `in_run` (as for note_swap), a whole copy of it being in the run's kept
  // folder (`replaced/<path>`): where the project holds that very file at the next start, it is
  // written back from that copy. Never throws.
  void note_in_place(std::string_view path, const EntryIdentity& theirs, std::string_view in_run);

 private:
  void write(const std::string& record, std::string_view path);

  int run_fd_;
  files::UniqueFd file_;
};

// Removes the dead runs of the project at `root` (see above); answers what to tell the user, ""
// when nothing. Never throws (failures are logged).
std::string clean_dead_runs(const std::filesystem::path& root);

}  // namespace vilmep
