// The goals of an epic, proposed by a model: an ordered set of goals that the goals runner
// works through one by one, named by a slug.
//
//   json::Json set = co_await epic_planner();                      // {"slug", "goals": [...]}
//   json::Json revised = co_await epic_planner(set["goals"], "Merge goals 2 and 3.");
//
// The model sees the epic (its clarified form when there is one), the AGENTS.md advice, the
// previous goal set and the user's feedback when revising, the folder tree and the manifest of
// the picked files, and may look around with the read-only planning tools and MCP servers.
// Answers the validated `EpicGoals` map unchanged: its slug is the model's text, which callers
// clean before using it as a file name. Throws ai::NoAnswerError when the tool-call limit left
// no answer, and whatever the folder tree, the manifest or the model request throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

aio::Awaitable<json::Json> epic_planner(std::optional<json::Json> previous_goals = {},
                                        std::optional<std::string> feedback = {});

aio::Awaitable<std::string> build_epic_prompt(std::optional<json::Json> previous_goals,
                                              std::optional<std::string> feedback);

inline constexpr std::string_view kEpicRefinementInstructions =
    "If previous goals and feedback are provided, revise the complete goal set in response to "
    "the feedback. Return every goal in the new set, not only changed goals. If the feedback "
    "contradicts the epic, prioritize the epic.";

// The three revision texts of the prompt. Each argument counts as given when it is not none,
// even when empty: the goal set as indented ASCII JSON in a fenced block, the feedback under
// its heading, and the refinement instructions when either is given.
struct RefinementSections {
  std::string previous_goal_set;
  std::string user_feedback;
  std::string instructions;
};
RefinementSections build_refinement_sections(const std::optional<json::Json>& previous_goals,
                                             const std::optional<std::string>& feedback);

}  // namespace vilmep
