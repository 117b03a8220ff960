// /auto-commit against a real .vilmeprc in a temporary project.
#include "vilmep/command_handlers/autocommit_cmd.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/session/state.hpp"

#include "tests/vilmep/command_handlers/settings_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::autocommit_cmd;

class AutocommitCmd : public SettingsCommandTest {};

TEST_F(AutocommitCmd, Table) {
  struct Case {
    const char* name;
    const char* before;
    std::vector<std::string> words;
    std::vector<Printed> printed;
    const char* saved_flag;  // nullptr: nothing saved
  };
  const std::vector<Case> cases = {
      {"no words: state and usage",
       "",
       {},
       {{"\nAuto-commit is currently OFF", "default"},
        {"Usage: /auto-commit <on|off|status>", "default"}},
       nullptr},
      {"status of a truthy value",
       R"({"auto_commit": "yes"})",
       {"Status"},
       {{"\nAuto-commit is currently ON", "default"}},
       nullptr},
      {"on in any case", "", {"ON"}, {{"\nAuto-commit setting updated to ON", "green"}}, "true"},
      {"off with more words",
       R"({"auto_commit": 1})",
       {"off", "now"},
       {{"\nAuto-commit setting updated to OFF", "green"}},
       "false"},
      {"unknown word",
       "",
       {"ENABLE"},
       {{"\nError: Invalid subcommand 'enable'. Usage: /auto-commit <on|off|status>", "red"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(rc_path());
    if (*c.before) write_rc(c.before);
    const std::string before = *c.before ? read_rc() : "";
    app_.printed.clear();
    autocommit_cmd(c.words);
    EXPECT_EQ(app_.printed, c.printed);
    if (c.saved_flag == nullptr) {
      EXPECT_EQ(std::filesystem::exists(rc_path()) ? read_rc() : "", before);
      continue;
    }
    EXPECT_EQ(rc()["auto_commit"], json::parse(c.saved_flag));
    EXPECT_EQ((*get_project_state().project_config)["auto_commit"], json::parse(c.saved_flag));
  }
}

TEST_F(AutocommitCmd, KeepsTheKeyOrderAndRefusesAnUnreadableFile) {
  write_rc(R"({"zeta": 1, "auto_commit": false, "alpha": 2})");
  autocommit_cmd({"on"});
  const std::vector<std::string> keys = rc_keys();
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"zeta", "auto_commit", "alpha"}));

  write_rc("\"just text\"");
  app_.printed.clear();
  autocommit_cmd({"on"});
  EXPECT_EQ(read_rc(), "\"just text\"");
  ASSERT_FALSE(app_.printed.empty());
  EXPECT_EQ(app_.printed.back().style, "red");
}

}  // namespace
}  // namespace vilmep::testing
