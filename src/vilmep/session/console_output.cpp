#include "vilmep/session/console_output.hpp"

#include <cstdio>
#include <string>

#include "base/text/terminal.hpp"

#include "vilmep/session/state.hpp"

namespace vilmep {

void cout(std::string_view text, std::string_view style) {
  TerminalAppInterface* app = has_state() ? get_state().tui : nullptr;
  if (app != nullptr) {
    app->print(text, style);
    return;
  }
  std::string line = text::strip_control_sequences(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void cout(const StyledText& text) {
  TerminalAppInterface* app = has_state() ? get_state().tui : nullptr;
  if (app != nullptr) {
    app->print_styled(text);
    return;
  }
  cout(plain_text(text));
}

void receive_command() {
  get_workflow_state().input_mode = InputMode::COMMAND;
  if (TerminalAppInterface* app = get_state().tui) app->enable_input();
}

}  // namespace vilmep
