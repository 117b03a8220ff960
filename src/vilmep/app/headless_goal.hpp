// The unattended goal run: with --goal on the command line, the application
// starts this once at mount, as a background task, after the start-up sign-in
// task.
//
//   app.start_background_task(headless_goal());
//
// It reads the goal file (a regular file of strict UTF-8, as goals files are), refuses a goal
// with no text or one too long for the models ("CLI goal refused. <cause>" on the screen and
// on standard error, goal_status FAILURE, before any model call or sign-in wait), waits for the
// start-up sign-in, refuses to go on
// without a signed-in user, then runs the goal workflow on the file's text as
// the current goal task
// (`current_goal_task`) and waits for it. With --exit it writes one outcome
// line to standard error and closes the application when the goal has ended:
//
//   "CLI goal completed successfully."          goal_status SUCCESS, the due commit made
//   "CLI goal completed; not committed: <cause>"   goal_status SUCCESS, a due commit not made
//                                                (goal_not_committed: a refusing hook, a merge
//                                                in progress, ...)
//   "CLI goal completed; committed <files>; ..."  goal_status SUCCESS, the commit made but
//                                                files of the goal's left out of it or the
//                                                staging area left behind (goal_commit_caveat)
//   "CLI goal failed. <cause>"                   goal_status FAILURE, with the cause
//                                                the screen gave (goal_failure_cause)
//   "CLI goal did not complete successfully."    no outcome, or the wait for
//   the goal failed
//
// A failed or cancelled goal's outcome line is followed there by the files it left changed and
// how to restore them, as the screen gave them (goal_left_changed).
//
// A goal cancelled while it runs writes "CLI goal cancelled by user." and
// leaves the application open. Failures to read the file, a missing sign-in and
// errors of the run itself are reported in the output area, the log and on
// standard error. Cancellation of this coroutine outside the goal wait passes
// through silently. Loop thread only.
//
// Under CI (the variable CI set to anything but "", "0", "false" or "no"), a run with --goal has
// no one to answer its questions: a question the goal asks (the plan's, a clarifying one) ends
// the goal as failed with kNoOneToAnswer, which names --full-auto, instead of waiting forever.
#pragma once

#include <string_view>

#include "base/aio/awaitable.hpp"

namespace vilmep {

struct SessionStore;

inline constexpr std::string_view kNoOneToAnswer =
    "The goal asked a question, and no one can answer it in this run (CI is set): run it with "
    "--full-auto, which accepts the plan and asks no clarifying questions.";

aio::Awaitable<void> headless_goal();

// Whether the session runs a goal from the command line where no one answers questions (CI).
bool no_one_answers(const SessionStore& store);

}  // namespace vilmep
