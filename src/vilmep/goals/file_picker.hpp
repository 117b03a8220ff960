// The planning step that has a model pick the project files relevant to the current goal.
//
//   std::vector<std::string> files = co_await file_picker(*get_workflow_state().issue);
//
// The model sees the goal (its clarified form when there is one), the answered questions, the
// accepted plan, the previous goal's context and the code-base listing narrowed by the goal's
// focus and ignore patterns, and may look around with the read-only project tools. Its answer is
// cleaned by filter_selections: paths that are not project files, repeats, and paths outside the
// focus or inside the ignore patterns are dropped.
//
// Result: the cleaned paths, possibly none; none also when the request ran out of tool calls (a
// warning is logged). Errors of the listing and of the model request reach the caller; an answer
// whose "files" is not a list throws std::invalid_argument("Invalid 'files' in AI response").
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/goal_record.hpp"

namespace vilmep {

aio::Awaitable<std::vector<std::string>> file_picker(Issue issue);

}  // namespace vilmep
