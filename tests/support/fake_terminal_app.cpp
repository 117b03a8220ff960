/*
 * Stands in for the terminal by logging operations in `calls` and taking answers from queues that
 * the test fills. Line input and choices both go through a future kept in `input_future`, which is
 * resolved at once from a script or left pending for submit() or a cancel. Approvals and sessions
 * are looked up directly and never wait for the test. A choice also moves the workflow state's
 * input mode to PICKER and back.
 */
#include "tests/support/fake_terminal_app.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "vilmep/session/state.hpp"

namespace vilmep::testing {

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

void set_input_mode(InputMode mode) {
  // Without a workflow state there is no mode to change, so the fake also works without a session.
  if (has_state()) get_workflow_state().input_mode = mode;
}

}  // namespace

FakeTerminalApp::FakeTerminalApp() {
  input = &input_box;
}

void FakeTerminalApp::print(std::string_view text, std::string_view style) {
  printed.push_back({std::string(text), std::string(style)});
}

void FakeTerminalApp::print_styled(const StyledText& text) {
  printed.push_back({plain_text(text), "", text});
}

void FakeTerminalApp::enable_input(std::string_view placeholder) {
  calls.push_back({"enable_input", std::string(placeholder)});
  spinner_running = false;
  spinner_action.reset();
  current_tip.reset();
  // Each enable starts from an empty box; text left from an earlier prompt is dropped.
  input_box.set_text("");
  input_box.set_placeholder(std::string(placeholder));
  input_box.set_disabled(false);
  input_box.focus();
}

void FakeTerminalApp::disable_input(std::string_view custom_message) {
  calls.push_back({"disable_input", std::string(custom_message)});
  spinner_message = std::string(custom_message);
  input_box.set_disabled(true);
  spinner_running = true;
}

aio::Awaitable<std::string> FakeTerminalApp::wait_for_input() {
  calls.push_back({"wait_for_input", ""});
  // An unscripted wait throws inside this coroutine, so the error reaches whoever awaits it;
  // listen_for_input is a plain function and throws at the call itself.
  co_return co_await scripted_input("wait_for_input");
}

aio::Future<std::string> FakeTerminalApp::listen_for_input() {
  calls.push_back({"listen_for_input", ""});
  return scripted_input("listen_for_input");
}

aio::Future<std::string> FakeTerminalApp::scripted_input(const std::string& operation) {
  aio::Future<std::string> future;
  // Both handles refer to one result, so resolving `input_future` from submit() also wakes the
  // caller that awaits the returned future.
  input_future = future;
  // A scripted line wins even when `block_when_unscripted` is set; blocking starts once the queue
  // is empty.
  if (!inputs.empty()) {
    future.set_result(inputs.front());
    inputs.pop_front();
  } else if (!block_when_unscripted) {
    throw std::logic_error("FakeTerminalApp: " + operation + " without a scripted input");
  }
  return future;
}

aio::Awaitable<std::string> FakeTerminalApp::get_choice(std::vector<std::string> keys) {
  if (keys.empty()) keys = {"y", "n"};
  // Offered keys and the scripted answer are both lowered, so "G" matches an offered "g" and the
  // caller gets "g".
  for (auto& key : keys)
    key = lower(key);
  calls.push_back({"get_choice", fmt::format("{}", fmt::join(keys, ","))});
  picker_keys = keys;
  std::vector<std::string> shown;
  for (const auto& key : keys)
    shown.push_back("'" + upper(key) + "'");
  set_input_mode(InputMode::PICKER);
  // With the default keys this reads "Press 'Y' or 'N' to make your choice". The call is logged
  // after "get_choice", so one choice leaves two entries in `calls`.
  enable_input(fmt::format("Press {} to make your choice", fmt::join(shown, " or ")));

  aio::Future<std::string> future;
  input_future = future;
  if (!choices.empty()) {
    std::string choice = lower(choices.front());
    choices.pop_front();
    // A script that answers with a key the code did not offer is a test error, so it throws
    // instead of passing the key on.
    if (std::find(keys.begin(), keys.end(), choice) == keys.end()) {
      throw std::logic_error("FakeTerminalApp: scripted choice '" + choice + "' was not offered");
    }
    future.set_result(choice);
  } else if (!block_when_unscripted) {
    throw std::logic_error("FakeTerminalApp: get_choice without a scripted choice");
  }
  std::string answer = co_await future;
  set_input_mode(InputMode::COMMAND);
  co_return answer;
}

aio::Awaitable<McpApprovalAnswer> FakeTerminalApp::request_mcp_tool_approval(
    std::string invocation_details) {
  calls.push_back({"approval", invocation_details});
  // `block_when_unscripted` has no effect here: an empty queue throws either way.
  if (approvals.empty()) {
    throw std::logic_error("FakeTerminalApp: approval prompt without a scripted answer");
  }
  McpApprovalAnswer answer = approvals.front();
  approvals.pop_front();
  co_return answer;
}

aio::Awaitable<std::shared_ptr<SafeSession>> FakeTerminalApp::acquire_mcp_session(
    std::string server_name) {
  // Runs before the lookup, so `ensure_ready_count` rises even when the server name is unknown.
  co_await ensure_mcp_bridge_ready();
  auto it = sessions.find(server_name);
  if (it == sessions.end()) {
    throw std::runtime_error(fmt::format("MCP server '{}' is not configured.", server_name));
  }
  co_return it->second;
}

aio::Awaitable<void> FakeTerminalApp::ensure_mcp_bridge_ready() {
  ++ensure_ready_count;
  co_return;
}

aio::Awaitable<std::vector<std::string>> FakeTerminalApp::reload_mcp_configuration() {
  calls.push_back({"reload_mcp_configuration", ""});
  co_return reload_report;
}

void FakeTerminalApp::clear_output() {
  calls.push_back({"clear_output", ""});
  printed.clear();
}

void FakeTerminalApp::exit() {
  calls.push_back({"exit", ""});
  ++exit_count;
}

void FakeTerminalApp::submit(const std::string& line) {
  // A line is ignored when no wait was started or the latest one is already answered or cancelled,
  // as a future takes one result.
  if (input_future && !input_future->done()) input_future->set_result(line);
}

std::string FakeTerminalApp::printed_text() const {
  std::string out;
  for (const auto& p : printed) {
    if (!out.empty()) out += '\n';
    out += p.text;
  }
  return out;
}

}  // namespace vilmep::testing
