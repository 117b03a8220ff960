/*
 * Reads the stored flag and amounts from the session's settings, then either prints them or works
 * out new values and saves all three. Typed words pass through parsing, cutting to cents and the
 * minimum check, in that order, before anything is saved. Stored amounts are cut to cents too, so
 * what is shown, compared and saved is in whole cents throughout.
 */
#include "vilmep/command_handlers/autocharge_cmd.hpp"

#include <cctype>
#include <optional>

#include "base/text/pystr.hpp"

#include "vilmep/billing/money.hpp"
#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/internal/autocharge_status.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/named_file.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

constexpr double kMinTriggerBalance = 1.0;

// Drops the first character of the format_usd text, the dollar sign, because the callers print
// their own: "$5.00" becomes "5.00".
std::string two_decimals(double amount) {
  return format_usd(amount).substr(1);
}

// `amount` in dollars with its sign in front: "-$10.00".
std::string signed_usd(double amount) {
  return amount < 0 ? "-" + format_usd(-amount) : format_usd(amount);
}

// The charge amount as a top-up charges it: a stored amount below the minimum (negative, or
// under $5.00) is named, with the minimum that is charged instead.
std::string shown_charge_amount(double charge_amount) {
  // With a minimum of $5.00, a stored 3.00 is shown as "$5.00 (the setting's $3.00 is below the
  // $5.00 minimum, which is charged instead)".
  if (charge_amount >= MIN_CHARGE) return format_usd(charge_amount);
  return format_usd(MIN_CHARGE) + " (the setting's " + signed_usd(charge_amount) +
         " is below the " + format_usd(MIN_CHARGE) + " minimum, which is charged instead)";
}

// Shared by the status block and the confirmation after a save, so both show the note about a
// charge amount below the minimum.
void print_values(bool enabled, double charge_amount, double trigger_balance) {
  cout(std::string("  Enabled        : ") + (enabled ? "on" : "off"));
  cout("  Charge Amount  : " + shown_charge_amount(charge_amount));
  cout("  Trigger Balance: $" + two_decimals(trigger_balance));
}

// The stored amount under `key` in whole cents, as it is charged, or `fallback` when it is
// missing or no number.
double stored_amount(const json::Json& balance, const char* key, double fallback) {
  auto it = balance.find(key);
  if (it == balance.end()) return fallback;
  // The fallback for a value that is no number is cut to cents as well; the one for a missing key
  // is returned as it is.
  return cut_to_cents(amount_value(*it).value_or(fallback));
}

// The typed amount cut to whole cents, as it is stored and charged, or none after the
// invalid-number line naming `what`.
std::optional<double> read_typed_amount(const std::string& word, const std::string& what) {
  // Parsing decides whether the word is accepted. The limit test after it only picks which error
  // is printed for a refused word.
  if (const std::optional<double> amount = parse_amount(word)) return cut_to_cents(*amount);
  if (is_over_amount_limit(word)) {
    std::string name = what;
    // Puts a capital at the start of the message: "charge amount" becomes "Charge amount". The
    // cast to unsigned char is needed because toupper is undefined for negative char values.
    // `what` must not be empty.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    cout("\nError: " + amount_over_limit(name), "red");
  } else {
    cout("\nError: Invalid " + what + " '" + word + "'. Must be a number. " +
             command_usage("/auto-charge"),
         "red");
  }
  return std::nullopt;
}

}  // namespace

void _print_auto_charge_status(bool enabled, double charge_amount, double trigger_balance,
                               const std::string& usage_message) {
  cout("\nAuto-charge status:", "bold");
  print_values(enabled, charge_amount, trigger_balance);
  if (!usage_message.empty()) cout("\n" + usage_message);
}

void autocharge_cmd(const CommandContext& context, std::vector<std::string> params) {
  json::Json& settings = context.session.user_settings;
  // The order of the tests matters: "balance" is looked up only in an object, and its type is read
  // only once the key is known to exist.
  if (!settings.is_object() || settings.empty() || !settings.contains("balance") ||
      !settings["balance"].is_object()) {
    cout("\nError: Application configuration not loaded correctly.", "red");
    return;
  }
  // A reference into the session's own settings, not a copy. It is only read here; the change
  // itself is left to save_user_setting_changes.
  json::Json& balance = settings["balance"];
  const double charge_amount = stored_amount(balance, "charge_amount", DEFAULT_CHARGE_AMOUNT);
  const double trigger_balance = stored_amount(balance, "trigger_balance", DEFAULT_TRIGGER_BALANCE);
  // A missing flag counts as off.
  const bool enabled = balance.contains("auto_charge") && json::is_truthy(balance["auto_charge"]);

  std::string sub_command = "status";
  const bool bare = params.empty();
  if (!params.empty()) {
    sub_command = text::to_lower(params.front());
    // Leaves only the amounts in params, so the size test below sees 2 for "on 10 2" and 0 for a
    // plain "on".
    params.erase(params.begin());
  }
  if (sub_command == "status") {
    // The usage line goes with the bare command, not with a status asked for by name.
    _print_auto_charge_status(enabled, charge_amount, trigger_balance,
                              bare ? command_usage("/auto-charge") : "");
    return;
  }
  if (sub_command != "on" && sub_command != "off") {
    cout("\nError: unknown sub-command '" + sub_command + "'.", "red");
    cout(command_usage("/auto-charge"), "white");
    return;
  }
  const bool new_enabled = sub_command == "on";

  // Without typed amounts the current ones are saved again, so a plain "on" also writes the
  // default for an amount that was missing.
  double new_charge_amount = charge_amount;
  double new_trigger_balance = trigger_balance;
  if (params.size() == 2) {
    const std::optional<double> typed_charge = read_typed_amount(params[0], "charge amount");
    if (!typed_charge) return;
    // The comparison uses the amount after cutting: with a $5.00 minimum, a typed 4.999 becomes
    // 4.99 and is refused.
    if (*typed_charge < MIN_CHARGE) {
      cout("\nError: Charge amount must be at least $" + two_decimals(MIN_CHARGE) + ".", "red");
      return;
    }
    // Read only once the charge amount has passed, so two bad amounts give one error, for the
    // first.
    const std::optional<double> typed_trigger = read_typed_amount(params[1], "trigger balance");
    if (!typed_trigger) return;
    if (*typed_trigger < kMinTriggerBalance) {
      cout("\nError: Trigger balance must be at least $1.00.", "red");
      return;
    }
    new_charge_amount = *typed_charge;
    new_trigger_balance = *typed_trigger;
  } else if (!params.empty()) {
    cout(std::string("\nError: Charge amount and trigger balance must be provided together or not "
                     "at all. ") +
             command_usage("/auto-charge"),
         "red");
    return;
  }

  // The flag and both amounts go into one call, so that they are handed over for saving as one set
  // of changes.
  config::save_user_setting_changes(
      settings, {{{"balance", "auto_charge"}, json::Json(new_enabled)},
                 {{"balance", "charge_amount"}, json::Json(new_charge_amount)},
                 {{"balance", "trigger_balance"}, json::Json(new_trigger_balance)}});
  cout("\nAuto-charge settings updated successfully:", "green");
  print_values(new_enabled, new_charge_amount, new_trigger_balance);
}

}  // namespace vilmep::command_handlers
