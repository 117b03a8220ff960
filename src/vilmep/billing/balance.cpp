// Balance reads, the balance gate and the low-balance warnings.
#include "vilmep/billing/balance.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "base/aio/cancel.hpp"
#include "base/aio/sync.hpp"
#include "base/aio/thread.hpp"
#include "base/http/error.hpp"
#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/firebase.hpp"
#include "vilmep/billing/internal/balance_steps.hpp"
#include "vilmep/billing/money.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

constexpr double kMicroDollarsPerDollar = 1000000.0;

logging::Logger& balance_log() {
  return logging::get_logger();
}

// The user id as the messages show it ("None" when there is none).
std::string user_text(const std::optional<std::string>& user_id) {
  return user_id.value_or("None");
}

// A typed value's member `key`, or null when the value is no object or lacks it.
const json::Json* typed_member(const json::Json& typed, const char* key) {
  if (!typed.is_object()) return nullptr;
  auto it = typed.find(key);
  return it == typed.end() ? nullptr : &*it;
}

// int(value): a whole-number text (blanks, a sign and underscores allowed) or a number cut
// toward zero.
std::optional<double> whole_number(const json::Json& value) {
  if (value.is_string()) {
    std::optional<std::int64_t> n = text::parse_int(value.get_ref<const std::string&>());
    if (!n) return std::nullopt;
    return static_cast<double>(*n);
  }
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<double>();
  if (value.is_number_float()) {
    const double x = value.get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    return std::trunc(x);
  }
  return std::nullopt;
}

// float(value): a number or a decimal text.
std::optional<double> real_number(const json::Json& value) {
  if (value.is_string()) return text::parse_float(value.get_ref<const std::string&>());
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::optional<double> balance_from_fields(const json::Json& fields, const std::string& user) {
  static const json::Json kNone = json::Json::object();
  const json::Json* musd = typed_member(fields, "balance_musd");
  const json::Json* dollars = typed_member(fields, "balance");
  if (!musd) musd = &kNone;
  if (!dollars) dollars = &kNone;

  if (const json::Json* v = typed_member(*musd, "integerValue")) {
    if (std::optional<double> n = whole_number(*v)) return *n / kMicroDollarsPerDollar;
    balance_log().warning("Micro-dollar balance for user {} is malformed.", user);
  }
  if (const json::Json* v = typed_member(*musd, "doubleValue")) {
    if (std::optional<double> x = real_number(*v)) return *x / kMicroDollarsPerDollar;
    balance_log().warning("Micro-dollar balance for user {} is malformed.", user);
  }
  for (const char* key : {"integerValue", "doubleValue"}) {
    if (const json::Json* v = typed_member(*dollars, key)) {
      if (std::optional<double> x = real_number(*v)) return x;
    }
  }
  balance_log().warning("Balance field for user {} is missing 'integerValue' or 'doubleValue'.",
                        user);
  return std::nullopt;
}

// The document's field map; throws when the reply is no object or its fields are no object.
const json::Json& fields_of(const json::Json& document) {
  static const json::Json kEmpty = json::Json::object();
  if (!document.is_object()) throw std::invalid_argument("the billing document is not an object");
  auto it = document.find("fields");
  if (it == document.end()) return kEmpty;
  if (!it->is_object()) throw std::invalid_argument("the billing document's fields are no object");
  return *it;
}

// The stripped text of a "stringValue" field, empty when absent.
std::string string_field(const json::Json& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end()) return {};
  const json::Json* value = typed_member(*it, "stringValue");
  if (!value || !value->is_string()) return {};
  return text::strip(value->get_ref<const std::string&>());
}

// The settings value under `key` as a number, or `fallback`.
double setting_amount(const json::Json& section, const char* key, double fallback) {
  auto it = section.find(key);
  if (it == section.end()) return fallback;
  return amount_value(*it).value_or(fallback);
}

// Waits for any automatic top-up under way and holds the process's top-up lock. `waited` tells
// whether another top-up ran meanwhile.
struct TopUpTurn {
  aio::Semaphore::Guard guard;
  bool waited = false;
};

aio::Awaitable<TopUpTurn> take_top_up_turn(std::shared_ptr<aio::Lock> lock) {
  if (std::optional<aio::Semaphore::Guard> free = lock->try_acquire()) {
    co_return TopUpTurn{std::move(*free), false};
  }
  aio::Semaphore::Guard guard = co_await lock->acquire();
  co_return TopUpTurn{std::move(guard), true};
}

void print_unreadable_balance() {
  cout(
      "\nUnable to retrieve your current balance. Please check your connection or try again "
      "later.",
      "red");
}

// The gate's answer when no automatic top-up is made: enough at MIN_BALANCE or more, else the
// line that says the top-up is off.
BalanceCheck without_top_up(double balance) {
  if (balance >= MIN_BALANCE) return BalanceCheck::kEnough;
  const StyledText message = {
      {"\nYour balance (", "yellow"},
      {format_usd(balance), "red"},
      {") is below the minimum threshold (", "yellow"},
      {format_usd(MIN_BALANCE), "green"},
      {"). Auto-charge is disabled. Use /add-funds to add credit.", "yellow"},
  };
  cout(message);
  track_auto_topup_failure(get_state().auth.user_id, nullptr, "auto_charge_disabled");
  return BalanceCheck::kInsufficient;
}

// Turns the session's automatic top-up off, as the settings file now has it.
void turn_auto_charge_off() {
  json::Json& settings = get_state().user_settings;
  if (settings.is_object() && settings.contains("balance") && settings["balance"].is_object()) {
    settings["balance"]["auto_charge"] = false;
  }
}

// Whether the settings file still has the automatic top-up on, read again just before it is
// made: only `true` is on. A member the file no longer holds leaves the session's setting; a
// "balance" that is no group, or a file that cannot be read, makes no payment. Turned off, the
// session's setting follows the file.
aio::Awaitable<bool> auto_charge_still_on() {
  std::optional<json::Json> value;
  std::optional<std::string> unreadable;
  std::optional<std::string> no_group;
  try {
    const auto read = [] { return config::read_user_setting({"balance", "auto_charge"}); };
    value = co_await aio::to_thread(read);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const config::SettingGroupTypeError& e) {
    no_group = e.what();
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  const std::string path = config::user_settings_path().string();
  if (no_group) {
    turn_auto_charge_off();
    cout("\nAuto-charge is off: `" + text::strip_control_sequences(path) + "`: " + *no_group +
             "; no automatic top-up is made.",
         "yellow");
    co_return false;
  }
  if (unreadable) {
    balance_log().error("Automatic top-up not made: the settings could not be read: {}",
                        *unreadable);
    cout("\nNo automatic top-up was made: " + text::strip_control_sequences(path) +
             " could not be read to confirm that auto-charge is on.",
         "yellow");
    co_return false;
  }
  if (!value || *value == true) co_return true;
  turn_auto_charge_off();
  cout("\nAuto-charge is off in " + text::strip_control_sequences(path) +
           " (\"balance.auto_charge\"): no automatic top-up is made.",
       "yellow");
  co_return false;
}

}  // namespace

aio::Awaitable<std::optional<double>> get_user_balance(std::optional<std::string> user_id,
                                                       std::optional<std::string> id_token) {
  const std::string user = user_text(user_id);
  std::exception_ptr failure;
  try {
    const std::string path = user_document_path("billing", user_id.value_or(""));
    const json::Json document = co_await get_document(path, id_token.value_or(""));
    co_return balance_from_fields(fields_of(document), user);
  } catch (const http::StatusError& e) {
    if (e.status() == 404) {
      balance_log().warning("Billing document not found for user {}. Treating balance as None",
                            user);
    } else {
      balance_log().error("Failed to retrieve balance for user {} due to HTTP error: {}", user,
                          e.what());
    }
    co_return std::nullopt;
  } catch (const std::exception& e) {
    balance_log().exception("An unexpected error occurred while retrieving balance for user {}: {}",
                            user, e.what());
    co_return std::nullopt;
  }
}

aio::Awaitable<bool> payment_details_provided(std::optional<std::string> user_id,
                                              std::optional<std::string> id_token) {
  json::Json document;
  try {
    const std::string path = user_document_path("billing", user_id.value_or(""));
    document = co_await get_document(path, id_token.value_or(""));
  } catch (const std::exception&) {
    co_return false;
  }
  if (!document.is_object()) co_return false;
  auto fields = document.find("fields");
  if (fields == document.end() || !fields->is_object()) co_return false;
  const std::string customer = string_field(*fields, "stripe_customer_id");
  const std::string method = string_field(*fields, "stripe_payment_method_id");
  co_return customer.starts_with("cus_") && method.starts_with("pm_");
}

BalanceSettings _apply_config_defaults() {
  static const json::Json kEmpty = json::Json::object();
  const json::Json& settings = get_state().user_settings;
  const json::Json* section = &kEmpty;
  if (settings.is_object()) {
    auto it = settings.find("balance");
    if (it != settings.end() && it->is_object()) section = &*it;
  }
  auto auto_charge = section->find("auto_charge");
  return BalanceSettings{
      .auto_charge = auto_charge != section->end() && *auto_charge == true,
      // Amounts are used as they are shown and charged: in whole cents.
      .charge_amount =
          cut_to_cents(setting_amount(*section, "charge_amount", DEFAULT_CHARGE_AMOUNT)),
      .trigger_balance =
          cut_to_cents(setting_amount(*section, "trigger_balance", DEFAULT_TRIGGER_BALANCE)),
      .charge_cooldown =
          Seconds(setting_amount(*section, "charge_cooldown", AUTO_CHARGE_COOLDOWN_SECONDS)),
  };
}

aio::Awaitable<BalanceCheck> check_balance() {
  SessionStore& state = get_state();
  co_await ensure_valid_token();
  const BalanceSettings settings = _apply_config_defaults();
  std::optional<double> balance =
      co_await get_user_balance(state.auth.user_id, state.auth.firebase_id_token);
  if (!balance) {
    print_unreadable_balance();
    co_return BalanceCheck::kUnreadable;
  }
  if (*balance >= settings.trigger_balance && *balance >= MIN_BALANCE) {
    co_return BalanceCheck::kEnough;
  }

  if (!settings.auto_charge) co_return without_top_up(*balance);

  const double charge_amount =
      cut_to_cents(std::max(settings.charge_amount, static_cast<double>(MIN_CHARGE)));
  const bool has_method =
      co_await payment_details_provided(state.auth.user_id, state.auth.firebase_id_token);
  if (!has_method) {
    cout(
        "\nAutomatic payment could not be initiated because no saved payment method was found. "
        "Use /payment-details to add a payment method.",
        "yellow");
    track_auto_topup_failure(state.auth.user_id, charge_amount, "missing_payment_method");
    co_return BalanceCheck::kInsufficient;
  }

  // One top-up at a time: a gate that waited for another one reads the balance again, and
  // charges only when it is still too low.
  TopUpTurn turn = co_await take_top_up_turn(state.auto_top_up_lock);
  if (turn.waited) {
    balance = co_await get_user_balance(state.auth.user_id, state.auth.firebase_id_token);
    if (!balance) {
      print_unreadable_balance();
      co_return BalanceCheck::kUnreadable;
    }
    if (*balance >= settings.trigger_balance && *balance >= MIN_BALANCE) {
      co_return BalanceCheck::kEnough;
    }
  }
  // Another session may have turned the top-up off since this one read the settings.
  const bool still_on = co_await auto_charge_still_on();
  if (!still_on) co_return without_top_up(*balance);
  cout("\nYour balance (" + format_usd(*balance) + ") is below the trigger amount (" +
           format_usd(settings.trigger_balance) + "). Attempting automatic top-up of " +
           format_usd(charge_amount) + "...",
       "yellow");
  std::optional<double> new_balance =
      co_await exec_auto_charge(state.auth.user_id, state.auth.firebase_id_token, charge_amount);
  turn.guard.release();

  if (!new_balance) {
    new_balance = co_await get_user_balance(state.auth.user_id, state.auth.firebase_id_token);
  }
  if (!new_balance) {
    print_unreadable_balance();
    co_return BalanceCheck::kUnreadable;
  }
  if (*new_balance < MIN_BALANCE) {
    _print_low_balance_warning(*new_balance);
    co_return BalanceCheck::kInsufficient;
  }
  co_return BalanceCheck::kEnough;
}

aio::Awaitable<bool> ensure_balance() {
  const BalanceCheck check = co_await check_balance();
  co_return check == BalanceCheck::kEnough;
}

aio::Awaitable<void> check_and_warn_low_balance() {
  SessionStore& state = get_state();
  co_await ensure_valid_token();
  const std::optional<double> balance =
      co_await get_user_balance(state.auth.user_id, state.auth.firebase_id_token);
  if (balance && *balance < DEFAULT_TRIGGER_BALANCE) {
    cout("\nYour balance (" + format_usd(*balance) +
             ") is low. We recommend increasing your balance before running the next goal. Use "
             "the /add-funds command.",
         "yellow");
  }
}

void _print_low_balance_warning(double current_balance) {
  const StyledText message = {
      {"\nWarning: Your current balance ("},
      {format_usd(current_balance), "red"},
      {") is now below the minimum required ("},
      {format_usd(MIN_BALANCE), "green"},
      {"). Operations requiring funds may fail.", "red"},
  };
  cout(message);
}

}  // namespace vilmep
