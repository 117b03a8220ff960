// The status block of /auto-charge (autocharge_cmd.hpp). Included only by the command
// handlers' sources and their tests.
#pragma once

#include <string>

namespace vilmep::command_handlers {

// The status block: heading, the three values, then `usage_message` unless it is empty.
void _print_auto_charge_status(bool enabled, double charge_amount, double trigger_balance,
                               const std::string& usage_message);

}  // namespace vilmep::command_handlers
