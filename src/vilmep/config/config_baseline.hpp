// The default tables of the two configuration files, in their key order.
//
// DEFAULT_PROJECT_CONFIG (.vilmeprc): linting {enabled, check, fix}, testing {enabled, command},
// building {enabled, command}, auto_commit, dev_rate (null: the default rate), ignore_files
// [".vilmepignore", ".gitignore"].
// DEFAULT_USER_SETTINGS (~/.vilmep.json): login {auto}, balance {auto_charge, charge_amount,
// trigger_balance, charge_cooldown}.
//
// Each call builds a new value, so callers merge into or change their own copy.
#pragma once

#include "base/json/json.hpp"

namespace vilmep::config {

json::Json default_project_config();
json::Json default_user_settings();

}  // namespace vilmep::config
