#include "vilmep/command_handlers/help_cmd.hpp"

#include <array>
#include <string_view>

#include "base/text/pystr.hpp"

#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/session/utils.hpp"

namespace vilmep::command_handlers {

namespace {

struct HelpRow {
  std::string_view command;
  std::string_view description;
};

constexpr std::array<HelpRow, 38> kHelpRows = {{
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
}};

// A "white" lead-in followed by the address in blue, linked to itself.
StyledText link_line(std::string lead_in, const std::string& address) {
  return {{std::move(lead_in), "white"}, {address, "blue link " + address}};
}

void print_full_help() {
  cout("\n\nHELP\n", "bold underline");
  cout("Commands:\n", "bold");
  for (const HelpRow& row : kHelpRows) {
    const StyledText line = {{std::string(row.command), "green"},
                             {std::string(row.description), "white"}};
    cout(line);
  }
  const std::array<StyledText, 7> closing = {{
      {{"\nCtrl+S", "green"},
       {" or ", "white"},
       {"Ctrl+Enter", "green"},
       {" to submit multi-line inputs.", "white"}},
      {{"\nCtrl+R", "green"}, {" to reset Vilmep.", "white"}},
      {{"\nmacOS users may use the ", "white"},
       {"Cmd", "green"},
       {" key instead of ", "white"},
       {"Ctrl", "green"},
       {".", "white"}},
      {{"\nF2", "green"},
       {" to paste large amounts of text if Ctrl-V is blocked by the terminal.", "white"}},
      {{"\nTIP: You can use ", "white"}, {"/chat", "green"}, {" to ask Vilmep for help.", "white"}},
      link_line("\nDetailed instructions are available at ", instructions_url()),
      link_line("\nT&Cs are available at ", terms_url()),
  }};
  for (const StyledText& line : closing)
    cout(line);
}

}  // namespace

void help_cmd(const std::optional<std::string>& target_command) {
  if (!target_command || target_command->empty()) {
    print_full_help();
    return;
  }
  const std::string name = "/" + text::to_lower(text::lstrip(text::strip(*target_command), "/"));
  const auto& reference = get_state().command_ref;
  const auto entry = reference.find(name);
  if (entry == reference.end() || entry->second.empty()) {
    cout("\nCommand '" + name + "' not recognized.", "red");
    return;
  }
  cout("\n" + name, "green");
  cout(entry->second, "markdown");
}

}  // namespace vilmep::command_handlers
