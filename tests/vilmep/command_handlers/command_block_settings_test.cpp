// /building and /testing against a real .vilmeprc in a temporary project.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/shellwords/shellwords.hpp"

#include "vilmep/command_handlers/build_settings_cmd.hpp"
#include "vilmep/command_handlers/test_settings_cmd.hpp"
#include "vilmep/session/state.hpp"

#include "tests/vilmep/command_handlers/settings_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::build_settings_cmd;
using command_handlers::test_settings_cmd;
using Words = std::vector<std::string>;

class CommandBlockSettings : public SettingsCommandTest {};

// The usage line must stay last: it belongs to the form without words, and the cases for "status"
// drop it by ending their range at end() - 1.
const std::vector<Printed> kBuildingStatusDefault = {
    {"\nBuilding status:", "bold"},
    {"  enabled: off", "default"},
    {"  command: (none)", "default"},
    {"\nUsage: /building <on|off|set|clear|status> [\"build command\"]", "default"},
};

// `lines` after a yellow `first` line.
std::vector<Printed> with_line_first(const std::string& first, std::vector<Printed> lines) {
  // The list was passed by value, so the insertion leaves the shared constant unchanged for the
  // other cases.
  lines.insert(lines.begin(), Printed{first, "yellow"});
  return lines;
}

TEST_F(CommandBlockSettings, BuildingTable) {
  // The last field is the whole "building" block expected afterwards, with nullptr for cases that
  // save nothing. "set" with "make" and " All " saves "make All", while words that are all blank
  // are refused. Keys the command does not know, such as "extra" and "own", stay in the block, and
  // "on" adds no "command" to a block that is there without one. Wrong types in the file lead to a
  // yellow line and the default, and the file is not corrected.
  const std::vector<SettingsCase> cases = {
      {"no words show the status", "", {}, kBuildingStatusDefault, nullptr},
      {"status in any case, without the usage line",
       "",
       {"STATUS", "x"},
       {kBuildingStatusDefault.begin(), kBuildingStatusDefault.end() - 1},
       nullptr},
      {"on without a command",
       "",
       {"On"},
       {{"\nBuilding enabled.", "green"}},
       R"({"enabled": true, "command": ""})"},
      {"off keeps the command",
       R"({"building": {"enabled": true, "command": "make"}})",
       {"off", "extra"},
       {{"\nBuilding disabled.", "green"}},
       R"({"enabled": false, "command": "make"})"},
      {"set joins the words and keeps their case",
       "",
       {"SET", "make", " All "},
       {{"\nSaved building command: make All", "green"}, {"Building is now on.", "green"}},
       R"({"enabled": true, "command": "make All"})"},
      {"set without words",
       "",
       {"set"},
       {{"\nError: /building set requires a command. Usage: /building set [\"build command\"]",
         "red"}},
       nullptr},
      {"set with blank words",
       "",
       {"set", " ", ""},
       {{"\nError: The building command cannot be empty.", "red"}},
       nullptr},
      {"clear keeps the block",
       R"({"building": {"enabled": true, "command": "make", "extra": 1}})",
       {"clear"},
       {{"\nCleared building command and disabled building.", "green"}},
       R"({"enabled": false, "command": "", "extra": 1})"},
      {"an unknown word is named lower-cased",
       "",
       {"FOO"},
       {{"\nError: Unknown subcommand 'foo'. Usage: /building <on|off|set|clear|status> "
         "[\"build command\"]",
         "red"}},
       nullptr},
      {"a block that is no map is said, and shows the defaults",
       R"({"building": true})",
       {},
       with_line_first("\n`" + rc_path().string() +
                           "`: \"building\" holds true, which is not a group of settings; its "
                           "defaults are used instead.",
                       kBuildingStatusDefault),
       nullptr},
      {"a number is no flag: said, and off; a blank command",
       R"({"building": {"enabled": 1, "command": "  "}})",
       {"status"},
       {{"\n`" + rc_path().string() +
             "`: \"building.enabled\" holds 1, which is not on or off; off is used instead.",
         "yellow"},
        kBuildingStatusDefault[0],
        {"  enabled: off", "default"},
        {"  command: (none)", "default"}},
       nullptr},
      {"on changes only the flag in the file",
       R"({"building": {"enabled": false, "own": "kept"}})",
       {"on"},
       {{"\nBuilding enabled.", "green"}},
       R"({"enabled": true, "own": "kept"})"},
  };
  run_cases(
      cases, [](const std::vector<std::string>& words) { build_settings_cmd(words); }, "building");
}

TEST_F(CommandBlockSettings, TestingHasItsOwnWordsAndLeavesBuildingAlone) {
  // The file has no "testing" block yet, and its keys are out of alphabetical order so that a
  // sorted rewrite would show.
  write_rc(R"({"zeta": 1, "building": {"enabled": true, "command": "make"}, "alpha": [2]})");
  // "set" also switches the block on, which is why the status printed two calls later says "on"
  // without a separate "on" command.
  test_settings_cmd({"set", "pytest", "-q"});
  // The unknown word comes between the save and the status, so the status also shows that the
  // refusal left the saved command alone.
  test_settings_cmd({"bogus"});
  test_settings_cmd({});
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\nSaved testing command: pytest -q", "green"},
                {"Testing is now on.", "green"},
                {"\nError: Unknown subcommand 'bogus'. Usage: /testing <on|off|set|clear|status> "
                 "[\"test command\"]",
                 "red"},
                {"\nTesting status:", "bold"},
                {"  enabled: on", "default"},
                {"  command: pytest -q", "default"},
                {"\nUsage: /testing <on|off|set|clear|status> [\"test command\"]", "default"},
            }));
  EXPECT_EQ(rc()["building"], json::parse(R"({"enabled": true, "command": "make"})"));
  EXPECT_EQ(rc()["testing"], json::parse(R"({"enabled": true, "command": "pytest -q"})"));
  const std::vector<std::string> keys = rc_keys();
  // Four keys are the three from the start and the new "testing" block; where the new one stands
  // is left open, the order of the old ones is not.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(Words(keys.begin(), keys.begin() + 3), (Words{"zeta", "building", "alpha"}));
}

// A command that holds a control character would show as something other than what runs: from
// the file it is named and not used (its block is off), typed it is refused; every command shown
// is shown escaped, never stripped.
TEST_F(CommandBlockSettings, ACommandShowsAsItRunsOrIsNotUsed) {
  write_rc(R"({"testing": {"enabled": true,
               "command": "true \u001b]0;x; echo HIDDEN-RAN > hidden.txt; \u0007"}})");
  test_settings_cmd({"status"});
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\n`" + rc_path().string() +
                     "`: \"testing.command\" holds \"true \\x1b]0;x; echo HIDDEN-RAN > "
                     "hidden.txt; \\x07\", which holds a control character (\\x1b) that would "
                     "hide part of it on the screen; it is not used, and \"testing\" is off.",
                 "yellow"},
                {"\nTesting status:", "bold"},
                {"  enabled: off", "default"},
                {"  command: (none)", "default"}}));
  // The printed status alone would not prove enough: the configuration held by the session must
  // have lost the command too, since that is where other code finds it.
  const json::Json& testing = (*get_project_state().project_config)["testing"];
  EXPECT_EQ(testing, json::parse(R"({"enabled": false, "command": ""})"));

  // U+202E turns the direction of the text and U+200B has no width. Neither leads to a refusal
  // here: the command is kept and shown with both characters written as escapes.
  write_rc(R"({"testing": {"enabled": true, "command": "make\u202e test\u200b"}})");
  app_.printed.clear();
  test_settings_cmd({"status"});
  EXPECT_EQ(app_.printed.back(), (Printed{"  command: make\\u202e test\\u200b", "default"}));

  // Taken before the refused saves, so the comparison at the end shows that neither of them
  // touched the file.
  const std::string before = read_rc();
  app_.printed.clear();
  // The message names the first control character found, \x1b, and shows the whole command joined
  // with blanks, with \x07 escaped as well.
  test_settings_cmd({"set", "true\x1b]0;x\x07", "&&", "rm", "x"});
  build_settings_cmd({"set", "make\x7f"});
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\nError: The command holds a control character (\\x1b), which would hide part "
                 "of it on the screen; nothing was saved: true\\x1b]0;x\\x07 && rm x",
                 "red"},
                {"\nError: The command holds a control character (\\x7f), which would hide part "
                 "of it on the screen; nothing was saved: make\\x7f",
                 "red"}}));
  EXPECT_EQ(read_rc(), before);
}

// "set" saves the command as the user typed it, quotes included; a command typed as one quoted
// word (the usage's form) loses only those quotes.
TEST_F(CommandBlockSettings, SetKeepsTheQuotingTheUserTyped) {
  struct Case {
    std::string typed;
    std::string saved;
  };
  // The outer quotes go when they enclose the whole command, as in the third case. The last case
  // also begins and ends with a quote, but these belong to two different words, so all of them
  // stay. Runs of blanks inside the command are kept, those around it are dropped.
  const std::vector<Case> cases = {
      {"/testing set pytest -k \"not X\"", "pytest -k \"not X\""},
      {"/testing SET  pytest -k 'a or b'  ", "pytest -k 'a or b'"},
      {"/testing set \"npm run test -- --grep 'x y'\"", "npm run test -- --grep 'x y'"},
      {"/testing set make   all", "make   all"},
      {"/testing set 'a' b 'c'", "'a' b 'c'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Splitting removes the quotes: the first case gives the words "pytest", "-k" and "not X",
    // which joined again would read as pytest -k not X, a different command.
    std::optional<std::vector<std::string>> words = shellwords::split(c.typed);
    ASSERT_TRUE(words);
    // The words are passed without the command's own name, and the typed line goes along as the
    // source for the exact text.
    test_settings_cmd(Words(words->begin() + 1, words->end()), c.typed);
    EXPECT_EQ(rc()["testing"]["command"], c.saved);
  }
}

TEST_F(CommandBlockSettings, AnUnreadableFileIsNeitherReplacedNorTakenIntoTheSession) {
  // The first text is no JSON at all, the second is valid JSON of the wrong kind; both must be
  // handled alike.
  for (const char* broken : {"{not json", "[1, 2]"}) {
    SCOPED_TRACE(broken);
    write_rc(broken);
    app_.printed.clear();
    build_settings_cmd({"on"});
    EXPECT_EQ(read_rc(), broken);
    EXPECT_THAT(app_.printed,
                ::testing::Not(::testing::Contains(Printed{"\nBuilding enabled.", "green", {}})));
    ASSERT_FALSE(app_.printed.empty());
    EXPECT_EQ(app_.printed.back().style, "red");
    // A session that had taken over the "on" despite the failed save would run with a setting the
    // file does not hold.
    EXPECT_FALSE(json::is_truthy((*get_project_state().project_config)["building"]["enabled"]));
  }
}

TEST_F(CommandBlockSettings, AFailedSaveChangesNothingInTheSession) {
  // A folder in the file's place: the loader falls back to the defaults and the write fails.
  write_file(rc_path() / "inside", "x");
  build_settings_cmd({"set", "make"});
  ASSERT_FALSE(app_.printed.empty());
  // The system's reason, "Is a directory", is part of the line, so the user can see why the save
  // failed.
  EXPECT_EQ(app_.printed.back(), (Printed{"\nFailed to save project configuration. " +
                                              rc_path().string() + ": Is a directory",
                                          "yellow"}));
  for (const Printed& p : app_.printed)
    EXPECT_NE(p.style, "green") << p.text;
  // The command is still the empty default, so the new value is not in the session after the write
  // has failed.
  EXPECT_EQ((*get_project_state().project_config)["building"]["command"], "");
}

}  // namespace
}  // namespace vilmep::testing
