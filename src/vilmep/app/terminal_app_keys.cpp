// TerminalApp: the application's own keys: ctrl+q quits, ctrl+r resets (stops what the user
// started and hands the prompt back), ctrl+c says which keys do.
#include <string>
#include <utility>

#include "base/text/terminal.hpp"

#include "vilmep/app/terminal_app.hpp"
#include "vilmep/command_handlers/job_tracker.hpp"

namespace vilmep {

namespace {

// A key that would have gone into the input box.
bool is_typing(const tui::KeyEvent& event) {
  const std::string& key = event.key();
  return event.is_printable() || key == "enter" || key == "backspace" || key == "delete" ||
         key == "tab";
}

}  // namespace

aio::Awaitable<void> TerminalApp::on_key(tui::KeyEvent& event) {
  const std::string& key = event.key();
  if (key == "ctrl+q" || key == "meta+q") {
    event.prevent_default();
    event.stop();
    exit();
  } else if (key == "ctrl+r") {
    event.prevent_default();
    event.stop();
    co_await abort_process();
  } else if (key == "ctrl+c") {
    // The terminal's interrupt key stops nothing here: say which keys do.
    event.prevent_default();
    event.stop();
    print("\nctrl+r stops, ctrl+q quits.", "yellow");
  } else if (ui_.input().disabled() && is_typing(event) && !std::exchange(typing_noted_, true)) {
    print("\nThe input is not taken while this step runs (" +
              text::strip_control_sequences(spinner_message) + "); ctrl+r stops it, ctrl+q quits.",
          "yellow");
  }
}

}  // namespace vilmep
