// A model-written summary of the previous goal's saved context, for a goal that continues it.
//
//   std::optional<std::string> context = co_await prior_context_loader(issue);
//
// Reads .vilmep/prev_goal_context.md (strict UTF-8); none when it is missing, unreadable, or
// the model's answer is not a non-empty text. Errors of the model request reach the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/goal_record.hpp"

namespace vilmep {

aio::Awaitable<std::optional<std::string>> prior_context_loader(const Issue& issue);

// The whole text of the goal context file of the project at `project_root`, read as the
// program's own files are (through the checked `.vilmep` folder, no link, the user's alone); none
// (after a warning) when it cannot be read as UTF-8.
std::optional<std::string> load_prev_goal_context(const std::filesystem::path& project_root);

std::string build_prior_context_prompt(std::string_view context);

}  // namespace vilmep
