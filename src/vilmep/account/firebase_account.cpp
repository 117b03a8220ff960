// Account set-up at sign-in: the users and billing documents are read and checked, and the
// backend is asked to set the account up only when they are not both complete.
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/account/firebase.hpp"
#include "vilmep/enums.hpp"

namespace vilmep {

namespace {

// The entry under `field_name` when it is an object with exactly one member.
const json::Json* single_member_entry(const json::Json& fields, std::string_view field_name) {
  // A typed Firestore value is an object whose single key names its type, such as {"stringValue":
  // "x"}. An entry with two keys is ambiguous and is refused. The returned pointer points into
  // `fields` and is valid only as long as that object is.
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(std::string(field_name));
  if (it == fields.end() || !it->is_object() || it->size() != 1) return nullptr;
  return &*it;
}

bool has_non_blank_text(const json::Json& fields, std::string_view field_name,
                        const char* type_key) {
  // The type key must match too: {"integerValue": "5"} fails when "stringValue" is asked for, and
  // {"stringValue": "  "} fails because nothing is left after stripping.
  const json::Json* entry = single_member_entry(fields, field_name);
  if (entry == nullptr) return false;
  auto value = entry->find(type_key);
  return value != entry->end() && value->is_string() &&
         !text::strip(value->get<std::string>()).empty();
}

// Compares characters directly, so the result does not depend on the locale and negative char
// values are no problem.
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `s` reads as a whole number in base 10 the way Python's int() reads text: surrounding
// whitespace, an optional sign, digits with single underscores between them; any magnitude.
bool is_integer_text(std::string_view s) {
  // The stripped text needs a named string, because `digits` is only a view into it.
  const std::string trimmed = text::strip(s);
  std::string_view digits = trimmed;
  // Only one sign is removed, so "+-5" fails the digit test that follows.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !is_ascii_digit(digits.front()) || !is_ascii_digit(digits.back())) {
    return false;
  }
  // Reading digits[i + 1] stays in bounds because the last character is already known to be a
  // digit. "1_000" passes; "1__0" fails at its first underscore, which is followed by another.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (is_ascii_digit(digits[i])) continue;
    if (digits[i] != '_' || !is_ascii_digit(digits[i + 1])) return false;
  }
  return true;
}

// Cancels whatever is still running when the scope is left. After a normal wait both reads are
// done and the destructor does nothing; it matters when the waiting task is itself cancelled or an
// exception passes through.
struct CancelOnExit {
  std::vector<aio::AnyTask> tasks;
  ~CancelOnExit() {
    for (const aio::AnyTask& task : tasks) {
      if (!task.done()) task.cancel();
    }
  }
};

// The document a finished read produced; nullopt for a read that failed or was cancelled.
std::optional<json::Json> document_of(const aio::Task<json::Json>& read) {
  // Expects a finished task. Both tests come before result(), so a result is taken only from a
  // read that succeeded.
  if (read.cancelled() || read.error()) return std::nullopt;
  return read.result();
}

}  // namespace

bool internal::has_non_empty_string_field(const json::Json& fields, std::string_view field_name) {
  return has_non_blank_text(fields, field_name, "stringValue");
}

bool internal::has_non_empty_timestamp_field(const json::Json& fields,
                                             std::string_view field_name) {
  return has_non_blank_text(fields, field_name, "timestampValue");
}

bool internal::has_valid_balance_field(const json::Json& fields, std::string_view field_name) {
  const json::Json* entry = single_member_entry(fields, field_name);
  if (entry == nullptr) return false;
  // Firestore sends 64-bit integers as JSON strings, so a bare JSON number under "integerValue" is
  // refused, while "doubleValue" must be a number. When the integer key is present it alone
  // decides.
  if (auto integer = entry->find("integerValue"); integer != entry->end()) {
    return integer->is_string() && is_integer_text(integer->get<std::string>());
  }
  auto number = entry->find("doubleValue");
  if (number == entry->end() || !number->is_number()) return false;
  return std::isfinite(number->get<double>());
}

// The order matters: the at() calls cannot throw because the check before them has proved that
// "user_id" holds a string. The id is compared unstripped, so " u1" does not match "u1".
bool internal::has_valid_user_fields(const json::Json& fields, std::string_view user_id) {
  return has_non_empty_string_field(fields, "user_id") &&
         fields.at("user_id").at("stringValue").get<std::string>() == user_id &&
         has_non_empty_string_field(fields, "email") &&
         has_non_empty_timestamp_field(fields, "created_at");
}

// Follows the same order as has_valid_user_fields, and both balances must be present and well
// formed. Their amount is not judged: zero or a negative balance still counts as complete.
bool internal::has_valid_billing_fields(const json::Json& fields, std::string_view user_id) {
  return has_non_empty_string_field(fields, "user_id") &&
         fields.at("user_id").at("stringValue").get<std::string>() == user_id &&
         has_non_empty_string_field(fields, "email") &&
         has_valid_balance_field(fields, "balance") &&
         has_valid_balance_field(fields, "balance_musd");
}

bool internal::is_complete_existing_account(const json::Json* user_document,
                                            const json::Json* billing_document,
                                            std::string_view user_id) {
  const json::Json* user_fields = user_document ? get_document_fields(*user_document) : nullptr;
  const json::Json* billing_fields =
      billing_document ? get_document_fields(*billing_document) : nullptr;
  // Both documents must yield fields; one good document is not enough to skip the set-up.
  if (user_fields == nullptr || billing_fields == nullptr) return false;
  return has_valid_user_fields(*user_fields, user_id) &&
         has_valid_billing_fields(*billing_fields, user_id);
}

// Turns every ordinary failure into false, so that the caller falls back to the backend set-up.
// Only a cancellation gets out.
aio::Awaitable<bool> probe_existing_user_account(std::string user_id, std::string id_token) {
  if (user_id.empty() || id_token.empty()) co_return false;
  std::optional<json::Json> user_document;
  std::optional<json::Json> billing_document;
  try {
    // Both reads are spawned before either is awaited, so they overlap and the wait lasts about as
    // long as the slower one.
    aio::Task<json::Json> users =
        aio::spawn(get_document(user_document_path("users", user_id), id_token), "users read");
    aio::Task<json::Json> billing =
        aio::spawn(get_document(user_document_path("billing", user_id), id_token), "billing read");
    CancelOnExit guard{{users, billing}};
    // Waits on the guard's own list, so the tasks waited for and those cancelled on exit are the
    // same. How each read ended is then judged by document_of.
    co_await aio::wait_all(guard.tasks);
    user_document = document_of(users);
    billing_document = document_of(billing);
  } catch (...) {
    // Keeps a cancelled sign-in from being taken for an incomplete account.
    aio::rethrow_if_cancelled();
    co_return false;
  }
  co_return internal::is_complete_existing_account(user_document ? &*user_document : nullptr,
                                                   billing_document ? &*billing_document : nullptr,
                                                   user_id);
}

aio::Awaitable<bool> ensure_user_account(std::string id_token) {
  TriggerOptions options;
  options.use_auth_token = true;
  // Passed explicitly, so the call uses this token as it is and leaves the session's own tokens
  // alone.
  options.id_token = std::move(id_token);
  const json::Json reply =
      co_await trigger_function(std::string(enum_value(FirebaseFunction::ENSURE_USER_ACCOUNT)),
                                json::Json::object(), std::move(options));
  // A reply that is no object is given the end iterator, so the next test handles it like a
  // missing member and no key lookup is made on it.
  auto success = reply.is_object() ? reply.find("success") : reply.end();
  // Only the JSON value true passes; 1 and "true" are refused.
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) {
    throw std::runtime_error("User account initialization was unsuccessful.");
  }
  auto payload = reply.find("payload");
  if (payload == reply.end() || !payload->is_object()) {
    throw std::runtime_error("User account initialization returned an invalid response.");
  }
  co_return true;
}

aio::Awaitable<bool> resolve_account_active_status(std::string user_id, std::string id_token) {
  // An empty id is let through on purpose: the probe answers false for it and the backend, which
  // gets only the token, does the set-up.
  if (!user_id.empty() && !is_safe_user_id(user_id)) {
    throw std::invalid_argument(
        "the user id cannot name a document: it holds \"/\", \"..\", \"?\" or \"#\"");
  }
  bool complete = false;
  try {
    // Both arguments are copied here because the token is still needed for ensure_user_account if
    // the probe answers false.
    complete = co_await probe_existing_user_account(user_id, id_token);
  } catch (...) {
    aio::rethrow_if_cancelled();
  }
  if (complete) co_return true;
  // Failures are not caught here, unlike those of the probe: without a set-up account there is
  // nothing further to fall back on.
  co_return co_await ensure_user_account(std::move(id_token));
}

}  // namespace vilmep
