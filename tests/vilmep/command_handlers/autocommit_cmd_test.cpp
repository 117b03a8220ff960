// /auto-commit against a real .vilmeprc in a temporary project.
#include "vilmep/command_handlers/autocommit_cmd.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/vilmep/command_handlers/settings_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::autocommit_cmd;

class AutocommitCmd : public SettingsCommandTest {};

TEST_F(AutocommitCmd, Table) {
  // A case holds its name, the text of the settings file, the words after the command, the lines
  // it prints and the value expected under the key afterwards. nullptr goes with the cases that
  // set nothing: a status display or a refused word.
  const std::vector<SettingsCase> cases = {
      {"no words: state and usage",
       "",
       {},
       {{"\nAuto-commit is currently OFF", "default"},
        {"Usage: /auto-commit <on|off|status>", "default"}},
       nullptr},
      {"a text is never on: said, and off",
       R"({"auto_commit": "yes"})",
       {"Status"},
       {{"\n`" + rc_path().string() +
             "`: \"auto_commit\" holds \"yes\", which is not on or off; off is used instead.",
         "yellow"},
        {"\nAuto-commit is currently OFF", "default"}},
       nullptr},
      {"on in any case", "", {"ON"}, {{"\nAuto-commit setting updated to ON", "green"}}, "true"},
      {"off with more words",
       R"({"auto_commit": 1})",
       {"off", "now"},
       {{"\n`" + rc_path().string() +
             "`: \"auto_commit\" holds 1, which is not on or off; off is used instead.",
         "yellow"},
        {"\nAuto-commit setting updated to OFF", "green"}},
       "false"},
      {"unknown word",
       "",
       {"ENABLE"},
       {{"\nError: Invalid subcommand 'enable'. Usage: /auto-commit <on|off|status>", "red"}},
       nullptr},
  };
  run_cases(cases, autocommit_cmd, "auto_commit");
}

TEST_F(AutocommitCmd, KeepsTheKeyOrderAndRefusesAnUnreadableFile) {
  // The keys stand in reverse alphabetical order, so a save that sorted them, or moved the changed
  // key to the end, would fail the comparison below.
  write_rc(R"({"zeta": 1, "auto_commit": false, "alpha": 2})");
  autocommit_cmd({"on"});
  const std::vector<std::string> keys = rc_keys();
  // Stops the test before begin() + 3 could run past the end of a shorter list; further keys after
  // these three are allowed.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"zeta", "auto_commit", "alpha"}));

  // This is valid JSON but a string, not an object, so there is no place for the key and the text
  // must stay as it was.
  write_rc("\"just text\"");
  app_.printed.clear();
  autocommit_cmd({"on"});
  EXPECT_EQ(read_rc(), "\"just text\"");
  ASSERT_FALSE(app_.printed.empty());
  EXPECT_EQ(app_.printed.back().style, "red");
}

}  // namespace
}  // namespace vilmep::testing
