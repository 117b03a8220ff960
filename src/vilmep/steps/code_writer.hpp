// The code-writing step of a goal: a tool-using agent carries out the accepted plan, or one
// subtask of it, through the workspace tools and reports the files it changed.
//
//   std::vector<FileDelta> deltas = co_await code_writer();              // the whole goal
//   deltas = co_await code_writer(subtask);                               // one subtask
//   deltas = co_await code_writer(std::nullopt, ThinkingLevel::MORE);     // retry of a goal
//
// The edits happen inside the tools during the one model request; the step picks the prompt, the
// thinking level, the tools and the deletion scope, and reads the answer. While a goal workflow
// runs, `remove_file` may delete only what the plan (or the subtask) lists for removal; the
// scope belongs to this step's own request, so nothing of it outlives the call, whether it
// returns or throws. Failures of the prompt builders and of model_gateway reach the caller
// unchanged; an answer-less request (tool-call limit) throws ai::NoAnswerError.
//
// Loop thread only; reads the goal record and the project state, writes nothing itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep {

aio::Awaitable<std::vector<FileDelta>> code_writer(
    std::optional<SubTask> subtask = std::nullopt,
    std::optional<ThinkingLevel> thinking_override = std::nullopt);

// The level of the request, first rule that applies: the goal's own level unless DEFAULT; the
// override unless DEFAULT; MORE for a subtask estimated above DEV_TIME_THINKING_TRANSITION hours
// (logged); DEFAULT.
ThinkingLevel select_thinking_for_call(const std::optional<SubTask>& subtask,
                                       std::optional<ThinkingLevel> thinking_override);

// The prompts, from the goal record and the project state (see code_writer_prompts.cpp).
aio::Awaitable<std::string> build_prompt_for_goal();
aio::Awaitable<std::string> build_prompt_for_subtask(SubTask subtask);

// The epic the goal belongs to, with its boundary note; empty when the record has no epic text
// or only white space.
std::string build_epic_context_section(const Issue& issue);

}  // namespace vilmep
