// The steps of the balance gate (balance.hpp): the automatic top-up settings with their
// fallbacks, and the warning after a top-up that left the balance too low. Included only by the
// billing sources and their tests.
#pragma once

#include "vilmep/seconds.hpp"

namespace vilmep {

// Warns that `current_balance` is below MIN_BALANCE.
void _print_low_balance_warning(double current_balance);

// The user settings section "balance" resolved with its fallbacks (top-up off, 10, 2, 3600).
// Values that are not numbers count as missing.
struct BalanceSettings {
  bool auto_charge = false;
  double charge_amount = 0;
  double trigger_balance = 0;
  Seconds charge_cooldown{0};
  bool operator==(const BalanceSettings&) const = default;
};
BalanceSettings _apply_config_defaults();

}  // namespace vilmep
