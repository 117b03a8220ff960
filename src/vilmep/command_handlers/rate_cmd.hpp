// /dev-rate: shows the developer rate in effect, or sets the project's `dev_rate`, the hourly
// rate in dollars at which estimated developer time is valued.
//
//   rate_cmd(context, {});        // "\nDeveloper rate: " + "$50/h" (green), then the usage line
//   rate_cmd(context, {"40"});    // stores 40.0, "\nDeveloper rate set to $40/h."
//
// A rate is an ASCII decimal number: an optional sign, digits with an optional point and
// fraction, an optional exponent; it must be finite and above zero. Anything else ("nan",
// "1e400", "1_000", "$40") is refused before the configuration is read. The rate is saved
// through load_config_copy and save_project_config, so a refused or failed save changes nothing.
// Loop thread; never touches the input box.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

void rate_cmd(const CommandContext& context, const std::vector<std::string>& params);

// The number `text` spells when it is an ASCII decimal number as above (surrounding whitespace
// allowed) whose value is finite; none otherwise.
std::optional<double> parse_rate(std::string_view text);

}  // namespace vilmep::command_handlers
