// A loopback stand-in for the host of the Firebase web scripts that the sign-in page loads:
// small scripts at the same paths offering the API the page calls (firebase.initializeApp,
// firebase.auth() with its provider ids, firebaseui.auth.AuthUI.start and CredentialHelper),
// whose sign-in ends at once the way the test scripted it.
//
//   FirebaseWebStandin web;
//   web.sign_in_as({.uid = "uid-1", .email = "ann@example.com", .id_token = t,
//                   .refresh_token = "r"});          // or web.fail_sign_in("auth/...", "...")
//   env.set("VILMEP_FIREBASE_WEB_SDK_URL", web.base_url());
//   ... a browser opens the sign-in page ...
//   web.served()                                      // the paths the browser fetched
//
// The stand-in widget checks the configuration the page hands it (popup flow, the GitHub,
// Google and Microsoft providers in that order, the GOOGLE_YOLO credential helper, no success
// address, the three callbacks) and throws an Error naming what is wrong, which the page shows.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_test_server.hpp"

namespace test_support {

struct WebStandinUser {
  std::string uid;
  std::string email;
  std::string id_token;
  std::string refresh_token;
};

class FirebaseWebStandin {
 public:
  FirebaseWebStandin();

  // "http://127.0.0.1:<port>", the value for VILMEP_FIREBASE_WEB_SDK_URL.
  std::string base_url() const { return server_.url(); }

  // The next page load signs in as `user` / fails with the given error.
  void sign_in_as(const WebStandinUser& user);
  void fail_sign_in(const std::string& code, const std::string& message);

  // The paths fetched so far, in order.
  std::vector<std::string> served() const;

 private:
  std::string ui_script() const;

  mutable std::mutex mu_;
  nlohmann::ordered_json outcome_;
  std::vector<std::string> served_;
  HttpTestServer server_;  // last: stopped before the state above goes
};

}  // namespace test_support
