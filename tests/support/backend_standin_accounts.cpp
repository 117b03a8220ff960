// The stand-in's Firebase side: ID tokens, the secure-token endpoint, the Identity Toolkit
// account operations, Firestore documents, and the backend's account set-up.
#include <algorithm>
#include <ctime>

#include <httplib.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sodium.hpp"

#include "tests/support/backend_standin.hpp"

namespace test_support {
namespace {

// Answers token, account and document requests from accounts_, id_tokens_ and documents_, all
// guarded by mu_. Sign-in, sign-up and refresh find an account and mint an ID token through
// issue_locked, which records it in id_tokens_. Firestore calls and the account set-up later
// present that token, and bearer_user accepts it only while token_user finds it there unexpired.
// bearer_user locks mu_ itself, so it must run before the caller takes the lock; issue_locked,
// token_user and account_of expect the lock to be held already. std::mutex is not recursive, so
// mixing up the two groups would deadlock.
std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string timestamp_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime may share one static buffer between server
  // threads.
  gmtime_r(&t, &tm);
  char buf[40];
  // The fraction is a literal, so two writes within the same second carry equal timestamps.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  return buf;
}

// Google's error body: {"error": {"code", "message", "status"}}.
StandinReply google_error(int status, const std::string& message, const std::string& code) {
  // The number serves as both the HTTP status and "code", while the parameter named code goes out
  // as "status": (404, "Not Found", "NOT_FOUND") gives HTTP 404 with "code": 404 and "status":
  // "NOT_FOUND".
  return StandinReply::json(
      status, Json{{"error", {{"code", status}, {"message", message}, {"status", code}}}});
}

// Returns n letters or digits, one for each random byte; byte 65, for example, gives 65 % 62 = 3,
// the letter D.
std::string random_id(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes = crypto::random_bytes(n);
  std::string out;
  // The bytes are read as unsigned because a plain char above 127 could be negative and index
  // before the alphabet.
  for (unsigned char c : bytes)
    out.push_back(kAlphabet[c % 62]);
  return out;
}

std::optional<Json> parse_object(const std::string& body) {
  // With exceptions off, malformed text yields a discarded value, which is not an object either.
  // Bad JSON, an empty body and a top-level array thus all end as nullopt.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A missing member and one of another type both read as "", so callers need no type checks but
// cannot tell the two apart from an empty string.
std::string text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void BackendStandin::add_account(StandinAccount account) {
  std::lock_guard lock(mu_);
  // Nothing here checks for duplicates. Searches by user id, refresh token or password sign-in
  // stop at the first match in insertion order.
  accounts_.push_back(std::move(account));
}

std::string BackendStandin::issue_id_token(const std::string& user_id, std::int64_t expires_at) {
  std::lock_guard lock(mu_);
  return issue_locked(user_id, expires_at);
}

// The caller holds mu_. The user need not have an account: an unknown id still gets a token, with
// an empty "email" claim.
std::string BackendStandin::issue_locked(const std::string& user_id, std::int64_t expires_at) {
  const StandinAccount* account = account_of(user_id);
  Json header{{"alg", "RS256"}, {"kid", "standin"}, {"typ", "JWT"}};
  Json claims{{"iss", "https://securetoken.google.com/" + options_.project_id},
              {"aud", options_.project_id},
              {"user_id", user_id},
              {"sub", user_id},
              {"email", account ? account->email : ""},
              {"iat", unix_now()},
              {"exp", expires_at}};
  // A JSON Web Token is three base64url parts joined by dots. Random bytes take the place of the
  // signature, which also keeps two tokens with identical claims from the same second distinct as
  // map keys.
  std::string token = crypto::base64url_encode_unpadded(header.dump()) + "." +
                      crypto::base64url_encode_unpadded(claims.dump()) + "." +
                      crypto::base64url_encode_unpadded(crypto::random_bytes(32));
  // Later checks use this entry, not the claims, so expires_at must be the same in both.
  id_tokens_[token] = {user_id, expires_at};
  return token;
}

// The caller holds mu_ and must keep it while using the pointer, since adding an account can
// reallocate the vector and leave the pointer dangling.
const StandinAccount* BackendStandin::account_of(const std::string& user_id) const {
  for (const StandinAccount& a : accounts_) {
    if (a.user_id == user_id) return &a;
  }
  return nullptr;
}

std::optional<std::string> BackendStandin::token_user(const std::string& id_token) const {
  auto it = id_tokens_.find(id_token);
  // The expiry second itself is already too late: with expires_at 1000 the token works at 999 and
  // is refused at 1000.
  if (it == id_tokens_.end() || it->second.expires_at <= unix_now()) return std::nullopt;
  return it->second.user_id;
}

std::optional<std::string> BackendStandin::bearer_user(const StandinRequest& rec) const {
  std::optional<std::string> auth = rec.header("Authorization");
  // rfind with position 0 tests only the start of the header, so "Bearer " must come first, in
  // exactly this case.
  if (!auth || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
  std::lock_guard lock(mu_);
  // 7 is the length of "Bearer ", including its space.
  return token_user(auth->substr(7));
}

void BackendStandin::put_document(const std::string& path, Json fields) {
  std::lock_guard lock(mu_);
  std::string now = timestamp_now();
  // Replaces the whole document and restarts its creation time too, unlike an update through
  // firestore(), which keeps create_time.
  documents_[path] = {std::move(fields), now, now};
}

std::optional<Json> BackendStandin::document_fields(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = documents_.find(path);
  if (it == documents_.end()) return std::nullopt;
  // The fields are copied out under the lock, so later writes do not change what the caller holds.
  return it->second.fields;
}

Json BackendStandin::document_json(const std::string& path, const Document& doc) const {
  return Json{
      {"name", "projects/" + options_.project_id + "/databases/(default)/documents/" + path},
      {"fields", doc.fields},
      {"createTime", doc.create_time},
      {"updateTime", doc.update_time}};
}

StandinReply BackendStandin::secure_token(const StandinRequest& rec) {
  if (rec.method != "POST") return google_error(405, "POST only", "INVALID_ARGUMENT");
  auto key = rec.query.find("key");
  if (key == rec.query.end() || key->second != options_.api_key) {
    return google_error(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT");
  }
  httplib::Params form;
  // A form body has the same syntax as a URL query, so httplib's query parser also undoes its
  // percent-encoding.
  httplib::detail::parse_query_text(rec.body, form);
  auto grant = form.find("grant_type");
  if (grant == form.end() || grant->second != "refresh_token") {
    return google_error(400, "INVALID_GRANT_TYPE", "INVALID_ARGUMENT");
  }
  auto refresh = form.find("refresh_token");
  std::lock_guard lock(mu_);
  for (const StandinAccount& a : accounts_) {
    // The end test must come before the dereference. A form without a refresh token skips every
    // account and ends in INVALID_REFRESH_TOKEN.
    if (refresh == form.end() || a.refresh_token != refresh->second) continue;
    // With the default lifetime of 3600, a token issued at 1000 expires at 4600.
    std::string id_token = issue_locked(a.user_id, unix_now() + options_.id_token_lifetime.count());
    std::string lifetime = std::to_string(options_.id_token_lifetime.count());
    // One token is returned under both names, and the refresh token comes back unchanged, so it
    // can be used again.
    return StandinReply::json(200, Json{{"access_token", id_token},
                                        {"expires_in", lifetime},
                                        {"token_type", "Bearer"},
                                        {"refresh_token", a.refresh_token},
                                        {"id_token", id_token},
                                        {"user_id", a.user_id},
                                        {"project_id", options_.project_id}});
  }
  return google_error(400, "INVALID_REFRESH_TOKEN", "INVALID_ARGUMENT");
}

StandinReply BackendStandin::identity(const StandinRequest& rec) {
  auto key = rec.query.find("key");
  if (rec.method != "POST" || key == rec.query.end() || key->second != options_.api_key) {
    return google_error(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT");
  }
  std::optional<Json> body = parse_object(rec.body);
  if (!body) return google_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
  // Held to the end, so the duplicate check and the insertion of a sign-up form one step, and
  // account pointers stay valid while the reply is built.
  std::lock_guard lock(mu_);
  // Shared by sign-in and sign-up; it calls issue_locked and so relies on the lock taken above.
  auto signed_in = [&](const StandinAccount& a, const char* kind) {
    std::string id_token = issue_locked(a.user_id, unix_now() + options_.id_token_lifetime.count());
    return StandinReply::json(
        200, Json{{"kind", kind},
                  {"localId", a.user_id},
                  {"email", a.email},
                  {"displayName", ""},
                  {"idToken", id_token},
                  {"registered", true},
                  {"refreshToken", a.refresh_token},
                  {"expiresIn", std::to_string(options_.id_token_lifetime.count())}});
  };
  const std::string email = text_member(*body, "email");
  if (rec.route == kLookup) {
    std::optional<std::string> user = token_user(text_member(*body, "idToken"));
    // A valid token does not prove there is an account, because issue_id_token accepts any user
    // id; hence the second null check.
    const StandinAccount* a = user ? account_of(*user) : nullptr;
    if (!a) return google_error(400, "INVALID_ID_TOKEN", "INVALID_ARGUMENT");
    return StandinReply::json(200,
                              Json{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                                   {"users", Json::array({Json{{"localId", a->user_id},
                                                               {"email", a->email},
                                                               {"emailVerified", true},
                                                               {"createdAt", "1700000000000"}}})}});
  }
  if (rec.route == kSignIn) {
    for (const StandinAccount& a : accounts_) {
      if (a.email == email && a.password == text_member(*body, "password")) {
        return signed_in(a, "identitytoolkit#VerifyPasswordResponse");
      }
    }
    // An unknown email and a wrong password get the same answer.
    return google_error(400, "INVALID_LOGIN_CREDENTIALS", "INVALID_ARGUMENT");
  }
  if (rec.route == kSignUp) {
    for (const StandinAccount& a : accounts_) {
      if (a.email == email) return google_error(400, "EMAIL_EXISTS", "INVALID_ARGUMENT");
    }
    // The values follow the member order of StandinAccount: user id, email, password, refresh
    // token.
    accounts_.push_back({random_id(28), email, text_member(*body, "password"), random_id(40)});
    return signed_in(accounts_.back(), "identitytoolkit#SignupNewUserResponse");
  }
  if (rec.route == kSendOobCode) {
    std::string type = text_member(*body, "requestType");
    const StandinAccount* a = nullptr;
    // Verification finds the account by its ID token, a password reset by the email in the body.
    // Both leave a non-null for the reply.
    if (type == "VERIFY_EMAIL") {
      std::optional<std::string> user = token_user(text_member(*body, "idToken"));
      a = user ? account_of(*user) : nullptr;
      if (!a) return google_error(400, "INVALID_ID_TOKEN", "INVALID_ARGUMENT");
    } else if (type == "PASSWORD_RESET") {
      for (const StandinAccount& candidate : accounts_) {
        if (candidate.email == email) a = &candidate;
      }
      if (!a) return google_error(400, "EMAIL_NOT_FOUND", "INVALID_ARGUMENT");
    } else {
      return google_error(400, "INVALID_REQ_TYPE", "INVALID_ARGUMENT");
    }
    return StandinReply::json(
        200, Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", a->email}});
  }
  return google_error(404, "Not Found", "NOT_FOUND");
}

StandinReply BackendStandin::firestore(const StandinRequest& rec) {
  // Checked before mu_ is taken below, because bearer_user locks it.
  if (!bearer_user(rec)) {
    return google_error(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED");
  }
  const std::string base = "/v1/projects/" + options_.project_id + "/databases/(default)/documents";
  // The extra 1 skips the slash after the base, leaving for example "users/u1"; the base alone
  // gives "".
  std::string path = rec.path.size() > base.size() ? rec.path.substr(base.size() + 1) : "";
  // Collections and documents alternate along a path: "users" has one segment and is a collection,
  // "users/u1" has two and is a document.
  std::size_t segments = path.empty() ? 0 : 1 + std::count(path.begin(), path.end(), '/');
  bool is_collection = segments % 2 == 1;
  std::optional<Json> body;
  if (rec.method == "POST" || rec.method == "PUT" || rec.method == "PATCH") {
    body = parse_object(rec.body);
    // Rejecting these bodies here lets the write branches below dereference body and use "fields"
    // unchecked.
    if (!body || !body->contains("fields") || !(*body)["fields"].is_object()) {
      return google_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
    }
  }
  std::lock_guard lock(mu_);
  std::string now = timestamp_now();
  if (rec.method == "POST") {
    if (!is_collection) return google_error(400, "POST needs a collection", "INVALID_ARGUMENT");
    auto id = rec.query.find("documentId");
    // A POST to "users" with documentId=u1 creates "users/u1"; without the parameter a random
    // 20-character id is used.
    std::string doc_path = path + "/" + (id != rec.query.end() ? id->second : random_id(20));
    if (documents_.count(doc_path)) {
      return google_error(409, "Document already exists: " + doc_path, "ALREADY_EXISTS");
    }
    Document& doc = documents_[doc_path] = {(*body)["fields"], now, now};
    return StandinReply::json(200, document_json(doc_path, doc));
  }
  // Zero segments counts as even, so the bare base would pass for a document without its own test.
  if (segments == 0 || is_collection) {
    return google_error(400, "the path must name a document", "INVALID_ARGUMENT");
  }
  auto it = documents_.find(path);
  if (rec.method == "GET") {
    if (it == documents_.end()) {
      // An empty Document is enough here, as only the full resource name is wanted from
      // document_json.
      return google_error(
          404, "Document \"" + document_json(path, {})["name"].get<std::string>() + "\" not found.",
          "NOT_FOUND");
    }
    return StandinReply::json(200, document_json(path, it->second));
  }
  if (rec.method == "DELETE") {
    // Deleting a missing document succeeds as well.
    if (it != documents_.end()) documents_.erase(it);
    return StandinReply::json(200, Json::object());
  }
  // PUT and PATCH create a missing document with empty fields first, so creation and update share
  // the code below.
  if (it == documents_.end())
    it = documents_.emplace(path, Document{Json::object(), now, now}).first;
  Document& doc = it->second;
  const Json& fields = (*body)["fields"];
  // The mask parameter repeats once per field, so the whole range of equal keys is needed.
  auto mask = rec.query.equal_range("updateMask.fieldPaths");
  if (rec.method == "PATCH" && mask.first != mask.second) {
    // Only masked fields change. With a mask of a and b and a body holding just a, a is set, b is
    // erased and a stored c stays.
    for (auto m = mask.first; m != mask.second; ++m) {
      if (fields.contains(m->second)) {
        doc.fields[m->second] = fields[m->second];
      } else {
        doc.fields.erase(m->second);
      }
    }
  } else {
    // PUT, or PATCH without a mask, replaces all the fields.
    doc.fields = fields;
  }
  doc.update_time = now;
  return StandinReply::json(200, document_json(path, doc));
}

StandinReply BackendStandin::ensure_user_account(const StandinRequest& rec) {
  std::optional<std::string> user = bearer_user(rec);
  if (!user) {
    // Failures here use the backend functions' envelope, not Google's error body.
    return StandinReply::json(401, Json{{"success", false},
                                        {"payload", {{"error", "invalid ID token"}}},
                                        {"response_code", 401}});
  }
  std::lock_guard lock(mu_);
  const StandinAccount* a = account_of(*user);
  std::string email = a ? a->email : "";
  std::string now = timestamp_now();
  Json string_uid{{"stringValue", *user}};
  Json string_email{{"stringValue", email}};
  // Existing documents are left alone, so a repeated call keeps, for instance, a balance a test
  // has put there.
  if (!documents_.count("users/" + *user)) {
    documents_["users/" + *user] = {Json{{"user_id", string_uid},
                                         {"email", string_email},
                                         {"created_at", {{"timestampValue", now}}}},
                                    now, now};
  }
  if (!documents_.count("billing/" + *user)) {
    // Firestore's REST form writes 64-bit integers as strings, hence "0" beside the plain number
    // in doubleValue.
    documents_["billing/" + *user] = {Json{{"user_id", string_uid},
                                           {"email", string_email},
                                           {"balance", {{"doubleValue", 0.0}}},
                                           {"balance_musd", {{"integerValue", "0"}}}},
                                      now, now};
  }
  return StandinReply::json(
      200, Json{{"success", true}, {"payload", {{"user_id", *user}}}, {"response_code", 200}});
}

}  // namespace test_support
