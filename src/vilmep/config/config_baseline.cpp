/*
 * Builds the starting values for the project file and the user's settings as JSON objects, one
 * fresh object per call.
 */
#include "vilmep/config/config_baseline.hpp"

#include "vilmep/env.hpp"

namespace vilmep::config {

json::Json default_project_config() {
  json::Json config = json::Json::object();
  config["linting"] = {{"enabled", false}, {"check", ""}, {"fix", ""}};
  config["testing"] = {{"enabled", false}, {"command", ""}};
  config["building"] = {{"enabled", false}, {"command", ""}};
  config["auto_commit"] = false;
  config["dev_rate"] = nullptr;
  // Lists the file that ignore_seed writes, by the same constant, so renaming it there carries
  // over to here.
  config["ignore_files"] = json::Json::array({PROJECT_IGNORE_FILE, ".gitignore"});
  return config;
}

json::Json default_user_settings() {
  json::Json settings = json::Json::object();
  settings["login"] = {{"auto", true}};
  // These amounts come from the shared constants in env.hpp, so a change there alters the defaults
  // for settings that lack the key.
  settings["balance"] = {{"auto_charge", true},
                         {"charge_amount", DEFAULT_CHARGE_AMOUNT},
                         {"trigger_balance", DEFAULT_TRIGGER_BALANCE},
                         {"charge_cooldown", AUTO_CHARGE_COOLDOWN_SECONDS}};
  return settings;
}

}  // namespace vilmep::config
