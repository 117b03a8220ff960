/*
 * Loads a copy of the configuration and reads the flag from it, then either prints the state or
 * sets the flag in that copy and passes it to save_and_confirm. A word that is not recognised ends
 * in an error line without a save.
 */
#include "vilmep/command_handlers/autocommit_cmd.hpp"

#include "base/json/json.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/settings_support.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::command_handlers {

namespace {

void display_status(const std::string& status) {
  cout("\nAuto-commit is currently " + status, "default");
}

void update_auto_commit(json::Json& cfg, const std::string& subcommand) {
  // The caller lets only "on" and "off" through, so anything but "on" means off here.
  cfg["auto_commit"] = subcommand == "on";
  save_and_confirm(cfg, "\nAuto-commit setting updated to " + text::to_upper(subcommand),
                   {{"auto_commit"}});
}

}  // namespace

void autocommit_cmd(const std::vector<std::string>& params) {
  json::Json cfg = load_config_copy();
  const auto flag = cfg.find("auto_commit");
  // A missing flag reads as OFF. This is the state before any change, so only the display branches
  // use it.
  const std::string status = flag != cfg.end() && json::is_truthy(*flag) ? "ON" : "OFF";
  if (params.empty()) {
    display_status(status);
    cout(command_usage("/auto-commit"), "default");
    return;
  }
  const std::string subcommand = text::to_lower(params.front());
  if (subcommand == "status") {
    display_status(status);
  } else if (subcommand == "on" || subcommand == "off") {
    update_auto_commit(cfg, subcommand);
  } else {
    cout("\nError: Invalid subcommand '" + subcommand + "'. " + command_usage("/auto-commit"),
         "red");
  }
}

}  // namespace vilmep::command_handlers
