// Models scripted for one small goal, for end-to-end runs of the whole goal workflow: no files
// picked, no questions, a plan of 2 hours that writes hello.txt ("hi\n") through save_file, the
// change explained, and "Add a greeting" for every plain request (the commit title).
//
//   script_greeting_goal(*program.models);
#pragma once

#include "tests/support/relay_models.hpp"

namespace test_support {

inline void script_greeting_goal(RelayModels& m) {
  m.results["Selections"] = {{"files", Json::array()}};
  m.results["Questions"] = {{"questions", Json::array()}};
  m.results["Proposal"] = {{"text", "1. Write the greeting."},
                           {"dev_time", 2},
                           {"modify_files", {"hello.txt"}},
                           {"context_files", Json::array()},
                           {"remove_files", Json::array()}};
  m.tool_calls["GoalDeltas"] = {{"save_file", {{"filepath", "hello.txt"}, {"contents", "hi\n"}}}};
  m.results["GoalDeltas"] = {
      {"deltas", {{{"filepath", "hello.txt"}, {"deleted", false}, {"explanation", "Greets."}}}}};
  m.texts = {"Add a greeting"};
}

}  // namespace test_support
