/*
 * Switches tool-call logging on or off and reports the setting. The `logging` user setting and the
 * handler on the logger are separate things: enabling and disabling each store the setting first
 * and then change the handler. The status is read from the setting, whereas the confirmation of
 * "on" depends on a handler being attached.
 */
#include "vilmep/command_handlers/log_settings_cmd.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/env.hpp"
#include "vilmep/logger.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

bool tool_call_log_attached() {
  // Kept in a local so that begin() and end() belong to the same list.
  const auto handlers = logging::get_logger().handlers();
  return std::any_of(handlers.begin(), handlers.end(), is_tool_call_handler);
}

// The state line, then the usage line when `with_usage` (the command was typed without words).
void print_log_status(const json::Json& settings, bool with_usage) {
  // Settings that are no object, a missing key and a value that is not truthy all read as
  // disabled.
  const auto it = settings.is_object() ? settings.find("logging") : settings.end();
  const bool on = settings.is_object() && it != settings.end() && json::is_truthy(*it);
  cout(fmt::format("\nTool call logging is currently {}.", on ? "enabled" : "disabled"), "bold");
  if (with_usage) cout(fmt::format("\n{}", command_usage("/logging")), "default");
}

void store_setting(json::Json& settings, bool on) {
  config::save_user_setting_changes(settings, {{{"logging"}, json::Json(on)}});
}

void enable_logging(json::Json& settings) {
  store_setting(settings, true);
  setup_tool_call_logging();
  // The outcome of the setup is judged by looking for the handler on the logger; without one, the
  // red line replaces the confirmation.
  if (!tool_call_log_attached()) {
    cout(fmt::format("\nTool call logging could not be started: {}/{} cannot be written.",
                     VILMEP_DIR, TOOL_CALL_LOG_FILE),
         "red");
    return;
  }
  cout("\nTool call logging enabled.", "green");
}

void disable_logging(json::Json& settings) {
  store_setting(settings, false);
  stop_tool_call_logging();
  cout("\nTool call logging disabled.", "green");
}

}  // namespace

void log_settings_cmd(const CommandContext& context, const std::vector<std::string>& logging_args) {
  // A reference to the session's own settings, not a copy as in /linting.
  json::Json& settings = context.session.user_settings;
  if (logging_args.empty()) {
    print_log_status(settings, /*with_usage=*/true);
    return;
  }
  // Only the first word counts, trimmed and lower-cased: " ON " selects "on".
  const std::string subcommand = text::to_lower(text::strip(logging_args.front()));
  if (subcommand == "status") {
    print_log_status(settings, /*with_usage=*/false);
  } else if (subcommand == "on") {
    enable_logging(settings);
  } else if (subcommand == "off") {
    disable_logging(settings);
  } else {
    cout("\nError: Unknown subcommand '" + subcommand + "'. " + command_usage("/logging"), "red");
  }
}

}  // namespace vilmep::command_handlers
