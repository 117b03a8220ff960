// The sign-in page that the local sign-in server serves at "/".
#include "vilmep/account/browser_signin.hpp"

namespace vilmep {

// Holds the sign-in page whole, with placeholder tokens that render_page replaces; renaming one
// here means renaming it there. The settings and state tokens stand unquoted because JSON takes
// their place, and the SDK token sits inside quoted attributes. The script stops with a message if
// the API key is missing or a sample value, otherwise it starts the FirebaseUI widget with popup
// sign-in. After a sign-in, onSignedIn fetches a fresh ID token and returns false so that the
// widget does not redirect, and sendRecord posts the tokens and the state to "/callback".
const std::string_view HTML_TEMPLATE = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Firebase Login</title>
  <script src="{firebase_sdk_placeholder}/firebasejs/9.6.10/firebase-app-compat.js"></script>
  <script src="{firebase_sdk_placeholder}/firebasejs/9.6.10/firebase-auth-compat.js"></script>
  <script src="{firebase_sdk_placeholder}/firebasejs/ui/6.0.1/firebase-ui-auth.js"></script>
  <link type="text/css" rel="stylesheet"
        href="{firebase_sdk_placeholder}/firebasejs/ui/6.0.1/firebase-ui-auth.css" />
  <style>
    body {
      margin: 0;
      padding: 48px 16px;
      min-height: 100vh;
      box-sizing: border-box;
      background-color: #f7f7f7;
      color: #333333;
      font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial,
        sans-serif;
      display: flex;
      flex-direction: column;
      align-items: center;
    }
    h1 {
      margin: 0 0 24px 0;
      font-size: 24px;
      font-weight: 600;
    }
    #loader {
      width: 30px;
      height: 30px;
      margin: 24px auto;
      box-sizing: border-box;
      border: 4px solid #dddddd;
      border-top-color: #3c4043;
      border-radius: 50%;
      animation: spin 1s linear infinite;
    }
    @keyframes spin {
      to { transform: rotate(360deg); }
    }
    #firebaseui-auth-container {
      display: none;
      min-width: 320px;
      padding: 24px 16px;
      box-sizing: border-box;
      background-color: #ffffff;
      border-radius: 8px;
      box-shadow: 0 2px 12px rgba(0, 0, 0, 0.12);
    }
    #message {
      min-height: 1.4em;
      margin-top: 16px;
      text-align: center;
    }
    #error-message {
      display: none;
      max-width: 400px;
      margin-top: 16px;
      padding: 12px 16px;
      color: #d9534f;
      background-color: #f2dede;
      border: 1px solid #d9534f;
      border-radius: 4px;
      font-weight: bold;
      overflow-wrap: anywhere;
    }
    .firebaseui-idp-button,
    .firebaseui-idp-button.firebaseui-idp-github,
    .firebaseui-idp-button.firebaseui-idp-google,
    .firebaseui-idp-button.mdl-button {
      background-color: #3c4043 !important;
      color: #ffffff !important;
    }
    .firebaseui-idp-button:hover,
    .firebaseui-idp-button.mdl-button:hover {
      background-color: #0000cc !important;
    }
    .firebaseui-idp-text {
      color: #ffffff !important;
    }
    .firebaseui-list-item {
      margin-bottom: 8px !important;
    }
  </style>
</head>
<body>
  <h1>Please Sign In</h1>
  <div id="loader"></div>
  <div id="firebaseui-auth-container"></div>
  <div id="message"></div>
  <div id="error-message"></div>
  <script>
    (function () {
      "use strict";
      var firebaseConfig = {firebase_settings_placeholder};
      var signinState = {signin_state_placeholder};

      function byId(id) {
        return document.getElementById(id);
      }
      function show(id, visible) {
        byId(id).style.display = visible ? "block" : "none";
      }
      function setMessage(text) {
        byId("message").textContent = text;
      }
      function showError(text) {
        console.error("Auth Error:", text);
        var box = byId("error-message");
        box.textContent = text;
        show("error-message", true);
        show("loader", false);
        show("firebaseui-auth-container", false);
      }

      function sendRecord(user, idToken) {
        var record = {
          user_id: user.uid,
          email: user.email || null,
          id_token: idToken,
          refresh_token: user.refreshToken || null,
          state: signinState
        };
        console.log("Sending the sign-in record to the application.");
        return fetch("/callback", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(record)
        }).then(function (response) {
          show("loader", false);
          if (response.ok) {
            console.log("Sign-in record sent.");
            setMessage("Login successful! You can close this window.");
            setTimeout(function () { window.close(); }, 1000);
            return;
          }
          return response.text().then(function (text) {
            showError(`Login OK, but failed to send data to application (Status: ${response.status} ${response.statusText}). Response: ${text}. Please check the console app.`);
          });
        }, function (error) {
          showError(`Login OK, but network error sending data to application: ${error}. Please check the console app.`);
        });
      }

      function onSignedIn(authResult) {
        console.log("Sign-in result received.");
        setMessage("Login successful! Processing...");
        show("firebaseui-auth-container", false);
        show("loader", true);
        var user = authResult.user;
        user.getIdToken(true).then(function (idToken) {
          return sendRecord(user, idToken);
        }, function (error) {
          showError(`Error getting ID token: ${error}`);
        });
        return false;
      }

      function namesRedirectMismatch(error) {
        var response = (error.customData && error.customData._tokenResponse) ||
          error._tokenResponse || error.tokenResponse;
        if (!response) return false;
        var named = response.error;
        if (named && typeof named === "object") named = named.message;
        return named === "redirect_uri_mismatch";
      }

      function onSignInFailure(error) {
        var code = error && error.code;
        if (code === "firebaseui/anonymous-upgrade-merge-conflict") {
          showError("Merge conflict. Please try signing in again.");
        } else if (code === "firebaseui/auth-domain-config-required") {
          showError("Configuration error: authDomain is required.");
        } else if (code === "firebaseui/operation-not-allowed" ||
                   code === "auth/operation-not-allowed") {
          showError("Sign-in method not enabled in Firebase console.");
        } else if (code === "auth/popup-closed-by-user") {
          setMessage("Sign-in cancelled.");
        } else if (code === "auth/cancelled-popup-request") {
          // Another popup took over: nothing to show.
        } else if (code === "auth/unauthorized-domain") {
          showError("Domain not authorized. Ensure 'localhost' is in Firebase Auth authorized domains.");
        } else if (code === "auth/redirect-uri-mismatch" || namesRedirectMismatch(error || {})) {
          showError("Redirect URI Mismatch. Check OAuth provider console settings for your Firebase auth domain (`" + firebaseConfig.authDomain + "`).");
        } else if (code === "auth/email-already-in-use") {
          showError("This email address is already in use by another account.");
        } else if (code === "auth/weak-password") {
          showError("The password is too weak.");
        } else {
          showError(`Sign-in error: ${error.message} (Code: ${error.code})`);
        }
        return Promise.resolve();
      }

      try {
        var apiKey = firebaseConfig && firebaseConfig.apiKey ? String(firebaseConfig.apiKey) : "";
        if (!apiKey || apiKey.indexOf("YOUR_API_KEY") !== -1 ||
            apiKey.indexOf("TEST_KEY_REPLACE_ME") !== -1) {
          showError("Firebase configuration is missing or incomplete. Check application setup.");
          return;
        }
        firebase.initializeApp(firebaseConfig);
        console.log("Firebase app initialised.");
        var ui = new firebaseui.auth.AuthUI(firebase.auth());
        ui.start("#firebaseui-auth-container", {
          signInFlow: "popup",
          signInOptions: [
            firebase.auth.GithubAuthProvider.PROVIDER_ID,
            firebase.auth.GoogleAuthProvider.PROVIDER_ID,
            "microsoft.com"
          ],
          signInSuccessUrl: null,
          credentialHelper: firebaseui.auth.CredentialHelper.GOOGLE_YOLO,
          callbacks: {
            uiShown: function () {
              console.log("Sign-in widget shown.");
              show("loader", false);
              show("firebaseui-auth-container", true);
            },
            signInSuccessWithAuthResult: onSignedIn,
            signInFailure: onSignInFailure
          }
        });
      } catch (error) {
        showError((error && error.message) || "An unexpected error occurred during setup.");
      }
    })();
  </script>
</body>
</html>
)html";

}  // namespace vilmep
