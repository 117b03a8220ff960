// The files the program keeps in a project besides its configuration: the mark of a first-time
// set-up, the last goal and proposal, and the project's AGENTS.md that prompts embed.
//
//   if (!is_initialised()) mark_setup_started();
//   save_last_goal(goal_text);                     // .vilmep/last_goal.md
//
// Loop thread only; the paths are under the session's project root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vilmep {

// Whether first-time initialisation has completed for the current project: its .vilmepignore
// exists and no set-up is pending.
bool is_initialised();

// The pending mark of a first-time set-up: set when it begins, removed when it has completed.
// Throw std::system_error (or std::filesystem::filesystem_error) when the file cannot be written
// or removed.
void mark_setup_started();
void mark_setup_completed();

// Write the text to LAST_GOAL_FILE / LAST_PROPOSAL_FILE under the project root; a failure is
// logged, not raised.
void save_last_goal(std::string_view text);
void save_last_proposal(std::string_view text);
// The saved goal text; empty when there is none or it cannot be read.
std::string load_last_goal();

// The text of AGENTS.md in `project_root`; empty when absent or unreadable.
std::string get_agents_file_contents(const std::filesystem::path& project_root);

}  // namespace vilmep
