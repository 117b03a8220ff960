// A one-line title of the current goal for the commit message, written by a model.
//
//   std::string title = co_await goal_headline();
//
// Summarises the clarified goal (else the goal) without its directives. Falls back to a goal
// text when the model fails or answers nothing usable, so a commit always has a title; fails
// only when the goal record cannot be read, and on cancellation.
#pragma once

#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

namespace vilmep {

aio::Awaitable<std::string> goal_headline();

std::string build_one_line_goal_prompt(std::string_view processed_goal);

}  // namespace vilmep
