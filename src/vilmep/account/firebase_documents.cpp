// Cloud Firestore documents over REST, authenticated as the user by the ID token.
#include <stdexcept>

#include <fmt/format.h>

#include "base/aio/aio.hpp"
#include "base/http/url.hpp"

#include "vilmep/account/firebase.hpp"
#include "vilmep/account/firebase_settings.hpp"

namespace vilmep {

namespace {

// The path below the documents base with every segment percent-encoded.
std::string encode_document_path(std::string_view path) {
  // Encoding segment by segment keeps the slashes of the path as separators while encoding the
  // characters inside each segment: "users/a b" becomes "users/a%20b".
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // For the last segment `slash` is npos and the length is a huge number, which substr cuts down
    // to the rest of the path.
    const std::string_view segment = path.substr(start, slash - start);
    // Also catches an empty path and a leading, doubled or final slash, as each produces an empty
    // segment: "users/" ends with one.
    if (segment.empty() || segment == "." || segment == "..") {
      throw std::invalid_argument(
          "invalid Firestore document path: empty, \".\" and \"..\" segments are refused");
    }
    if (!out.empty()) out += '/';
    out += http::percent_encode(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A null `data` means a request without body or content type, as for reading and deleting.
// Otherwise the field map is wrapped as {"fields": ...}, the form in which Firestore takes a
// document.
http::Request document_request(http::Method method, std::string url, const std::string& id_token,
                               const json::Json* data) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + id_token});
  if (data != nullptr) {
    request.headers.push_back({"Content-Type", "application/json"});
    json::Json body = json::Json::object();
    body["fields"] = *data;
    request.body = json::dumps_compact(body);
  }
  return request;
}

std::string document_url(std::string_view document_path) {
  return get_firestore_base_url() + "/" + encode_document_path(document_path);
}

}  // namespace

std::string get_firestore_base_url() {
  // Only the project id is encoded; "(default)" is Firestore's literal name for the default
  // database.
  return firestore_url() + "/v1/projects/" + http::percent_encode(firebase_project_id()) +
         "/databases/(default)/documents";
}

bool is_safe_user_id(std::string_view user_id) {
  if (user_id.empty()) return false;
  // These are searched for anywhere in the id, so "a..b" is refused while "a.b" passes.
  for (std::string_view bad : {"/", "..", "?", "#"}) {
    if (user_id.find(bad) != std::string_view::npos) return false;
  }
  return true;
}

std::string user_document_path(std::string_view collection, std::string_view user_id) {
  // Has to happen before joining. An id "a/b" would give "users/a/b", whose three segments all
  // pass encode_document_path, yet the path no longer names a document directly in the collection.
  if (!is_safe_user_id(user_id)) {
    throw std::invalid_argument(
        "the user id cannot name a document: it is empty or holds \"/\", \"..\", \"?\" or \"#\"");
  }
  return fmt::format("{}/{}", collection, user_id);
}

// The pointer refers into `document`, so the document must outlive its use.
const json::Json* get_document_fields(const json::Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("fields");
  if (it == document.end() || !it->is_object()) return nullptr;
  return &*it;
}

aio::Awaitable<json::Json> get_document(std::string document_path, std::string id_token) {
  // The address is built before anything is sent, so a refused path throws from here without a
  // request.
  http::Request request =
      document_request(http::Method::kGet, document_url(document_path), id_token, nullptr);
  co_return co_await internal::send_for_json(std::move(request), kFirebaseRequestTimeout);
}

aio::Awaitable<json::Json> create_document(std::string collection,
                                           std::optional<std::string> document_id, json::Json data,
                                           std::string id_token) {
  // The collection goes through the same encoding as a document path, so a nested one such as
  // "users/u1/notes" works.
  std::string url = document_url(collection);
  // An empty id is treated like none: the parameter is left out and Firestore chooses the id.
  if (document_id && !document_id->empty())
    url += "?documentId=" + http::percent_encode(*document_id);
  http::Request request = document_request(http::Method::kPost, std::move(url), id_token, &data);
  co_return co_await internal::send_for_json(std::move(request), kFirebaseRequestTimeout);
}

aio::Awaitable<json::Json> overwrite_document(std::string document_path, json::Json data,
                                              std::string id_token) {
  http::Request request =
      document_request(http::Method::kPut, document_url(document_path), id_token, &data);
  co_return co_await internal::send_for_json(std::move(request), kFirebaseRequestTimeout);
}

aio::Awaitable<json::Json> update_document(std::string document_path, json::Json data,
                                           std::string id_token) {
  // The keys of `data` become the field mask, so it must be an object with at least one.
  if (!data.is_object() || data.empty()) {
    throw std::invalid_argument("update_document needs at least one field to update");
  }
  std::string mask;
  // One parameter is added for each key: "a" and "b" give
  // "updateMask.fieldPaths=a&updateMask.fieldPaths=b". The same `data` is also the body, so each
  // field in the mask has a value there.
  for (const auto& [key, value] : data.items()) {
    if (!mask.empty()) mask += '&';
    mask += "updateMask.fieldPaths=" + http::percent_encode(key);
  }
  http::Request request = document_request(
      http::Method::kPatch, document_url(document_path) + "?" + mask, id_token, &data);
  co_return co_await internal::send_for_json(std::move(request), kFirebaseRequestTimeout);
}

aio::Awaitable<json::Json> delete_document(std::string document_path, std::string id_token) {
  http::Request request =
      document_request(http::Method::kDelete, document_url(document_path), id_token, nullptr);
  // The reply is decoded here as well, so a successful deletion must still answer with JSON;
  // Firestore sends an empty object.
  co_return co_await internal::send_for_json(std::move(request), kFirebaseRequestTimeout);
}

}  // namespace vilmep
