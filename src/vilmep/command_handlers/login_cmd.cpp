#include "vilmep/command_handlers/login_cmd.hpp"

#include <exception>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/browser_signin.hpp"
#include "vilmep/account/login.hpp"
#include "vilmep/command_handlers/task_closing.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

logging::Logger& login_cmd_log() {
  return logging::get_logger("vilmep.command_handlers.login_cmd");
}

// Prints the page's address as a link, for when no browser opens. The address is our own
// loopback one, so it may be a terminal hyperlink.
void show_login_link(int /*port*/, const std::string& url) {
  const StyledText line = {{"\nIf the login page did not automatically open, visit: "},
                           {url, "blue link " + url}};
  cout(line);
}

// The browser sign-in and the account's checks. A failure prints one red line and leaves the
// session's sign-in as it was.
aio::Awaitable<void> sign_in() {
  std::exception_ptr failure;
  try {
    BrowserSigninOptions options;
    options.on_port_ready = show_login_link;
    const json::Json result = co_await authenticate_via_browser(std::move(options));
    // What another program on this machine sent is said before the outcome.
    if (const auto refused = result.find("refused"); refused != result.end()) {
      for (const json::Json& sentence : *refused)
        cout("\n" + sentence.get<std::string>(), "yellow");
    }
    auto [credentials, chosen_port] = extract_credentials(result);
    if (!credentials || credentials->empty()) {
      cout(login_failure_message(chosen_port), "red");
      track_login_failure("Unable to login");
      co_return;
    }
    co_await complete_login(*credentials);
  } catch (const std::exception&) {
    aio::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    login_cmd_log().exception("Login failed before completion. {}", e.what());
  }
  cout(kLoginIncompleteMessage, "red");
  track_login_failure("Unable to initialize user account");
}

}  // namespace

aio::Awaitable<void> login_cmd(CommandContext context, std::vector<std::string> /*lines*/) {
  context.session.tui->disable_input("Logging you in");
  aio::Task<>& pending = context.session.tasks.pending_login_task;
  if (pending.valid() && !pending.done()) {
    login_cmd_log().warning("A new /login replaces the sign-in still waiting.");
    pending.cancel();
  }
  pending = aio::Task<>();
  aio::Task<> own;
  TaskClosing closing(pending, own);
  own = background_task(sign_in(), "login");
  pending = own;
  try {
    co_await own;
  } catch (const aio::Cancelled&) {
    login_cmd_log().debug("The sign-in was stopped before it completed.");
  }
}

}  // namespace vilmep::command_handlers
