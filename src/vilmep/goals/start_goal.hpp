// The `start_goal` agent tool of chat mode: hands a goal the model proposes over to the goal
// workflow, and brings the chat back with the outcome.
//
//   register_tools({start_goal_tool([] { return launch; })});   // the goal workflow and chat mode
//   ... the chat's model calls start_goal({"goal": "Add a --verbose flag"}) ...
//
// The tool appends a hand-off message to the chat, starts the hand-off as a background task and
// ends the chat turn by throwing VilmepAbortChat. The hand-off shows the proposal in the input box
// for review, with "#no-clarify" added on its own line, and waits for the user's submission;
// `#yolo` is removed from the model's proposal first (the user may type it back). It then runs
// the goal workflow on the submitted text (held in `current_goal_task`), appends "Goal completed."
// with the final goal and its changes, or "The goal workflow did not complete successfully.", to
// the chat and resumes the chat over the same conversation. An empty submission resumes the chat
// without running a goal. The reset key (a cancellation) and unexpected errors end the hand-off
// in command mode. A hand-off clears `current_goal_task` only while it holds its own goal.
//
// The goal workflow and chat mode reach this module through GoalLaunchServices, given by the
// caller (the tool asks the function it was made with at each call; tests give scripted ones);
// a hand-off started without them ends with the red error line. Loop thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep {

struct GoalLaunchServices {
  // Runs one goal from its text (directives included): records `goal_status` of the workflow
  // state, leaves the goal record in `issue`, and hands the input back when it ends.
  std::function<aio::Awaitable<void>(std::string user_input)> goal_pipeline;
  // Enters chat mode; with `should_continue` it continues the existing conversation. Returns
  // when the chat ends.
  std::function<aio::Awaitable<void>(bool should_continue)> chat_session;
};

inline constexpr std::string_view kEmptyGoalProposal =
    "No goal was launched because the proposed goal was empty.";

// Answers kEmptyGoalProposal for a proposal that is empty (once its escape sequences and control
// characters are gone, then `#yolo` removed, after trimming); otherwise starts the hand-off and
// throws VilmepAbortChat.
aio::Awaitable<std::string> start_goal(std::string goal, GoalLaunchServices services);

// The registry entry: an asynchronous tool named "start_goal" with the one argument "goal"
// (argument errors throw std::invalid_argument); `services` gives the services of each call.
ai::Tool start_goal_tool(std::function<GoalLaunchServices()> services);

// The chat message that reports a finished goal: {"role": "assistant", "content": ...}.
json::Json build_goal_completion_message(const Issue& issue, std::string_view submitted_goal);

// One line of the changes list: "- `<path>` (DELETED): <explanation>" (the marker only for a
// removed file).
std::string format_goal_delta(const FileDelta& delta);

// The first non-empty of the clarified goal, the goal and `submitted_goal`, without directives.
std::string get_final_goal(const Issue& issue, std::string_view submitted_goal);

}  // namespace vilmep
