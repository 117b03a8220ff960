// Model scripts for end-to-end runs of the goal workflow through RelayModels: the planning steps'
// answers, change records, file writes, and one whole small goal.
//
//   script_planning(*program.models, plan_result("1. Greet.", {"hello.txt"}));
//   models.tool_calls["GoalDeltas"] = {save_file("hello.txt", "hi\n")};
//   models.results["GoalDeltas"] = {{"deltas", {delta("hello.txt", "Greets.")}}};
//   script_greeting_goal(*program.models);   // all of it for hello.txt
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/relay_models.hpp"

namespace test_support {

// A plan of `dev_time` hours that modifies `files`, with `text` as its steps.
inline Json plan_result(const std::string& text, const std::vector<std::string>& files,
                        std::int64_t dev_time = 2) {
  return {{"text", text},
          {"dev_time", dev_time},
          {"modify_files", files},
          {"context_files", Json::array()},
          {"remove_files", Json::array()}};
}

// One change record of the code writer's answer.
inline Json delta(const std::string& path, const std::string& explanation) {
  return {{"filepath", path}, {"deleted", false}, {"explanation", explanation}};
}

inline RelayModels::ToolCall save_file(const std::string& path, const std::string& contents) {
  return {"save_file", {{"filepath", path}, {"contents", contents}}};
}

// No files picked, no questions, and `plan` proposed.
inline void script_planning(RelayModels& m, Json plan) {
  m.results["Selections"] = {{"files", Json::array()}};
  m.results["Questions"] = {{"questions", Json::array()}};
  m.results["Proposal"] = std::move(plan);
}

// A goal of 2 hours that writes hello.txt ("hi\n") through save_file, explains the change as
// "Greets." and titles every plain request (the commit) "Add a greeting".
inline void script_greeting_goal(RelayModels& m) {
  script_planning(m, plan_result("1. Write the greeting.", {"hello.txt"}));
  m.tool_calls["GoalDeltas"] = {save_file("hello.txt", "hi\n")};
  m.results["GoalDeltas"] = {{"deltas", {delta("hello.txt", "Greets.")}}};
  m.texts = {"Add a greeting"};
}

}  // namespace test_support
