// The goal record the steps start from when a user types a goal with no directives: the text as
// the goal and the whole project in focus, as the goal builder (in an area above the steps) makes
// it.
//
//   *get_workflow_state().issue = plain_goal_issue("Make the tests pass");
#pragma once

#include <string>
#include <vector>

#include "vilmep/session/goal_record.hpp"

namespace vilmep::testing {

inline Issue plain_goal_issue(const std::string& goal) {
  Issue issue;
  issue.goal = goal;
  issue.focus = {"**"};
  issue.user_lists.focus = issue.focus;
  return issue;
}

}  // namespace vilmep::testing
