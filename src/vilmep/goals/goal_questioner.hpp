// The planning step that has a model write the clarifying questions to put to the user before a
// goal is planned or an epic is decomposed.
//
//   std::vector<std::string> questions = co_await goal_questioner(issue, /*epic=*/false);
//   if (questions.empty()) ...                      // nothing to ask: clarification ends
//
// The model sees the goal (or, with `epic`, the epic text, which the record holds as its goal),
// a manifest of the picked files, the questions answered so far and, for a goal, the previous
// goal's context; it may use the read-only project tools, the web tools and read-only MCP tools.
//
// Result: the model's questions in its order, followed by CATCH_ALL_QUESTION whenever it asked
// any; empty when it asked none. Errors of the manifest and of the model request reach the
// caller; a request that ran out of tool calls throws ai::NoAnswerError.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/goal_record.hpp"

namespace vilmep {

aio::Awaitable<std::vector<std::string>> goal_questioner(Issue issue, bool epic = false);

}  // namespace vilmep
