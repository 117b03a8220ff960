// /auto-charge <on|off|status> [charge_amount trigger_balance]: shows or changes the automatic
// top-up settings, the "balance" section of the user settings, and saves them.
//
//   command_handlers::autocharge_cmd(context, {"on", "10", "2"});   // the dispatcher, at once
//
// Typed amounts must be numbers (finite, not absurd), the charge amount at least MIN_CHARGE and
// the trigger balance at least $1.00; every refusal is one red line and changes nothing. Stored
// amounts that are not numbers count as the defaults. Loop thread; prints through cout.
#pragma once

#include <string>
#include <vector>

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

void autocharge_cmd(const CommandContext& context, std::vector<std::string> params);

// The status block: heading, the three values, then `usage_message` unless it is empty.
void _print_auto_charge_status(bool enabled, double charge_amount, double trigger_balance,
                               const std::string& usage_message);

}  // namespace vilmep::command_handlers
