// First-time preparation of a project: sign-in and balance gates, permission checks, the default
// configuration and ignore file, ".vilmep/" in an existing .gitignore, the user's review of the
// file types to index, and the first index refresh.
//
//   co_await index_bootstrap();   // reports everything itself; always back to command mode
//
// One set-up runs per project at a time: a run holds the lock SETUP_LOCK_FILE (an flock, see
// session/project_lock.hpp) from its permission check to its end; a run that finds it held says
// kSetupRunningElsewhere and does nothing.
//
// The file-type review shows how many files of each extension the index would summarise and
// lets the user add ignore patterns until they accept the list (full-auto goals accept at once).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

namespace vilmep {

inline constexpr std::string_view SETUP_LOCK_FILE = ".vilmep/setup.lock";
inline constexpr const char* kSetupRunningElsewhere =
    "The set-up of this project is running in another Vilmep; it is not run twice. Wait for it "
    "to finish.";

// Whether another run holds the set-up lock of the session's project. Throws what taking the
// lock throws (a link on the way).
bool setup_running_elsewhere();

// Runs the whole preparation. Errors are reported (red line, log, analytics) and end the run;
// cancellation passes after the input has been handed back.
aio::Awaitable<void> index_bootstrap();

// True when the project root and every existing file the preparation writes are writable;
// otherwise prints the report and answers false.
bool check_permissions();

// The review: the list to index when accepted (or in full-auto mode), an empty list when no file
// is left, nullopt when the user cancelled the pattern entry.
aio::Awaitable<std::optional<std::vector<std::string>>> prompt_file_analysis();

// Prints the table of file counts by extension and the proceed prompt; nothing for no files.
void print_file_counts(const std::vector<std::string>& all_files);

// The extension label of a path: "*" and all suffixes of its last name (".tar.gz"), or
// "(no ext.)".
std::string extension_label(std::string_view path);

}  // namespace vilmep
