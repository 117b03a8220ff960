// The interactive runners of the goal workflow, from the goal text to the accepted plan (or, for
// an epic, to the saved goals file). The workflow driver calls them in its fixed order; they
// take no arguments beyond one flag and pass their results on only through the goal record and
// the workflow state.
//
//   co_await prep_system(user_input, continue_previous);  // a fresh goal record
//   attach_epic_context(epic_text);
//   co_await run_file_picker();                            // issue.files
//   co_await run_goal_questioner(epic);                    // clarification, clarified_goal
//   co_await run_solution_planner(issue.full_auto);        // proposal, dev_time, files
//   co_await run_epic_planner(issue.full_auto);            // epic map and goals file
//
// Every runner lets errors and aio::Cancelled reach its caller (preparation absorbs only the
// failures of the command-line directive merge). Loop thread only.
#pragma once

#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"

namespace vilmep::goal_pipeline {

// Clears what the user allowed for the previous goal: the current goal record's yolo flag, then
// the approved MCP invocations, then the approved shell commands.
void reset_goal_authorizations();

// Builds the goal record from `user_input`, merges the command-line directives of a --goal
// session, initialises a new project, summarises the previous goal when continuing, shows the
// goal and refreshes the file list and the code-base index.
aio::Awaitable<void> prep_system(std::string user_input, bool continue_previous = false);

// Stores `epic_text` (unchanged) as the goal record's epic_text when it is not blank.
void attach_epic_context(std::optional<std::string> epic_text);

// Asks the file picker for the goal's relevant files (once more after an empty answer), stores
// them as the goal record's files and lists them.
aio::Awaitable<void> run_file_picker();

// Up to MAX_CLARIFICATION_ROUNDS rounds of clarifying questions, each followed by a rewrite of
// the goal; in epic mode the result also becomes the epic map's "text".
aio::Awaitable<void> run_goal_questioner(bool epic = false);

// Proposes a plan and, unless `auto_accept`, lets the user accept it, edit the goal or give
// feedback until a plan is accepted into the goal record.
aio::Awaitable<void> run_solution_planner(bool auto_accept = false);

// Splits the epic into goals and, unless `auto_accept`, lets the user accept, edit the epic or
// give feedback; then asks for the goal directives, fills the epic map and writes the goals file.
aio::Awaitable<void> run_epic_planner(bool auto_accept = false);

}  // namespace vilmep::goal_pipeline
