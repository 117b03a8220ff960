/*
 * Runs the package installer's upgrade command as a child process and turns its result into one
 * console line. The managed check comes first, so a program the installer does not manage is
 * answered before the input box changes. After that the box is disabled, a guard is set up to
 * enable it again, and standard exceptions inside the try block end as a log entry and a red line.
 */
#include "vilmep/command_handlers/upgrade_cmd.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"

#include "vilmep/account/update_probe.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::command_handlers {

namespace {

constexpr std::chrono::seconds kUpgradeTimeout{300};
constexpr std::string_view kUpgradeFailed = "\nUpgrade failed. Please upgrade manually.";

// Hands the input box back when the upgrade ends, however it ends.
// The application is looked up again at the end: it may have closed while the upgrade ran.
struct EnableInputOnExit {
  SessionStore& session;
  ~EnableInputOnExit() {
    if (TerminalAppInterface* app = session.tui) app->enable_input();
  }
};

}  // namespace

aio::Awaitable<void> upgrade_cmd(CommandContext context) {
  const bool managed = co_await installer_manages_package();
  if (!managed) {
    cout("\nVilmep was not installed via " + installer_name() +
             " and therefore cannot be upgraded using this command.",
         "yellow");
    co_return;
  }
  TerminalAppInterface* app = context.session.tui;
  // Thrown outside the try block, so it reaches the caller instead of being reported as a failed
  // upgrade.
  if (app == nullptr) throw std::logic_error("/upgrade needs the terminal application");
  app->disable_input("Upgrading Vilmep");
  // Built right after disable_input and before the next suspension, so its destructor runs however
  // the coroutine ends.
  EnableInputOnExit enable_input{context.session};

  logging::Logger& log = logging::get_logger();
  try {
    std::optional<std::vector<std::string>> argv = installer_run_argv();
    // The command is looked up separately from the managed check, so an empty result is still
    // handled here and ends in the catch below.
    if (!argv) throw std::runtime_error("the package installer is no longer configured");
    argv->push_back("upgrade");
    argv->push_back("vilmep");
    ShellOptions options;
    options.timeout = kUpgradeTimeout;
    const ShellResult result = co_await run_command(std::move(*argv), options);
    if (result.returncode == 0) {
      cout("\nUpgrade complete. Please restart Vilmep for changes to take effect.", "green");
    } else {
      // The runner's own error text is logged only when the child left stderr empty; if there is
      // no such text either, the empty stderr is logged and the optional is not read.
      const bool no_output = result.stderr_text.empty() && result.error;
      log.error("Upgrade failed: {}", no_output ? *result.error : result.stderr_text);
      cout(kUpgradeFailed, "red");
    }
  } catch (const std::exception&) {
    log.exception("An unexpected error occurred during upgrade");
    cout(kUpgradeFailed, "red");
  }
}

}  // namespace vilmep::command_handlers
