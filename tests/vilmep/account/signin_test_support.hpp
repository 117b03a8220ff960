// The sign-in tests' fixture: the backend stand-in with the user settings file in a temporary
// home folder, and helpers that act as the sign-in page would: fetch the page, read its state,
// post a record back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/files/files.hpp"
#include "base/json/json.hpp"

#include "vilmep/config/settings_store.hpp"
#include "vilmep/env.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/raw_http.hpp"

namespace vilmep::testing {

class SigninTest : public BackendTest {
 protected:
  SigninTest() { backend_.env().set("HOME", home_.path().string()); }

  std::filesystem::path settings_file() const { return home_.path() / USER_SETTINGS_FILE; }

  // The settings file's JSON, or null when there is none.
  json::Json read_settings_file() const {
    if (!std::filesystem::exists(settings_file())) return nullptr;
    return json::parse(files::read_file(settings_file()));
  }

  // The record the sign-in page posts for the stand-in's user, with a fresh ID token.
  json::Json page_record() {
    json::Json record = json::Json::object();
    record["user_id"] = kUserId;
    record["email"] = kEmail;
    record["id_token"] = id_token(std::chrono::hours(1));
    record["refresh_token"] = kRefreshToken;
    return record;
  }

  // Runs `body`, then every background task it left (the analytics sends).
  template <class T>
  T run_and_drain(aio::Awaitable<T> body) {
    return run(then_drain(std::move(body)));
  }

  // The reasons of the "vm_login_fail" events sent so far.
  std::vector<std::string> login_failure_reasons() {
    std::vector<std::string> reasons;
    for (const auto& request : standin().requests_for("analytics")) {
      const auto event = request.json()["events"][0];
      if (event["name"] == "vm_login_fail") reasons.push_back(event["params"]["reason"]);
    }
    return reasons;
  }

  TempDir home_;
};

// The Host header value a browser sends to the sign-in page.
inline std::string local_host(int port) {
  return "localhost:" + std::to_string(port);
}

inline test_support::RawReply get_page(int port, const std::string& target = "/",
                                       const std::string& address = "127.0.0.1") {
  return test_support::raw_http(
      address, port, test_support::http_request("GET", target, {{"Host", local_host(port)}}));
}

// The state the page embeds, read from the served page ("" when absent).
inline std::string page_state(const std::string& page) {
  const std::string marker = "var signinState = \"";
  const std::size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + marker.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

// POSTs `record` to /callback as the page does, with `state` added when given.
inline test_support::RawReply post_record(int port, json::Json record,
                                          std::optional<std::string> state) {
  if (state) record["state"] = *state;
  const std::string body = record.dump();
  return test_support::raw_http(
      "127.0.0.1", port,
      test_support::http_request("POST", "/callback",
                                 {{"Host", local_host(port)},
                                  {"Origin", "http://" + local_host(port)},
                                  {"Content-Type", "application/json"},
                                  {"Content-Length", std::to_string(body.size())}},
                                 body));
}

// The port of a page address "http://localhost:<port>/...".
inline int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// The request target of a page address: what follows the port.
inline std::string target_of(const std::string& url) {
  return url.substr(url.find('/', url.rfind(':')));
}

// The target a redirect sends to ("" when `reply` is none).
inline std::string redirect_target(const test_support::RawReply& reply) {
  if (reply.status < 300 || reply.status > 399) return "";
  const std::string marker = "\r\nLocation: ";
  const std::size_t at = reply.headers.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + marker.size();
  return reply.headers.substr(begin, reply.headers.find("\r\n", begin) - begin);
}

// What a browser does with the sign-in page: load it (after the redirect it is sent), then post
// `record` with its state.
inline test_support::RawReply sign_in_through_page(const std::string& url, json::Json record) {
  const int port = port_of(url);
  test_support::RawReply page = get_page(port, target_of(url));
  if (const std::string next = redirect_target(page); !next.empty()) page = get_page(port, next);
  const std::string state = page_state(page.body);
  return post_record(port, std::move(record), state);
}

// What another program on this machine can do that finds the server's port: ask for the page
// at "/" and post `record` with whatever state it found there.
inline test_support::RawReply forge_through_port(int port, json::Json record) {
  const std::string state = page_state(get_page(port).body);
  return post_record(port, std::move(record), state);
}

}  // namespace vilmep::testing
