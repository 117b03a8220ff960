// /dev-rate: shows the developer rate in effect, or sets the project's `dev_rate`, the hourly
// rate in dollars at which estimated developer time is valued.
//
//   rate_cmd(context, {});        // "\nDeveloper rate: " + "$50/h" (green), then the usage line
//   rate_cmd(context, {"40"});    // stores 40.0, "\nDeveloper rate set to $40/h."
//
// A rate is read as every money value is (parse_amount: "1_000" is 1000), cut to whole cents
// (stored as shown: "0.015" is stored and shown as 0.01) and must then be above zero; "nan",
// "$40" and a rate over the limit ("1e400", with the one over-limit wording) are refused before
// the configuration is read. The rate is saved through load_config_copy and save_project_config,
// so a refused or failed save changes nothing.
// Loop thread; never touches the input box.
#pragma once

#include <string>
#include <vector>

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

void rate_cmd(const CommandContext& context, const std::vector<std::string>& params);

}  // namespace vilmep::command_handlers
