// The implementation plan of the current goal, proposed by a model: a Markdown proposal, its
// estimate in developer hours and the files to change, to consult and to delete.
//
//   json::Json plan = co_await solution_planner();                           // first plan
//   json::Json again = co_await solution_planner(plan["text"], feedback, 20); // after feedback
//
// The model may look around with the read-only planning tools and MCP servers, and report its
// estimate through set_effort_estimate. Whatever happens, the goal record's thinking boost is
// cleared when the step ends, so a boost switched on during planning never reaches later steps.
// Answers the validated `Proposal` map unchanged; throws ai::NoAnswerError when the tool-call
// limit left no answer, and whatever the folder tree, the manifest or the model request throw.
#pragma once

#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/enums.hpp"

namespace vilmep {

aio::Awaitable<json::Json> solution_planner(std::optional<std::string> previous_proposal = {},
                                            std::optional<std::string> feedback = {},
                                            std::optional<double> dev_time = {});

// The prompt; the previous plan and the feedback appear only when both are given and not empty.
aio::Awaitable<std::string> build_solution_prompt(std::optional<std::string> previous_proposal,
                                                  std::optional<std::string> feedback);

// The thinking level of the request: MORE for an estimate above DEV_TIME_THINKING_TRANSITION
// hours when the goal's own level is DEFAULT, else the goal's level.
ThinkingLevel set_thinking_level(std::optional<double> dev_time);

}  // namespace vilmep
