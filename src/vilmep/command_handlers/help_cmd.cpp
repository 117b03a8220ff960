/*
 * Prints either the whole help page or the help for one command. The full page walks kHelpOrder
 * and takes the wording of each row from the command table, so this code fixes only the order and
 * the spacing. For a single command the session's reference text comes first, the command table is
 * the fallback, and a name found in neither gets a red line.
 */
#include "vilmep/command_handlers/help_cmd.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "base/text/pystr.hpp"

#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

// A command in the help table, in the order shown; `gap` puts an empty line before its row.
struct HelpPlacement {
  std::string_view command;
  bool gap = false;
};

// The stated size has to match the list: a larger one would leave entries with an empty command at
// the end, and a smaller one does not compile.
constexpr std::array<HelpPlacement, 24> kHelpOrder = {{
    {"/goal"},
    {"/epic"},
    {"/load-goals"},
    {"/chat", true},
    {"/init"},
    {"/reindex"},
    {"/mcp"},
    {"/help", true},
    {"/clear"},
    {"/quit"},
    {"/login", true},
    {"/logout"},
    {"/add-funds", true},
    {"/payment-details"},
    {"/auto-charge"},
    {"/usage", true},
    {"/upgrade"},
    {"/logging"},
    {"/dev-rate"},
    {"/feedback"},
    {"/auto-commit", true},
    {"/linting"},
    {"/testing"},
    {"/building"},
}};

void print_help_row(std::string command, std::string_view description) {
  const StyledText line = {{std::move(command), "green"},
                           {fmt::format(" {}", description), "white"}};
  cout(line);
}

// The command's row ("<name> <arguments>" and its summary), then its detail rows, indented;
// `lead` goes before the name.
void print_record_rows(const CommandRecord& record, std::string lead) {
  // The lead becomes part of the first, green piece, so a "\n" gives the empty line without a
  // separate print. Detail rows do not repeat it.
  std::string shown = std::move(lead);
  shown += record.name;
  if (!record.arguments.empty()) {
    shown += ' ';
    shown += record.arguments;
  }
  print_help_row(std::move(shown), record.summary);
  for (const HelpDetail& detail : record.help_details)
    print_help_row(fmt::format("  {}", detail.label), detail.description);
}

void print_command_rows(const HelpPlacement& placement) {
  const CommandRecord* record = find_command(placement.command);
  // A name in kHelpOrder must exist in the command table. If it does not, the exception leaves
  // help_cmd uncaught, after the rows before it have been printed.
  if (record == nullptr) throw std::out_of_range("no command " + std::string(placement.command));
  print_record_rows(*record, placement.gap ? "\n" : "");
}

// A command the reference has no entry for: its help row, when the help table shows one, and
// its usage line. False when `name` is no command.
bool print_known_command(const std::string& name) {
  const CommandRecord* record = find_command(name);
  if (record == nullptr) return false;
  // A command without a summary has no row to show and gets the usage line alone.
  if (!record->summary.empty()) print_record_rows(*record, "\n");
  cout(command_usage(name), "white");
  return true;
}

// A "white" lead-in followed by the address in blue, linked to itself.
StyledText link_line(std::string lead_in, const std::string& address) {
  // The address appears twice, once as the visible text and once inside the style as the link
  // target.
  return {{std::move(lead_in), "white"}, {address, "blue link " + address}};
}

void print_full_help() {
  cout("\n\nHELP\n", "bold underline");
  cout("Commands:\n", "bold");
  for (const HelpPlacement& placement : kHelpOrder)
    print_command_rows(placement);
  // Each entry is one output line made of styled pieces; the "\n" in its first piece sets it off
  // from the line before.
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

void help_cmd(const CommandContext& context, const std::optional<std::string>& target_command) {
  // Only a missing or truly empty argument leads here. One of blanks alone goes on, is stripped to
  // nothing and is looked up as "/".
  if (!target_command || target_command->empty()) {
    print_full_help();
    return;
  }
  // Brings the ways of typing a name into one form: " /Goal " is stripped to "/Goal", loses its
  // slash, is lowered to "goal" and gets one slash back, giving "/goal". Typing "goal" or "//goal"
  // ends at the same key.
  const std::string name =
      fmt::format("/{}", text::to_lower(text::lstrip(text::strip(*target_command), "/")));
  const auto& reference = context.session.command_ref;
  const auto entry = reference.find(name);
  // An entry with empty text is treated like a missing one, so the command table answers instead
  // of a bare heading.
  if (entry == reference.end() || entry->second.empty()) {
    if (!print_known_command(name)) cout("\nCommand '" + name + "' not recognized.", "red");
    return;
  }
  cout("\n" + name, "green");
  cout(entry->second, "markdown");
}

}  // namespace vilmep::command_handlers
