// Firestore documents and the identity operations, against the loopback stand-in.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/error.hpp"

#include "vilmep/account/firebase.hpp"

#include "tests/support/backend_test.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::StandinReply;

class FirestoreTest : public testing::BackendTest {
 protected:
  FirestoreTest() : token_(id_token(1h)) {}

  // Built on the first call and then shared. Its length is used to cut the common prefix off
  // logged targets, so the expected values can be written relative to the documents root.
  const std::string& documents_target() {
    static const std::string target = std::string("/v1/projects/") +
                                      testing::StandinEnvironment::kProjectId +
                                      "/databases/(default)/documents";
    return target;
  }

  std::string token_;
};

// The status of the http::StatusError that `body` ends with; 0 when it succeeds.
int status_of(aio::Awaitable<json::Json> body) {
  // Only status errors are turned into a number. Any other exception leaves the helper and fails
  // the test, so a refused path cannot pass for a reply from the server.
  try {
    aio::run(std::move(body));
  } catch (const http::StatusError& e) {
    return e.status();
  }
  // No HTTP reply has status 0, so success cannot be mistaken for an expected error code.
  return 0;
}

json::Json string_value(const std::string& text) {
  return json::Json{{"stringValue", text}};
}

// One coroutine awaits the calls in turn, since each step relies on the document the one before it
// left. The token is taken by value so that the coroutine frame owns it across suspensions. The
// checks are EXPECT because ASSERT expands to a plain return, which a coroutine may not contain.
aio::Awaitable<void> crud_round(std::string token) {
  json::Json data = json::Json::object();
  data["email"] = string_value("ann@example.com");
  data["created_at"] = json::Json{{"timestampValue", "2024-01-01T00:00:00Z"}};
  data["note"] = string_value("first");
  const json::Json created = co_await create_document("users", "uid-1", data, token);
  EXPECT_EQ(created.at("fields"), data);

  // The change leaves out note. An update must merge, so note has to keep the value "first" while
  // email takes the new one.
  json::Json change = json::Json::object();
  change["email"] = string_value("bob@example.com");
  change["created_at"] = json::Json{{"timestampValue", "2024-02-02T00:00:00Z"}};
  co_await update_document("users/uid-1", change, token);
  const json::Json read = co_await get_document("users/uid-1", token);
  const json::Json* fields = get_document_fields(read);
  // The null test comes first in the chain, so a reply without a fields map fails the check
  // instead of being dereferenced.
  EXPECT_TRUE(fields != nullptr && fields->at("email") == string_value("bob@example.com") &&
              fields->at("note") == string_value("first"));

  // Overwriting is the opposite of the update above: the fields email, created_at and note must
  // all be gone, which is why the whole map is compared and not just the new key.
  json::Json replacement = json::Json::object();
  replacement["only"] = string_value("this");
  co_await overwrite_document("users/uid-1", replacement, token);
  const json::Json replaced = co_await get_document("users/uid-1", token);
  EXPECT_EQ(replaced.at("fields"), replacement);
  co_await delete_document("users/uid-1", token);
}

TEST_F(FirestoreTest, DocumentsAreCreatedReadUpdatedReplacedAndDeleted) {
  run(crud_round(token_));
  // This read is logged as well, and is the seventh and last target in the list below.
  EXPECT_EQ(status_of(get_document("users/uid-1", token_)), 404);

  std::vector<std::string> targets;
  for (const test_support::StandinRequest& r : standin().requests_for("firestore")) {
    targets.push_back(r.method + " " + r.target.substr(documents_target().size()));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token_);
    if (r.method != "GET" && r.method != "DELETE") {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  // The update sends one updateMask.fieldPaths entry per field, in the order the fields were
  // added: email stands before created_at, although sorting would reverse them. The test therefore
  // also relies on the JSON object keeping insertion order.
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                "POST /users?documentId=uid-1",
                "PATCH /users/uid-1?updateMask.fieldPaths=email&updateMask.fieldPaths=created_at",
                "GET /users/uid-1", "PUT /users/uid-1", "GET /users/uid-1", "DELETE /users/uid-1",
                "GET /users/uid-1"}));
  // Callers pass the bare field map and create_document wraps it under "fields". The id travels in
  // the query of the target, not in the body.
  EXPECT_EQ(standin().requests_for("firestore").at(0).json(),
            Json::parse(R"({"fields": {"email": {"stringValue": "ann@example.com"},
                            "created_at": {"timestampValue": "2024-01-01T00:00:00Z"},
                            "note": {"stringValue": "first"}}})"));
}

// An absent id and an empty one must behave alike. Neither may add a documentId parameter, so both
// requests go to the bare collection target.
TEST_F(FirestoreTest, CreationWithoutAnIdPostsToTheCollection) {
  json::Json data = json::Json::object();
  data["text"] = string_value("great tool");
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    run(create_document("feedback", id, data, token_));
  }
  for (const test_support::StandinRequest& r : standin().requests_for("firestore"))
    EXPECT_EQ(r.target, documents_target() + "/feedback");
}

// A path is split at its slashes and the segments are encoded one by one: in "a b%c+d" the blank
// becomes %20, the percent sign %25 and the plus %2B, while the slash after feedback stays. The
// 404 shows that the request was really sent.
TEST_F(FirestoreTest, PathSegmentsArePercentEncodedAndUnsafePathsRefused) {
  EXPECT_EQ(status_of(get_document("feedback/a b%c+d", token_)), 404);
  EXPECT_EQ(standin().requests_for("firestore").at(0).target,
            documents_target() + "/feedback/a%20b%25c%2Bd");

  standin().clear_requests();
  // Refused are dot segments and empty segments, wherever they come from: a double slash, a
  // leading or trailing slash, or an empty path. Encoding would not help with "..", which has no
  // characters that need it.
  for (const char* path :
       {"users/../billing/uid-1", "users//uid-1", "users/.", "", "/users/x", "users/uid-1/"}) {
    EXPECT_THROW(run(get_document(path, token_)), std::invalid_argument) << path;
  }
  // An update without fields would have an empty mask, and Firestore takes a PATCH without a mask
  // as a replacement of the whole document. It is refused before anything is sent.
  json::Json none = json::Json::object();
  EXPECT_THROW(run(update_document("users/uid-1", none, token_)), std::invalid_argument);
  EXPECT_TRUE(standin().requests().empty());
}

// The two functions must agree: an id that is_safe_user_id turns down also makes
// user_document_path throw. Dots are fine inside an id, as in "Xy9-_.abc", but an id of ".." is
// not.
TEST(UserDocumentPath, RefusesUserIdsThatCouldLeaveTheirDocument) {
  EXPECT_EQ(user_document_path("billing", "Xy9-_.abc"), "billing/Xy9-_.abc");
  for (const char* bad : {"a/../b", "a/b", "..", "a?b", "a#b", ""}) {
    EXPECT_FALSE(is_safe_user_id(bad)) << bad;
    EXPECT_THROW(user_document_path("users", bad), std::invalid_argument) << bad;
  }
}

TEST(DocumentFields, AnswersTheFieldsMapOrNothing) {
  const json::Json list = json::Json::array({1});
  const json::Json no_fields = json::Json{{"name", "x"}};
  const json::Json text_fields = json::Json{{"fields", "x"}};
  const json::Json empty_fields = json::Json{{"fields", json::Json::object()}};
  EXPECT_EQ(get_document_fields(list), nullptr);
  EXPECT_EQ(get_document_fields(no_fields), nullptr);
  EXPECT_EQ(get_document_fields(text_fields), nullptr);
  EXPECT_EQ(get_document_fields(json::Json()), nullptr);
  // The addresses are compared, not the contents. The result points into the document passed in,
  // so that document must outlive it. An empty map still counts as a map and is not reported as
  // null.
  EXPECT_EQ(get_document_fields(empty_fields), &empty_fields.at("fields"));
}

class IdentityTest : public testing::BackendTest {};

// Five operations run first and the whole log is checked afterwards, so the order of the calls
// above is the order of the expected bodies.
TEST_F(IdentityTest, AccountOperationsSendTheirBodiesWithTheApiKey) {
  const json::Json signed_in = run(auth_sign_in(kEmail, "pw-secret-1"));
  const std::string token = keep_secret(signed_in.at("idToken").get<std::string>());
  EXPECT_EQ(signed_in.at("localId"), kUserId);
  EXPECT_EQ(run(get_auth_user_data(token)).at("email"), kEmail);
  run(verify_email(token));
  run(send_password_reset_email(kEmail));
  // An empty password is passed on as it is. Judging it is left to the service, and the call does
  // not fail locally.
  const json::Json signed_up = run(auth_sign_up("new@example.com", ""));
  keep_secret(signed_up.at("idToken").get<std::string>());

  std::vector<std::string> bodies;
  for (const test_support::StandinRequest& r : standin().requests()) {
    EXPECT_EQ(r.method, "POST");
    // The cut starts at the question mark and runs to the end, so the check also fails if a
    // further query parameter follows the key.
    EXPECT_EQ(r.target.substr(r.target.find('?')),
              std::string("?key=") + testing::StandinEnvironment::kApiKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    bodies.push_back(r.path + " " + r.body);
  }
  // Bodies are compared as raw text, which fixes the key order and the lack of blanks. Sorting the
  // keys or pretty-printing them would break this even though the JSON means the same.
  EXPECT_EQ(
      bodies,
      (std::vector<std::string>{
          R"(/v1/accounts:signInWithPassword {"email":"ann@example.com","password":"pw-secret-1","returnSecureToken":true})",
          R"(/v1/accounts:lookup {"idToken":")" + token + R"("})",
          R"(/v1/accounts:sendOobCode {"requestType":"VERIFY_EMAIL","idToken":")" + token + R"("})",
          R"(/v1/accounts:sendOobCode {"requestType":"PASSWORD_RESET","email":"ann@example.com"})",
          R"(/v1/accounts:signUp {"email":"new@example.com","password":"","returnSecureToken":true})"}));
  keep_secret("pw-secret-1");
}

TEST_F(IdentityTest, ErrorsAndEmptyLookupsFail) {
  try {
    run(auth_sign_in(kEmail, "wrong"));
    ADD_FAILURE() << "signed in";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 400);
  }

  // With several users in the reply the first one is taken, and the others are ignored without an
  // error.
  const Json two_users = Json::parse(R"({"users": [{"localId": "first"}, {"localId": "second"}]})");
  standin().script("accounts:lookup", StandinReply::json(200, two_users));
  EXPECT_EQ(run(get_auth_user_data("t")).at("localId"), "first");
  // An empty list, a missing users key and a null one arrive with status 200, so no status error
  // is raised. The lookup has to notice them itself and gives the same message for all three.
  for (const Json& reply :
       {Json{{"users", Json::array()}}, Json{{"kind", "x"}}, Json{{"users", nullptr}}}) {
    standin().script("accounts:lookup", StandinReply::json(200, reply));
    try {
      run(get_auth_user_data("t"));
      ADD_FAILURE() << reply.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "No user data found for the provided idToken.");
    }
  }
}

}  // namespace
}  // namespace vilmep
