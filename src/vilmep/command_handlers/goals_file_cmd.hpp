// /load-goals <filename-or-path>: finds a goals file inside the project, reads and checks it,
// and works through its open goals with the goal sequencer, ticking each finished goal off in
// the file.
//
//   background_task(command_handlers::goals_file_cmd(context, params), "load goals");
//
// A bare name is looked up in the hidden project directory (.vilmep/plan.md), a name with a "/"
// or "\" below the project root. A name without an extension that is not found is tried again
// with ".md". Absolute paths (POSIX or Windows form, on any host) and paths whose resolved form
// (symbolic links followed) leaves the project root are refused. A file that cannot be found,
// read or resolved gives "Unable to load goals: " and the cause; a malformed one "Invalid goal
// file: " with the fault and its line. All file-system work runs on one worker thread.
//
// The load is published in `current_goals_file_reader_task` and the runner in
// `current_goals_iteration_task`, so the reset key stops either; each field is cleared at the
// end only while it still holds this command's task, and the input box is handed back once
// however the command ends. Loop thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/command_handlers/command_context.hpp"
#include "vilmep/session/named_file.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> goals_file_cmd(CommandContext context, std::vector<std::string> params);

using vilmep::is_absolute_path;

// The goals file `path_text` names, made absolute with symbolic links resolved, below `root`
// (resolved the same way) or equal to it. Throws std::invalid_argument for an absolute path or
// one that leaves the root; containment is judged by whole path components.
std::filesystem::path resolve_goal_file(std::string_view path_text,
                                        const std::filesystem::path& root);

// Resolves, reads and checks the goals file (with the ".md" retry above): the resolved file and
// its goal set. Throws GoalValidationError for a bad goals file, other errors as they come.
std::pair<std::filesystem::path, json::Json> load_goal_file(std::string_view path_text,
                                                            const std::filesystem::path& root);

}  // namespace vilmep::command_handlers
