/*
 * Leaves chat mode; since the mode changes right after the check, a second call neither prints the
 * notice again nor hands back the input box twice.
 */
#include "vilmep/chat/chat_end_cmd.hpp"

#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::chat {

void chat_end_cmd() {
  WorkflowState& workflow = get_workflow_state();
  if (workflow.input_mode != InputMode::CHAT) return;
  workflow.input_mode = InputMode::COMMAND;
  get_chat_state().thinking_level = ThinkingLevel::DEFAULT;
  cout("\nChat session ended.", "yellow");
  receive_command();
}

}  // namespace vilmep::chat
