// The goal sequencer: works through the open goals of a goal set one after another through the
// goal workflow, and ticks each goal that succeeds off in its goals file.
//
//   auto goal_set = std::make_shared<json::Json>(goals_file_reader(path));
//   EpicIterationStatus status = co_await goal_sequencer(services, goal_set, path);
//
// A set kept in a goals file is run from the file: it is read again before each goal, the first
// open goal as it now stands runs (a goal ticked by hand meanwhile is passed over, one added is
// run, a goal inserted above changes nothing), and a finished goal is ticked by its text. One run
// per goals file at a time: a run holds the lock goals_run_lock_path names, and a second run
// says the file is being run elsewhere and stops (STOPPED). A file that can no longer be read
// ends the run (FAILED, a red line). A set without a file runs its open goals by position.
//
// Each open goal runs through the session's goal workflow with the epic's text as context (an
// epic longer than MAX_EPIC_LENGTH characters is summarised once per run by epic_digest); its
// outcome is read from the workflow state's `goal_status`. A goal that succeeds gets `complete`
// set in the caller's goal set and, with a file, its status line ticked (completion marks,
// below). The first goal that does not succeed ends the run with FAILED; the goals after it never
// start. Its workflow's red line gave the cause of a failure; a goal that ended without an outcome
// gets the red line "Failed to complete goal: <text>". Then a yellow line says how many goals were
// not run and, for a goals file, how to go on: "Fix the cause, then run /load-goals <file> again:
// goals ticked complete are skipped." Nothing is caught: an invalid
// goal set (GoalValidationError), a failed epic summary and cancellation reach the caller.
//
// Completion marks rewrite only the status lines of the goals they tick (or insert one under the
// goal's marker line), keeping every other byte and each line's own break; the file is divided
// into lines and its markers counted exactly as the reader does. The file is replaced atomically
// and keeps its mode; read and write failures are logged as warnings on "vilmep.goal_sequencer"
// and the run goes on.
//
// The goal workflow is reached through the GoalSequencerServices the caller gives (the commands
// give those of the session's services record; tests give scripted ones); a run without one fails
// with std::runtime_error.
// Loop thread only; the goals file is read and ticked on a worker thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/enums.hpp"

namespace vilmep {

struct GoalSequencerServices {
  // Runs one goal from its text in goal mode, with `epic_text` as context when set; records the
  // outcome in `goal_status` of the workflow state (SUCCESS when the goal was completed).
  std::function<aio::Awaitable<void>(std::string user_input, std::optional<std::string> epic_text)>
      goal_pipeline;
};

// Validates `goal_set` and runs its open goals in list order (see above). `filename` is the goals
// file that the set came from; without one the goals are marked complete in memory only.
aio::Awaitable<EpicIterationStatus> goal_sequencer(
    GoalSequencerServices services, std::shared_ptr<json::Json> goal_set,
    std::optional<std::filesystem::path> filename = {});

// The lock file, below the project root, that a run of the goals file `filename` holds:
// ".vilmep/goals-<16 hex digits of the SHA-256 of its resolved path>.lock".
std::string goals_run_lock_path(const std::filesystem::path& filename);

// The epic text of a goal set: its "text", else its "epic", each only when it is a string with
// a non-whitespace character; returned as stored.
std::optional<std::string> get_epic_text(const json::Json& goal_set);

// --- Completion marks ---

// The status line written for a finished goal (no line break of its own).
inline constexpr std::string_view kCanonicalCompletionLine = " - [X] **Complete**";
inline constexpr std::string_view kSourceOrdinalKey = "_source_ordinal";

// A goal's `_source_ordinal` when it is an integer of 0 or more, else `fallback_ordinal` (its
// position in the list).
int get_goal_source_ordinal(const json::Json& goal, int fallback_ordinal);

// The source ordinals of the goals of `goal_set` whose `complete` is true, in list order.
std::vector<int> get_completed_goal_ordinals(const json::Json& goal_set);

// Ticks the goal sections with `source_goal_ordinals` in the file at `filename`, highest ordinal
// first: an open tickable status line (the goal section's first non-blank line) becomes
// kCanonicalCompletionLine with its old break; a section without one gets that line inserted
// under its marker line. The file is rewritten only when a line changed. Ordinals without a
// marker line are skipped. Never throws for the file: failures are logged.
void update_completion_file(const std::filesystem::path& filename,
                            const std::vector<int>& source_goal_ordinals);

// Ticks, in the file at `filename` as it is now, the first open goal whose text is exactly
// `goal_text`, as update_completion_file ticks one. True when it did, or when no open goal holds
// the text; false when the file could not be read, parsed or written (logged).
bool tick_goal_by_text(const std::filesystem::path& filename, std::string_view goal_text);

}  // namespace vilmep
