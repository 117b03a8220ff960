// The MCP tool approval prompt: it borrows the input box and the application's one input future,
// and puts back the input state it found whatever the outcome.

#include <exception>
#include <utility>

#include "base/text/pystr.hpp"

#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

ApprovalSnapshot AppMcp::_snapshot_approval_input_state() const {
  ApprovalSnapshot snapshot;
  snapshot.mode = store_.workflow.input_mode;
  snapshot.future = app_.input_future;
  if (const InputBox* box = app_.input) {
    snapshot.disabled = box->disabled();
    snapshot.text = box->text();
    snapshot.placeholder = box->placeholder();
    if (screen_ != nullptr) {
      snapshot.opacity = screen_->input_opacity();
      snapshot.background = screen_->input_background();
    }
  }
  snapshot.spinner_active = screen_ != nullptr && screen_->spinner_active();
  snapshot.spinner_message = app_.spinner_message;
  snapshot.spinner_action = app_.spinner_action;
  snapshot.tip = app_.current_tip;
  return snapshot;
}

void AppMcp::_restore_approval_input_state(const ApprovalSnapshot& snapshot) {
  store_.workflow.input_mode = snapshot.mode;
  app_.picker_keys.reset();
  // While the prompt runs, the snapshot holds the parked future and `input_future` only ever
  // holds one of the prompt's own, so any pending future found here is the prompt's.
  if (app_.input_future && !app_.input_future->done()) {
    app_.input_future->cancel();
  }
  app_.input_future = snapshot.future;
  app_.spinner_message = snapshot.spinner_message;
  app_.spinner_action = snapshot.spinner_action;
  app_.current_tip = snapshot.tip;

  const bool can_restore_widgets = screen_ != nullptr && screen_->can_restore_widgets();
  if (app_.input != nullptr && can_restore_widgets) _restore_approval_widget(snapshot);
  if (snapshot.spinner_active && can_restore_widgets) screen_->start_spinner();
}

void AppMcp::_restore_approval_widget(const ApprovalSnapshot& snapshot) {
  InputBox& box = *app_.input;
  screen_->set_input_look(snapshot.disabled, snapshot.opacity, snapshot.background);
  box.set_text(snapshot.text);
  box.set_placeholder(snapshot.placeholder);
  if (!snapshot.disabled && screen_->can_restore_widgets()) box.focus();
}

aio::Awaitable<std::string> AppMcp::_get_mcp_denial_reason() {
  store_.workflow.input_mode = InputMode::WAITING_FOR_TEXT;
  app_.enable_input("Enter a reason for denying this MCP action");
  std::string line = co_await app_.wait_for_input();
  co_return text::strip(line);
}

aio::Awaitable<McpApprovalAnswer> AppMcp::request_mcp_tool_approval(
    std::string invocation_details) {
  ApprovalSnapshot snapshot = _snapshot_approval_input_state();
  app_.print("\nMCP action approval required:", "white");
  app_.print("\n" + invocation_details, "blue");
  app_.print("\nGrant permission?");
  app_.print("  (Y) Yolo, allow all commands for this goal.", "green");
  app_.print("  (G) Grant, just for this goal.", "yellow");
  app_.print("  (D) Deny, do not run the command.", "red");
  app_.print("  (R) Deny, and provide a reason.", "red");
  app_.print("\nCtrl+R to reset.", "white");

  // The waiting workflow's future stays parked in the snapshot until the restore.
  app_.input_future.reset();
  McpApprovalAnswer answer;
  std::exception_ptr failure;
  try {
    std::vector<std::string> keys = {"y", "g", "d", "r"};
    answer.decision = co_await app_.get_choice(keys);
    if (answer.decision == "r") answer.reason = co_await _get_mcp_denial_reason();
  } catch (...) {
    // Every outcome, cancellation included, is passed on once the input state is back.
    failure = std::current_exception();
  }
  _restore_approval_input_state(snapshot);
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

}  // namespace vilmep
