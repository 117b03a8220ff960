// /help: the full help text and the command reference entries.
#include "vilmep/command_handlers/help_cmd.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::help_cmd;

class HelpCmd : public ::testing::Test {
 protected:
  HelpCmd() : session_(dir_.path(), &app_) {
    env_.set("VILMEP_INSTRUCTIONS_URL", "https://docs.example.test/guide");
    env_.set("VILMEP_TERMS_URL", "https://docs.example.test/terms");
  }
  static Printed styled(StyledText segments) {
    return Printed{plain_text(segments), "", std::move(segments)};
  }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
  ScopedEnv env_;
};

// The help table: command part (green), description part (white).
const std::vector<std::pair<std::string, std::string>> kRows = {
    {"/goal [continue]",
     " to set a goal for Vilmep; use these directives in the goal to control behaviour:\n"},
    {"  #full-auto", " Execute goal fully automatically without prompts."},
    {"  #clarify", " Force goal clarification even in full-auto mode."},
    {"  #no-clarify", " Skip goal clarification.\n"},
    {"  #yolo", " Allow any shell command to be run without asking for permission."},
    {"  #thinking(<fast|more|max>)", " Adjust the AI's computational effort for the task."},
    {"  #llm-family(<openai|gemini|anthropic|xai>)", " Specify preferred LLM family.\n"},
    {"  #commit", " Automatically commit changes after applying the goal."},
    {"  #no-commit", " Disable automatic commits for the goal.\n"},
    {"  #test", " Run tests for the goal."},
    {"  #no-test", " Disable automatic tests for the goal.\n"},
    {"  #build", " Build the project after achieving the goal."},
    {"  #no-build", " Skip building for this goal run.\n"},
    {"  #focus(<pattern>)", " Files/patterns to focus model attention."},
    {"  #ignore(<pattern>)", " Exclude files/patterns from consideration.\n"},
    {"/epic", " to break an epic into smaller goals."},
    {"/load-goals <file>", " to work on goals from a file."},
    {"\n/chat [continue]", " to start or continue a conversation with Vilmep."},
    {"/init", " to initialize the codebase."},
    {"/reindex", " to update the codebase index."},
    {"/mcp <list|reload>", " to inspect MCP servers or reload <project-root>/.vilmep/mcp.json."},
    {"\n/help [command]", " to display help (optionally for a specific command)."},
    {"/clear", " to clear the output area."},
    {"/quit", " or Ctrl+Q to quit the app."},
    {"\n/login", " to login."},
    {"/logout", " to logout."},
    {"\n/add-funds <amount>", " to add funds to your account."},
    {"/payment-details", " to add or update your payment details."},
    {"/auto-charge <status|on|off> [charge_amount trigger_balance]",
     " to configure auto-charge settings."},
    {"\n/usage", " to display usage stats for the session."},
    {"/upgrade", " to upgrade Vilmep to the latest version."},
    {"/logging <on|off|status>", " to enable/disable tool call logging."},
    {"/dev-rate [rate]", " to set or view the developer hourly rate."},
    {"/feedback", " to send us feedback."},
    {"\n/auto-commit <on|off|status>", " to enable/disable automatic commits."},
    {"/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]",
     " to manage linting status and commands for the project."},
    {"/testing <on|off|set|clear|status> [\"test command\"]",
     " to manage testing for the project."},
    {"/building <on|off|set|clear|status> [\"build command\"]",
     " to manage building configuration for the project."},
};

TEST_F(HelpCmd, FullHelpIsFixed) {
  std::vector<Printed> expected = {{"\n\nHELP\n", "bold underline"}, {"Commands:\n", "bold"}};
  for (const auto& [command, description] : kRows)
    expected.push_back(styled({{command, "green"}, {description, "white"}}));
  const std::vector<Printed> closing = {
      styled({{"\nCtrl+S", "green"},
              {" or ", "white"},
              {"Ctrl+Enter", "green"},
              {" to submit multi-line inputs.", "white"}}),
      styled({{"\nCtrl+R", "green"}, {" to reset Vilmep.", "white"}}),
      styled({{"\nmacOS users may use the ", "white"},
              {"Cmd", "green"},
              {" key instead of ", "white"},
              {"Ctrl", "green"},
              {".", "white"}}),
      styled({{"\nF2", "green"},
              {" to paste large amounts of text if Ctrl-V is blocked by the terminal.", "white"}}),
      styled({{"\nTIP: You can use ", "white"},
              {"/chat", "green"},
              {" to ask Vilmep for help.", "white"}}),
      styled({{"\nDetailed instructions are available at ", "white"},
              {"https://docs.example.test/guide", "blue link https://docs.example.test/guide"}}),
      styled({{"\nT&Cs are available at ", "white"},
              {"https://docs.example.test/terms", "blue link https://docs.example.test/terms"}}),
  };
  expected.insert(expected.end(), closing.begin(), closing.end());
  ASSERT_EQ(expected.size(), 47u);

  get_state().command_ref["/goal"] = "Runs a goal.";  // never consulted without an argument
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    app_.printed.clear();
    help_cmd(none);
    EXPECT_EQ(app_.printed, expected);
  }
}

TEST_F(HelpCmd, OneCommandFromTheReference) {
  get_state().command_ref["/goal"] = "Sets a **goal**.";
  get_state().command_ref["/empty"] = "";
  get_state().command_ref["/Epic"] = "Written with a capital.";
  struct Case {
    std::string argument;
    std::vector<Printed> printed;
  };
  const std::vector<Printed> goal = {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}};
  const std::vector<Case> cases = {
      {"goal", goal},
      {"/goal", goal},
      {" //GOAL ", goal},
      {"Foo", {{"\nCommand '/foo' not recognized.", "red"}}},
      {"/", {{"\nCommand '/' not recognized.", "red"}}},
      {"empty", {{"\nCommand '/empty' not recognized.", "red"}}},
      {"Epic", {{"\nCommand '/epic' not recognized.", "red"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    app_.printed.clear();
    help_cmd(c.argument);
    EXPECT_EQ(app_.printed, c.printed);
  }
}

}  // namespace
}  // namespace vilmep::testing
