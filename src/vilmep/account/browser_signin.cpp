// The browser sign-in flow: settings check, server start, readiness probe, browser, wait.
#include "vilmep/account/browser_signin.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"
#include "base/log/logging.hpp"

#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/account/web_browser.hpp"
#include "vilmep/session/background_tasks.hpp"

namespace vilmep {

namespace {

logging::Logger& browser_signin_log() {
  return logging::get_logger();
}

// Twenty tries with a 100 ms pause after each failed one make up the 2 seconds that the warning in
// probe_readiness names, not counting the time of the requests. Change the numbers and that text
// together.
constexpr int kProbeAttempts = 20;
constexpr auto kProbePause = std::chrono::milliseconds(100);
constexpr auto kStartFailureWait = std::chrono::milliseconds(100);

// Looks at the API key alone: it must not be empty, nor contain either marker text at any
// position.
bool settings_usable() {
  const std::string api_key = firebase_api_key();
  return !api_key.empty() && api_key.find("YOUR_API_KEY") == std::string::npos &&
         api_key.find("TEST_KEY_REPLACE_ME") == std::string::npos;
}

// Both keys are set in every result, with null for what is missing, so a caller need not test for
// them.
json::Json signin_result(std::optional<json::Json> credentials, std::optional<int> port) {
  json::Json result = json::Json::object();
  result["credentials"] = credentials ? std::move(*credentials) : json::Json(nullptr);
  result["port"] = port ? json::Json(*port) : json::Json(nullptr);
  return result;
}

// The outcome of a sign-in whose server ran, with what it refused that another program sent.
json::Json served_result(std::optional<json::Json> credentials, const LocalAuthServer& server) {
  json::Json result = signin_result(std::move(credentials), server.server_port());
  const std::vector<SigninRefusal> refused = server.handler()->refusals();
  if (refused.empty()) return result;
  json::Json said = json::Json::array();
  for (const SigninRefusal refusal : refused) {
    browser_signin_log().warning("{}", signin_refusal_message(refusal));
    said.push_back(signin_refusal_message(refusal));
  }
  result["refused"] = std::move(said);
  return result;
}

// Wraps the one-shot future in a coroutine, the form in which aio::wait_for is given it below. The
// copy here and the one in the request handler share a single result.
aio::Awaitable<json::Json> await_record(aio::Future<json::Json> future) {
  co_return co_await future;
}

// Whether the server answers: up to 20 GETs of its icon (the page's address is good once only),
// 0.1 s apart, until one answers.
aio::Awaitable<void> probe_readiness(std::string icon_url) {
  bool ready = false;
  try {
    http::Client client;
    for (int attempt = 0; attempt < kProbeAttempts && !ready; ++attempt) {
      // An error in one request must not end the loop, so it is caught in here. The outer handler
      // takes what fails outside a request, such as creating the client.
      try {
        http::Request request{.method = http::Method::kGet, .url = icon_url};
        const http::Response response = co_await client.send(std::move(request));
        // Only status 204 counts as ready; another status leads to a further try.
        ready = response.status == 204;
      } catch (const std::exception&) {
        aio::rethrow_if_cancelled();
      }
      // The pause stands after the try block because C++ does not allow co_await inside a catch
      // handler.
      if (!ready) co_await aio::sleep(kProbePause);
    }
  } catch (const std::exception& e) {
    // A cancellation thrown on by the inner handler can land here, so it has to be passed on a
    // second time.
    aio::rethrow_if_cancelled();
    browser_signin_log().debug(
        "Server readiness probe failed: {}. Proceeding to open the browser anyway.", e.what());
    co_return;
  }
  if (!ready) {
    browser_signin_log().warning(
        "Login server did not respond within 2 seconds; proceeding to open the browser anyway.");
  }
}

void call_port_ready(const BrowserSigninOptions& options, int port, const std::string& url) {
  if (!options.on_port_ready) return;
  try {
    options.on_port_ready(port, url);
  } catch (const std::exception& e) {
    aio::rethrow_if_cancelled();
    browser_signin_log().debug("on_port_ready callback raised an exception: {}", e.what());
  }
}

// Stops the sign-in's server however the flow ends: the handler stops delivering and the
// shutdown goes to a worker thread that nobody waits for.
class ServerCleanup {
 public:
  ServerCleanup() = default;
  ServerCleanup(const ServerCleanup&) = delete;
  ServerCleanup& operator=(const ServerCleanup&) = delete;
  // A destructor cannot co_await, so the shutdown is handed to a background task, which holds its
  // own shared pointer and keeps the server alive after this object is gone.
  ~ServerCleanup() {
    if (!httpd) return;
    // Closed first, so that a record arriving while the shutdown is still pending is not
    // delivered.
    httpd->handler()->close();
    browser_signin_log().debug("Initiating background server shutdown.");
    try {
      background_task(stop_local_server_background(httpd), "signin-server-shutdown");
    } catch (const std::exception& e) {
      // No loop left to run it: stop here (it takes only the request in progress).
      browser_signin_log().debug("Shutting the local auth server down at once: {}", e.what());
      httpd->shutdown();
    }
  }
  std::shared_ptr<LocalAuthServer> httpd;
};

}  // namespace

// `port` is used only in the log lines; the port really bound comes from the server and is passed
// to the factory as `bound`.
std::shared_ptr<LocalAuthServer> start_local_server_thread(int port, aio::Future<json::Json> future,
                                                           std::string state) {
  std::shared_ptr<LocalAuthServer> httpd;
  try {
    browser_signin_log().debug("Local auth server thread attempting to bind to http://127.0.0.1:{}",
                               port);
    // The factory moves `state` out, so it is good for one call. It also captures locals by
    // reference, so it must not be used after this function returns.
    httpd = LocalAuthServer::start(
        [&](int bound) { return create_auth_handler(future, bound, std::move(state)); });
  } catch (const std::exception& e) {
    browser_signin_log().error("\nERROR: Could not start local server on port {}: {}", port,
                               e.what());
    future.set_exception(std::current_exception());
    return nullptr;
  }
  browser_signin_log().debug("Local auth server thread started successfully on http://localhost:{}",
                             httpd->server_port());
  return httpd;
}

aio::Awaitable<void> stop_local_server_background(std::shared_ptr<LocalAuthServer> httpd) {
  if (!httpd) {
    browser_signin_log().debug("No server to schedule shutdown for.");
    co_return;
  }
  browser_signin_log().debug("Scheduled server shutdown in background executor.");
  // The lambda captures the pointer by value, so the server lives until the worker thread is done
  // with it. Standard exceptions are logged inside and do not reach the awaiting task.
  auto shutdown = [httpd] {
    browser_signin_log().debug("Initiating background shutdown of local auth server...");
    try {
      httpd->shutdown();
      browser_signin_log().debug("Local auth server shutdown() and server_close() called.");
    } catch (const std::exception& e) {
      browser_signin_log().exception("Error during background server shutdown: {}", e.what());
    }
  };
  // The shutdown joins the server's threads, which would block the loop if it ran here. This
  // coroutine itself lasts until the shutdown is done; the sign-in does not wait, because
  // ServerCleanup starts it as a background task.
  co_await aio::to_thread(shutdown);
}

aio::Awaitable<json::Json> authenticate_via_browser(BrowserSigninOptions options) {
  // Checked first, so that unusable settings start no server and open no browser.
  if (!settings_usable()) {
    browser_signin_log().error("\n--- Firebase Configuration Error ---");
    browser_signin_log().error("ERROR: Firebase configuration is not set correctly.");
    browser_signin_log().error(
        "Ensure firebase_settings exists and has valid values, or that FIREBASE_SETTINGS is "
        "properly loaded.");
    browser_signin_log().error("------------------------------------\n");
    co_return signin_result(std::nullopt, std::nullopt);
  }

  aio::Future<json::Json> future;
  // Declared before the server starts, so that each later exit, by co_return or by exception, runs
  // its destructor and stops the server.
  ServerCleanup cleanup;
  cleanup.httpd = start_local_server_thread(0, future, new_signin_state());
  if (!cleanup.httpd) {
    try {
      // The start function has already failed the future, so this wait collects the cause for the
      // log, and the limit keeps it from hanging.
      co_await aio::wait_for(await_record(future), kStartFailureWait);
    } catch (const std::exception& e) {
      aio::rethrow_if_cancelled();
      browser_signin_log().error("Caught exception from future after server start failure: {}",
                                 e.what());
    }
    co_return signin_result(std::nullopt, std::nullopt);
  }

  const int assigned_port = cleanup.httpd->server_port();
  // The page's key never goes on the browser's command line, which every user may read.
  const std::string login_url = cleanup.httpd->handler()->opening_address();
  const std::string server_url = "http://localhost:" + std::to_string(assigned_port);
  co_await probe_readiness(server_url + "/favicon.ico");
  call_port_ready(options, assigned_port, login_url);

  // The log names the server, never the page's key.
  browser_signin_log().info("Attempting to open browser to {} for authentication...", server_url);
  // A false answer does not end the flow: the user may open the address by hand, and the wait
  // below runs either way.
  const bool browser_opened = co_await open_in_browser(login_url);
  if (browser_opened) {
    browser_signin_log().debug("webbrowser.open call completed.");
  } else {
    browser_signin_log().warning(
        "Warning: Could not automatically open browser. Please manually open the address shown "
        "for {}",
        server_url);
  }

  browser_signin_log().info("Waiting for user login in browser (Timeout: {} seconds)...",
                            options.timeout.count());
  std::optional<json::Json> auth_result;
  std::exception_ptr failure;
  try {
    const auto timeout = std::chrono::duration_cast<aio::Duration>(options.timeout);
    auth_result = co_await aio::wait_for(await_record(future), timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (aio::is_cancelled(failure)) {
      // The caller must tell an abandoned sign-in from a failed one.
      browser_signin_log().warning("Authentication task was cancelled.");
      // Unwinding still runs the destructor of `cleanup`, so a cancelled sign-in also stops its
      // server.
      std::rethrow_exception(failure);
    }
    try {
      std::rethrow_exception(failure);
    } catch (const aio::TimeoutError&) {
      browser_signin_log().warning(
          "Authentication timed out. No login detected within the time limit.");
      future.cancel();
    } catch (const std::exception& e) {
      browser_signin_log().exception("An error occurred during authentication waiting: {}",
                                     e.what());
    }
    // The result is built while `cleanup` still holds the server, whose port and refusals it
    // reads.
    co_return served_result(std::nullopt, *cleanup.httpd);
  }

  browser_signin_log().info("Authentication successful!");
  const json::Json& record = *auth_result;
  // Only the presence of the members is tested, not their values. "refresh_token" is not required,
  // so a record without it is accepted.
  if (!record.is_object() || !record.contains("user_id") || !record.contains("email") ||
      !record.contains("id_token")) {
    // Only the member names: the values hold tokens.
    browser_signin_log().error("Authentication callback received invalid data: {}",
                               record.is_object() ? signin_member_names(record) : "not an object");
    co_return served_result(std::nullopt, *cleanup.httpd);
  }
  co_return served_result(record, *cleanup.httpd);
}

}  // namespace vilmep
