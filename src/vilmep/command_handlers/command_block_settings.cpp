#include "vilmep/command_handlers/command_block_settings.hpp"

#include <fmt/format.h>

#include "base/text/pystr.hpp"

#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/settings_support.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::command_handlers {

namespace {

void set_command(const CommandBlockTexts& texts, json::Json& cfg,
                 const std::vector<std::string>& args) {
  if (args.empty()) {
    cout(texts.set_missing, "red");
    return;
  }
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  const std::string command = text::strip(joined);
  if (command.empty()) {
    cout(texts.set_blank, "red");
    return;
  }
  json::Json& block = cfg[std::string(texts.block_key)];
  block["command"] = command;
  block["enabled"] = true;
  const std::string key(texts.block_key);
  if (!config::save_project_config(cfg, {{key, "command"}, {key, "enabled"}})) return;
  cout(std::string(texts.saved) + command, "green");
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
                                const std::vector<std::string>& params) {
  json::Json cfg = load_config_copy();
  ensure_command_block(cfg, texts.block_key);
  const std::vector<std::string> words = trimmed_words(params);
  if (words.empty()) {
    print_command_block_status(texts, cfg, /*with_usage=*/true);
    return;
  }
  const std::string subcommand = text::to_lower(words.front());
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const std::string key(texts.block_key);
  json::Json& block = cfg[key];
  if (subcommand == "status") {
    print_command_block_status(texts, cfg, /*with_usage=*/false);
  } else if (subcommand == "on") {
    block["enabled"] = true;
    save_and_confirm(cfg, texts.enabled, {{key, "enabled"}});
  } else if (subcommand == "off") {
    block["enabled"] = false;
    save_and_confirm(cfg, texts.disabled, {{key, "enabled"}});
  } else if (subcommand == "set") {
    set_command(texts, cfg, args);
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
