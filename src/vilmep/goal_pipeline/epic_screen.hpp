// The screen of an epic's proposed goals: the numbered goals with their texts and estimates, and
// the Y/E/F question that follows it in the review.
//
//   display_epic_goals(goal_set);                      // after every proposal
//   std::string key = co_await get_epic_choice();      // "y", "e" or "f"
//
// Fields of the goal set and its goals are read with get_epic_value; a missing one shows its
// default ("epic-goals", an empty text, "unknown"). Loop thread only.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep::goal_pipeline {

void display_epic_goals(const json::Json& goal_set);

// Prints the three options and answers the key the application's choice returns (lower case).
aio::Awaitable<std::string> get_epic_choice();

}  // namespace vilmep::goal_pipeline
