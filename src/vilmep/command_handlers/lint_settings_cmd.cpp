/*
 * Shows and edits the linting block of the project configuration. lint_settings_cmd works on a
 * copy of the configuration, completes the block with defaults, and then dispatches on the first
 * word in lower case. Each change is made in the copy and passed to the save together with the
 * paths of the changed keys, and a confirmation follows the save. set_commands does its own
 * checking and saving, since it has arguments to refuse.
 */
#include "vilmep/command_handlers/lint_settings_cmd.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/settings_support.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::command_handlers {

namespace {

constexpr const char* kSetUsage = "Usage: /linting set [\"check command\"] [\"fix command\"]";

// Gives the later lookups a linting block to work on: disabled, with both commands empty.
void ensure_linting_block(json::Json& cfg) {
  ensure_block(cfg, "linting", json::Json{{"enabled", false}, {"check", ""}, {"fix", ""}});
}

// The status entries, then the usage line when `with_usage` (the command was typed without words).
void print_lint_status(const json::Json& cfg, bool with_usage) {
  cout("\nLinting status:", "bold");
  cout("  enabled: " + shown_flag(block_value(cfg, "linting", "enabled")), "default");
  cout("  check  : " + shown_command(block_value(cfg, "linting", "check")), "default");
  cout("  fix    : " + shown_command(block_value(cfg, "linting", "fix")), "default");
  if (with_usage) cout(fmt::format("\n{}", command_usage("/linting")), "default");
}

// `args` holds what follows the word "set": the check command and, optionally, the fix command.
// Each refusal returns before `cfg` is touched, so nothing is saved.
void set_commands(json::Json& cfg, const std::vector<std::string>& args) {
  if (args.empty()) {
    cout(std::string("\nError: /linting set requires a check command. ") + kSetUsage, "red");
    return;
  }
  if (args.size() > 2) {
    cout(std::string("\nError: Too many parameters. ") + kSetUsage, "red");
    return;
  }
  const std::string& check = args[0];
  if (check.empty()) {
    cout("\nError: The check command cannot be empty.", "red");
    return;
  }
  // A missing fix becomes an empty string and is saved as such, so `/linting set "make lint"`
  // stores check "make lint" and fix "", replacing an earlier fix command.
  const std::string fix = args.size() == 2 ? args[1] : std::string();
  // Both commands are vetted before either is stored, so a refused fix also keeps the new check
  // out of the configuration.
  for (const std::string& command : {check, fix}) {
    if (const std::optional<std::string> refusal = command_refusal(command)) {
      cout(*refusal, "red");
      return;
    }
  }
  json::Json& block = cfg["linting"];
  block["check"] = check;
  block["fix"] = fix;
  block["enabled"] = true;
  // On a false return the function ends without the green confirmation; the edits exist only in
  // the caller's copy.
  if (!config::save_project_config(
          cfg, {{"linting", "check"}, {"linting", "fix"}, {"linting", "enabled"}}))
    return;
  cout("\nSaved linting commands and enabled linting.", "green");
  // Escaping applies to the printed text only; the block keeps the commands as they were given.
  cout("\n  Check: `" + text::escape_unprintable(check) + "`", "default");
  if (!fix.empty()) cout("  Fix  : `" + text::escape_unprintable(fix) + "`", "default");
}

}  // namespace

void lint_settings_cmd(const std::vector<std::string>& linting_args) {
  json::Json cfg = load_config_copy();
  ensure_linting_block(cfg);
  const std::vector<std::string> words = trimmed_words(linting_args);
  if (words.empty()) {
    print_lint_status(cfg, /*with_usage=*/true);
    return;
  }
  // Only the subcommand is lower-cased; the commands after it keep their case. front() is valid
  // here because an empty list has returned above.
  const std::string subcommand = text::to_lower(words.front());
  json::Json& block = cfg["linting"];
  if (subcommand == "status") {
    print_lint_status(cfg, /*with_usage=*/false);
  } else if (subcommand == "on") {
    block["enabled"] = true;
    save_and_confirm(cfg, "\nLinting enabled.", {{"linting", "enabled"}});
  } else if (subcommand == "off") {
    block["enabled"] = false;
    save_and_confirm(cfg, "\nLinting disabled.", {{"linting", "enabled"}});
  } else if (subcommand == "set") {
    // Drops the subcommand: {"set", "a", "b"} passes {"a", "b"}, and {"set"} alone passes an empty
    // list, which set_commands answers with its usage error.
    set_commands(cfg, std::vector<std::string>(words.begin() + 1, words.end()));
  } else if (subcommand == "clear") {
    block["enabled"] = false;
    block["check"] = "";
    block["fix"] = "";
    save_and_confirm(cfg, "\nCleared linting commands and disabled linting.",
                     {{"linting", "enabled"}, {"linting", "check"}, {"linting", "fix"}});
  } else {
    cout("\nError: Unknown subcommand '" + subcommand + "'. " + command_usage("/linting"), "red");
  }
}

}  // namespace vilmep::command_handlers
