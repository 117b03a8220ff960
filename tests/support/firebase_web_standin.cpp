/*
 * Serves small replacements for the Firebase web scripts from a local HTTP server and logs each
 * path fetched. The page loads the app, auth and widget scripts, and the widget script carries the
 * outcome the test chose, written into its source when it is requested. Starting the widget checks
 * the page's configuration, then reports success or failure through the page's own callbacks. The
 * outcome and the path log are shared between the test and the server's handlers under one mutex.
 */
#include "tests/support/firebase_web_standin.hpp"

#include <httplib.h>

namespace test_support {

namespace {

// Refuses options without apiKey, authDomain or projectId, and keeps each app in `apps`, where the
// auth script looks for it.
constexpr const char* kAppScript = R"js(
(function () {
  var apps = [];
  window.firebase = {
    apps: apps,
    initializeApp: function (options) {
      if (!options || !options.apiKey || !options.authDomain || !options.projectId) {
        throw new Error("stand-in: initializeApp needs apiKey, authDomain and projectId");
      }
      var app = { name: "[DEFAULT]", options: options };
      apps.push(app);
      return app;
    }
  };
})();
)js";

// auth() works only after initializeApp and hands out the first app. The widget requires that
// `app` field, and compares its sign-in options with the two provider ids given here.
constexpr const char* kAuthScript = R"js(
(function () {
  function auth() {
    if (!firebase.apps.length) throw new Error("stand-in: auth() before initializeApp");
    return { app: firebase.apps[0] };
  }
  auth.GithubAuthProvider = { PROVIDER_ID: "github.com" };
  auth.GoogleAuthProvider = { PROVIDER_ID: "google.com" };
  firebase.auth = auth;
})();
)js";

// The widget; "__OUTCOME__" becomes the scripted outcome.
constexpr const char* kUiScript = R"js(
(function () {
  var outcome = __OUTCOME__;
  function check(ok, what) {
    if (!ok) throw new Error("stand-in: " + what);
  }
  function AuthUI(auth) {
    check(auth && auth.app, "AuthUI needs firebase.auth()");
  }
  AuthUI.prototype.start = function (selector, config) {
    var container = document.querySelector(selector);
    check(container, "no element " + selector);
    check(config.signInFlow === "popup", "signInFlow must be popup");
    check(JSON.stringify(config.signInOptions) ===
          JSON.stringify(["github.com", "google.com", "microsoft.com"]),
          "signInOptions must be GitHub, Google, Microsoft");
    check(config.signInSuccessUrl === null, "signInSuccessUrl must be null");
    check(config.credentialHelper === "googleyolo", "credentialHelper must be GOOGLE_YOLO");
    var callbacks = config.callbacks || {};
    check(typeof callbacks.uiShown === "function" &&
          typeof callbacks.signInSuccessWithAuthResult === "function" &&
          typeof callbacks.signInFailure === "function", "three callbacks needed");
    container.innerHTML = '<button class="firebaseui-idp-button">Sign in with GitHub</button>';
    callbacks.uiShown();
    setTimeout(function () {
      if (outcome.user) {
        var u = outcome.user;
        var user = {
          uid: u.uid,
          email: u.email,
          refreshToken: u.refresh_token,
          getIdToken: function (forceRefresh) {
            return forceRefresh === true ? Promise.resolve(u.id_token)
                                         : Promise.reject(new Error("stand-in: refresh not forced"));
          }
        };
        var redirect = callbacks.signInSuccessWithAuthResult({ user: user }, null);
        check(redirect === false, "signInSuccessWithAuthResult must answer false");
      } else {
        callbacks.signInFailure({ code: outcome.code, message: outcome.message });
      }
    }, 0);
  };
  window.firebaseui = {
    auth: { AuthUI: AuthUI, CredentialHelper: { GOOGLE_YOLO: "googleyolo", NONE: "none" } }
  };
})();
)js";

}  // namespace

// Registers the four paths through one helper that takes the body as a function, called on each
// request. The handlers keep `this`, so the object must stay at its address while the server runs.
FirebaseWebStandin::FirebaseWebStandin() : outcome_(nlohmann::ordered_json::object()) {
  auto serve = [this](const std::string& path, auto body, const char* type) {
    server_.server().Get(path,
                         [this, path, body, type](const httplib::Request&, httplib::Response& res) {
                           {
                             // The inner block frees the lock before body() runs: ui_script()
                             // locks the same mutex, which is not recursive, so holding it here
                             // would deadlock.
                             std::lock_guard lock(mu_);
                             served_.push_back(path);
                           }
                           res.set_content(body(), type);
                         });
  };
  serve(
      "/firebasejs/9.6.10/firebase-app-compat.js", [] { return std::string(kAppScript); },
      "text/javascript");
  serve(
      "/firebasejs/9.6.10/firebase-auth-compat.js", [] { return std::string(kAuthScript); },
      "text/javascript");
  // Built anew for each request, so an outcome set between two page loads shows in the second.
  serve(
      "/firebasejs/ui/6.0.1/firebase-ui-auth.js", [this] { return ui_script(); },
      "text/javascript");
  serve(
      "/firebasejs/ui/6.0.1/firebase-ui-auth.css", [] { return std::string("body{}"); },
      "text/css");
  // Starts once all routes are in place, so no request can meet a half-filled table.
  server_.start();
}

void FirebaseWebStandin::sign_in_as(const WebStandinUser& user) {
  std::lock_guard lock(mu_);
  // Replaces the whole outcome, so an earlier failure leaves nothing behind. The "user" key is
  // what makes the widget take its success branch.
  outcome_ = {{"user",
               {{"uid", user.uid},
                {"email", user.email},
                {"id_token", user.id_token},
                {"refresh_token", user.refresh_token}}}};
}

void FirebaseWebStandin::fail_sign_in(const std::string& code, const std::string& message) {
  std::lock_guard lock(mu_);
  // With no "user" key the widget calls signInFailure with this code and message.
  outcome_ = {{"code", code}, {"message", message}};
}

std::vector<std::string> FirebaseWebStandin::served() const {
  // Returns a copy made under the lock, as a handler may append a path at the same time.
  std::lock_guard lock(mu_);
  return served_;
}

std::string FirebaseWebStandin::ui_script() const {
  std::string script = kUiScript;
  std::string outcome;
  {
    // Only the dump needs the lock; the text is then put into a local copy of the script.
    std::lock_guard lock(mu_);
    outcome = outcome_.dump();
  }
  // 11 is the length of "__OUTCOME__". JSON is also a valid script expression, so a failure turns
  // the line into `var outcome = {"code":"...","message":"..."};`.
  script.replace(script.find("__OUTCOME__"), 11, outcome);
  return script;
}

}  // namespace test_support
