// What a run of a confined command leaves behind when vilmep is killed (SIGKILL, out of memory, a
// crash) during the command or while its report is applied, and the clean-up at the next start.
// While a report is applied, each step is noted in the run's journal (`.vilmep/runs/<run>/
// applied`): the path about to be swapped or moved, then the path that landed. At start, every
// run folder whose lock (command_overlay.hpp) can be taken belongs to a process that no longer
// runs: what was about to be swapped and is still in its upper folder (the project's version or
// the command's) is moved to `.vilmep/kept/<run>/unfinished`, the folder is removed, and when its
// report was applied in part the user is told which files landed and that the rest did not.
//
//   note_applying(run.run_fd(), JournalMark::kLanded, "src/a.py");   // write_report.cpp
//   if (std::string said = clean_dead_runs(root); !said.empty()) cout(said, "yellow");
//
// Blocking file-system work: worker threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vilmep {

enum class JournalMark : char { kSwapping = '~', kLanded = '+' };

// Notes `path` in the journal of the open run folder `run_fd`. Never throws (a failure is logged).
void note_applying(int run_fd, JournalMark mark, std::string_view path);

// Removes the dead runs of the project at `root` (see above); answers what to tell the user, ""
// when nothing. Never throws (failures are logged).
std::string clean_dead_runs(const std::filesystem::path& root);

}  // namespace vilmep
