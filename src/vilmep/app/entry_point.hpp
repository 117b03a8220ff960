// One run of the program once its command line is read: the session record is registered, the
// application runs until it exits, what a goal's commands changed of the home's caches is undone
// (confinement/goal_caches.hpp), and the usage record is appended when --usage asked for one.
//
//   SessionStore store;
//   store.cli_options = command_line.cli_options;
//   return run_session(store, [](SessionStore& s) { return run_terminal_app(s); }, stderr);
//
// An error escaping the application does not end the program with a raw failure: it is logged,
// "Error: <message>" goes to `err`, the usage record is still written and the status is 1. A
// non-zero status of the application is kept.
// A run with --goal and --exit answers 1 unless the goal ended in success (so a failed,
// cancelled or never started goal is seen by scripts), and 3 when it succeeded but its due commit
// was not made; otherwise the status is 0, also when the usage record could not be written (which
// `err` then says).
#pragma once

#include <cstdio>
#include <functional>

#include "vilmep/session/session_store.hpp"

namespace vilmep {

// Builds, runs and tears down the application; answers its exit status after it has exited.
using AppRunner = std::function<int(SessionStore&)>;

// Gives `store` its MCP link manager when it has none, registers it with init_state (it must
// outlive the process's use of the state), runs `run_app` and appends the usage record. Answers
// the exit status.
int run_session(SessionStore& store, const AppRunner& run_app, std::FILE* err);

// The status of an unattended goal that succeeded but whose due commit was not made (a refusing
// hook, a merge in progress), or was made with git's staging area left behind: 1 is a failed
// goal, 2 a command line that cannot be read.
inline constexpr int kGoalNotCommittedStatus = 3;

// When the command line asked for an unattended goal with --exit: 1 when the session's last goal
// outcome is not "success", kGoalNotCommittedStatus when it is but its due commit was not made
// (WorkflowState::goal_not_committed) or left the staging area behind
// (WorkflowState::goal_staging_behind); else 0.
int unattended_goal_status(const SessionStore& store);

// The program's exit status from the application's own `app_status` (1 after an error, 128 + a
// stop signal, else 0): an error's 1 stands; a run of an unattended goal with --exit ends with
// the goal's status (unattended_goal_status), whatever ended the application; any other run with
// `app_status`.
int session_exit_status(const SessionStore& store, int app_status);

// When cli_options holds a non-empty "usage" entry, appends the session's totals to that file on
// an event loop of its own. A failure is logged, never raised, and said on `err`:
//   vilmep: usage not saved to /x/u.jsonl: /x/u.jsonl: No such file or directory
void append_session_usage(const SessionStore& store, std::FILE* err);

}  // namespace vilmep
