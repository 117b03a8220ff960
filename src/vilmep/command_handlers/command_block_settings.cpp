/*
 * Edits a copy of the project configuration and writes it back: the first word of the parameters
 * picks what happens to one named block. The block is brought into shape before anything reads it,
 * and each branch that changes it edits the copy first and saves afterwards, naming the block and
 * key pairs it touched. The texts passed in supply the block key and most of the wording, so no
 * branch depends on which command is running.
 */
#include "vilmep/command_handlers/command_block_settings.hpp"

#include <fmt/format.h>

#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/settings_support.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::command_handlers {

namespace {

void set_command(const CommandBlockTexts& texts, json::Json& cfg,
                 const std::vector<std::string>& args, const std::optional<std::string>& typed) {
  if (args.empty()) {
    cout(texts.set_missing, "red");
    return;
  }
  // The result can be blank although args is not empty, so this case has its own check and message
  // after the one for missing words.
  const std::string command = typed_command(typed, args);
  if (command.empty()) {
    cout(texts.set_blank, "red");
    return;
  }
  // Checked before cfg is touched, so a refused command leaves even the copy unchanged.
  if (const std::optional<std::string> refusal = command_refusal(command)) {
    cout(*refusal, "red");
    return;
  }
  json::Json& block = cfg[std::string(texts.block_key)];
  block["command"] = command;
  block["enabled"] = true;
  const std::string key(texts.block_key);
  // A failed save returns before both green lines, so nothing claims success; the edited cfg is
  // the caller's local copy and is dropped with it.
  if (!config::save_project_config(cfg, {{key, "command"}, {key, "enabled"}})) return;
  cout(std::string(texts.saved) + text::escape_unprintable(command), "green");
  cout(std::string(texts.now_on), "green");
}

}  // namespace

void ensure_command_block(json::Json& cfg, std::string_view block_key) {
  ensure_block(cfg, block_key, json::Json{{"enabled", false}, {"command", ""}});
}

void print_command_block_status(const CommandBlockTexts& texts, const json::Json& cfg,
                                bool with_usage) {
  cout(texts.status_header, "bold");
  cout("  enabled: " + shown_flag(block_value(cfg, texts.block_key, "enabled")), "default");
  cout("  command: " + shown_command(block_value(cfg, texts.block_key, "command")), "default");
  if (with_usage) cout(fmt::format("\n{}", command_usage(texts.command)), "default");
}

void run_command_block_settings(const CommandBlockTexts& texts,
                                const std::vector<std::string>& params,
                                const std::optional<std::string>& typed) {
  json::Json cfg = load_config_copy();
  // Has to run before the status print and before the reference to the block is taken, as both
  // count on a map with the two keys.
  ensure_command_block(cfg, texts.block_key);
  const std::vector<std::string> words = trimmed_words(params);
  if (words.empty()) {
    print_command_block_status(texts, cfg, /*with_usage=*/true);
    return;
  }
  // Only the subcommand is lower-cased: "SET Make" selects set but keeps "Make", since letter case
  // matters in a shell command.
  const std::string subcommand = text::to_lower(words.front());
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const std::string key(texts.block_key);
  json::Json& block = cfg[key];
  if (subcommand == "status") {
    print_command_block_status(texts, cfg, /*with_usage=*/false);
  } else if (subcommand == "on") {
    // The stored command stays as it is, so off followed by on brings the same command back; clear
    // is the branch that empties it.
    block["enabled"] = true;
    save_and_confirm(cfg, texts.enabled, {{key, "enabled"}});
  } else if (subcommand == "off") {
    block["enabled"] = false;
    save_and_confirm(cfg, texts.disabled, {{key, "enabled"}});
  } else if (subcommand == "set") {
    set_command(texts, cfg, args, typed);
  } else if (subcommand == "clear") {
    block["enabled"] = false;
    block["command"] = "";
    save_and_confirm(cfg, texts.cleared, {{key, "enabled"}, {key, "command"}});
  } else {
    cout("\nError: Unknown subcommand '" + subcommand + "'. " + command_usage(texts.command),
         "red");
  }
}

}  // namespace vilmep::command_handlers
