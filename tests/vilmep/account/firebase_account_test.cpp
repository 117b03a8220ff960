// Account set-up at sign-in: complete documents cost two reads, anything else one set-up call.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/error.hpp"

#include "vilmep/account/firebase.hpp"

#include "tests/support/backend_test.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::StandinReply;

// Firestore's typed form: the value of a field sits under a key that names its type. This is a
// document the completeness check accepts, so a case that alters one field shows what that field
// alone decides.
Json complete_user() {
  return Json::parse(R"({"user_id": {"stringValue": "uid-1"},
                         "email": {"stringValue": "ann@example.com"},
                         "created_at": {"timestampValue": "2024-01-01T00:00:00Z"}})");
}

// The two balance fields use different number forms on purpose: balance is a JSON number under
// doubleValue, while balance_musd is an integer written as text under integerValue. Both forms
// must be accepted for the unaltered pair to count as complete.
Json complete_billing() {
  return Json::parse(R"({"user_id": {"stringValue": "uid-1"},
                         "email": {"stringValue": "ann@example.com"},
                         "balance": {"doubleValue": 12.5},
                         "balance_musd": {"integerValue": "12500000"},
                         "stripe_customer_id": {"stringValue": "cus_1"}})");
}

class AccountSetUp : public testing::BackendTest {
 protected:
  AccountSetUp() : token_(id_token(1h)) {}
  std::string token_;
};

// The answer is true in all the cases, so it cannot tell a complete account from one that was just
// set up. The proof is in the request log: two document reads, then either no call or one call to
// ensure_user_account.
TEST_F(AccountSetUp, DocumentsDecideWhetherTheBackendIsAsked) {
  struct Case {
    const char* why;
    std::optional<Json> users;  // none: the document is missing
    std::optional<Json> billing;
    bool set_up;
  };
  // Takes the map by value and hands back the altered copy, so a case can change one field without
  // touching the maps used by the others. An existing key is replaced whole, type wrapper
  // included.
  auto with = [](Json fields, const char* key, Json value) {
    fields[key] = std::move(value);
    return fields;
  };
  auto without = [](Json fields, const char* key) {
    fields.erase(key);
    return fields;
  };
  const Json text_uid = Json{{"stringValue", "uid-1"}};
  // Apart from the first row, each case spoils one thing in an otherwise complete pair. The id
  // must match exactly, so "uid-1 " with a trailing space is another user, whereas an e-mail of
  // blanks counts as no e-mail.
  const std::vector<Case> cases = {
      {"both complete", complete_user(), complete_billing(), false},
      {"users document missing", std::nullopt, complete_billing(), true},
      {"billing document missing", complete_user(), std::nullopt, true},
      {"another user's id", with(complete_user(), "user_id", Json{{"stringValue", "uid-2"}}),
       complete_billing(), true},
      {"the id followed by a space",
       with(complete_user(), "user_id", Json{{"stringValue", "uid-1 "}}), complete_billing(), true},
      {"blank e-mail", with(complete_user(), "email", Json{{"stringValue", "   "}}),
       complete_billing(), true},
      {"created_at typed as text",
       with(complete_user(), "created_at", Json{{"stringValue", "2024-01-01"}}), complete_billing(),
       true},
      {"string field with a second key",
       with(complete_user(), "email", Json{{"stringValue", "a@b.c"}, {"nullValue", nullptr}}),
       complete_billing(), true},
      {"billing of another user", complete_user(),
       with(complete_billing(), "user_id", Json{{"stringValue", "uid-2"}}), true},
      {"no balance_musd", complete_user(), without(complete_billing(), "balance_musd"), true},
      {"balance as a bare integer", complete_user(),
       with(complete_billing(), "balance", Json{{"integerValue", 12}}), true},
  };
  for (const Case& c : cases) {
    // The deletes that end the previous case go to Firestore too. Left in the log, they would add
    // to the two reads counted below.
    standin().clear_requests();
    if (c.users) standin().put_document("users/uid-1", *c.users);
    if (c.billing) standin().put_document("billing/uid-1", *c.billing);
    EXPECT_TRUE(run(resolve_account_active_status(kUserId, token_))) << c.why;
    const std::vector<test_support::StandinRequest> calls =
        standin().requests_for("ensure_user_account");
    // Two reads are expected even when the users document alone settles the matter, as in the
    // second case. A change that stops after the first bad document would fail here.
    EXPECT_EQ(standin().requests_for("firestore").size(), 2u) << c.why;
    // ASSERT rather than EXPECT, because calls[0] is read next and would be out of range if no
    // call had been logged.
    ASSERT_EQ(calls.size(), c.set_up ? 1u : 0u) << c.why;
    if (c.set_up) {
      EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + token_) << c.why;
      // The sealed body is an empty object, so the request names its user through the bearer token
      // and not in the payload.
      EXPECT_EQ(calls[0].opened_body, "{}") << c.why;
    }
    // The stand-in's set-up only fills in missing documents; start the next case clean.
    for (const char* path : {"users/uid-1", "billing/uid-1"})
      run(delete_document(path, token_));
  }
}

// An empty id and an unsafe id part ways. Without an id there is no document to read, so set-up is
// called at once, but an id that could change the document path is an error and must not reach the
// network.
TEST_F(AccountSetUp, AnEmptyUserIdSkipsTheReadsAndAnUnsafeOneIsRefused) {
  EXPECT_TRUE(run(resolve_account_active_status("", token_)));
  EXPECT_TRUE(standin().requests_for("firestore").empty());
  EXPECT_EQ(standin().requests_for("ensure_user_account").size(), 1u);

  standin().clear_requests();
  EXPECT_THROW(run(resolve_account_active_status("a/../b", token_)), std::invalid_argument);
  // The probe answers false where resolve_account_active_status throws, so a caller that wants to
  // tell a bad id from an incomplete account cannot learn it from the probe. An empty token gets
  // the same answer.
  EXPECT_FALSE(run(probe_existing_user_account("a?b", token_)));
  EXPECT_FALSE(run(probe_existing_user_account(kUserId, "")));
  EXPECT_TRUE(standin().requests().empty());
}

// An HTTP 200 is not enough. The success field must be the JSON value true, so the text "true" and
// the number 1 are both turned down, and a payload that is null or absent gives a different
// message from a failed success check.
TEST_F(AccountSetUp, TheSetUpReplyMustReportSuccessWithAPayload) {
  struct Case {
    Json reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json{{"success", "true"}, {"payload", Json::object()}},
       "User account initialization was unsuccessful."},
      {Json{{"success", 1}, {"payload", Json::object()}},
       "User account initialization was unsuccessful."},
      {Json::array({true}), "User account initialization was unsuccessful."},
      {Json{{"success", true}, {"payload", nullptr}},
       "User account initialization returned an invalid response."},
      {Json{{"success", true}}, "User account initialization returned an invalid response."},
  };
  for (const Case& c : cases) {
    standin().script("ensure_user_account", StandinReply::json(200, c.reply));
    try {
      run(ensure_user_account(token_));
      // Reached when no exception came. ADD_FAILURE records the failure without throwing, so the
      // catch below cannot swallow it.
      ADD_FAILURE() << c.reply.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.reply.dump();
    }
  }

  standin().clear_requests();
  // No document is stored in this test, so the reads find the account incomplete and control
  // reaches set-up. Its status error must come out of resolve_account_active_status unchanged, not
  // turned into a false answer.
  standin().script("ensure_user_account", StandinReply::json(500, Json{{"success", false}}));
  try {
    run(resolve_account_active_status(kUserId, token_));
    ADD_FAILURE() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  EXPECT_EQ(standin().requests_for("ensure_user_account").size(), 1u);  // no second attempt
}

// Integer text may have a sign, blanks around it and single underscores between digits, and may
// exceed 64 bits, so it must not be checked by converting it to a machine integer. A doubleValue
// must be a real JSON number, and an entry with both type keys is refused.
TEST(AccountFields, BalanceFieldsTakeIntegerTextOrAFiniteNumber) {
  struct Case {
    const char* entry;
    bool valid;
  };
  const Case cases[] = {
      {R"({"integerValue": "12"})", true},
      {R"({"integerValue": " -12 "})", true},
      {R"({"integerValue": "1_000"})", true},
      {R"({"integerValue": "123456789012345678901234567890"})", true},
      {R"({"doubleValue": 3})", true},
      {R"({"doubleValue": -0.5})", true},
      {R"({"doubleValue": 0})", true},
      {R"({"integerValue": 12})", false},
      {R"({"integerValue": "1.5"})", false},
      {R"({"integerValue": ""})", false},
      {R"({"integerValue": "  "})", false},
      {R"({"integerValue": "1__0"})", false},
      {R"({"doubleValue": true})", false},
      {R"({"doubleValue": "NaN"})", false},
      {R"({"doubleValue": NaN})", false},
      {R"({"doubleValue": Infinity})", false},
      {R"({"integerValue": "1", "doubleValue": 1})", false},
      {R"({"stringValue": "1"})", false},
      {R"({})", false},
      {R"("12")", false},
  };
  for (const Case& c : cases) {
    json::Json fields = json::Json::object();
    // The parser has to let the bare words NaN and Infinity through, or those two cases would
    // throw here. It is the field check that must refuse them as not finite.
    fields["balance"] = json::parse(c.entry);
    EXPECT_EQ(internal::has_valid_balance_field(fields, "balance"), c.valid) << c.entry;
  }
  EXPECT_FALSE(internal::has_valid_balance_field(json::Json::object(), "balance"));
}

// A null pointer takes the place of a document that could not be read. That, a document without a
// fields map and a list where the map should be all give false rather than an exception, which
// lets the caller go on to set-up.
TEST(AccountFields, ReadErrorsAndShapelessDocumentsAreIncomplete) {
  const json::Json users{{"fields", complete_user()}};
  const json::Json billing{{"fields", complete_billing()}};
  const json::Json no_fields{{"name", "x"}};
  EXPECT_TRUE(internal::is_complete_existing_account(&users, &billing, "uid-1"));
  EXPECT_FALSE(internal::is_complete_existing_account(&users, &billing, "uid-2"));
  EXPECT_FALSE(internal::is_complete_existing_account(nullptr, &billing, "uid-1"));
  EXPECT_FALSE(internal::is_complete_existing_account(&users, &no_fields, "uid-1"));
  EXPECT_FALSE(internal::has_valid_user_fields(json::Json::array(), "uid-1"));
}

}  // namespace
}  // namespace vilmep
