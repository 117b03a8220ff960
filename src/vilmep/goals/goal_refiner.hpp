// The planning step that has a model rewrite the goal (or epic) text with the user's answers to
// the clarifying questions worked in, so that it stands on its own.
//
//   get_workflow_state().issue->clarified_goal = co_await goal_refiner(issue);
//
// The model sees the record's goal and its clarification list and answers in the ClarifiedGoal
// format; no tools are offered. The rewritten text is returned as the model gave it (not
// trimmed); an answer without text, or with blank text only, returns the record's goal instead,
// so that a rewrite never wipes the goal.
//
// Errors of the model request reach the caller; a request that ran out of tool calls throws
// ai::NoAnswerError.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/goal_record.hpp"

namespace vilmep {

aio::Awaitable<std::string> goal_refiner(Issue issue);

}  // namespace vilmep
