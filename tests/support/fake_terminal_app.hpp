// A terminal application for tests: records what is printed (with its style) and every input
// operation, and answers waits, choices and approvals from scripts.
//
//   FakeTerminalApp app;
//   SessionFixture session(&app);                 // the session record's `tui` is the fake
//   app.inputs.push_back("my goal");              // the next wait_for_input answers this
//   app.choices.push_back("y");                   // the next get_choice answers this
//   ... run the code under test ...
//   EXPECT_THAT(app.printed_text(), HasSubstr("Created"));
//   EXPECT_EQ(app.printed.back(), (Printed{"\nDone.", "green"}));
//
// An unscripted wait throws std::logic_error, unless `block_when_unscripted` is set: then it
// waits on `input_future` like the real application, and a test resolves it with submit() or
// cancels it like the reset key does. Loop thread only.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::testing {

// One print call. A print_styled call records the joined text, an empty style and its runs.
struct Printed {
  std::string text;
  std::string style;
  StyledText segments;
  bool operator==(const Printed&) const = default;
};

// How a failed expectation shows a printed text: {"text", style}.
inline void PrintTo(const Printed& printed, std::ostream* out) {
  *out << "{" << ::testing::PrintToString(printed.text) << ", " << printed.style << "}";
}

// One call of enable_input ("enable_input", placeholder) or disable_input ("disable_input",
// message), get_choice ("get_choice", the offered keys joined by ","), wait_for_input
// ("wait_for_input", ""), listen_for_input ("listen_for_input", ""), request_mcp_tool_approval
// ("approval", the details), exit ("exit", ""), clear_output ("clear_output", "").
struct Call {
  std::string op;
  std::string arg;
  bool operator==(const Call&) const = default;
};

// The input box of the fake.
class FakeInputBox : public InputBox {
 public:
  std::string text() const override { return text_; }
  void set_text(std::string text) override { text_ = std::move(text); }
  std::string placeholder() const override { return placeholder_; }
  void set_placeholder(std::string placeholder) override { placeholder_ = std::move(placeholder); }
  bool disabled() const override { return disabled_; }
  void focus() override { ++focus_count; }

  void set_disabled(bool disabled) { disabled_ = disabled; }
  int focus_count = 0;

 private:
  std::string text_;
  std::string placeholder_;
  bool disabled_ = false;
};

class FakeTerminalApp : public TerminalAppInterface {
 public:
  FakeTerminalApp();

  void print(std::string_view text, std::string_view style = "default") override;
  void print_styled(const StyledText& text) override;
  void enable_input(std::string_view placeholder = "") override;
  void disable_input(std::string_view custom_message = "Working") override;
  aio::Awaitable<std::string> wait_for_input() override;
  aio::Future<std::string> listen_for_input() override;
  aio::Awaitable<std::string> get_choice(std::vector<std::string> keys = {}) override;
  aio::Awaitable<McpApprovalAnswer> request_mcp_tool_approval(
      std::string invocation_details) override;
  aio::Awaitable<std::shared_ptr<SafeSession>> acquire_mcp_session(
      std::string server_name) override;
  aio::Awaitable<void> ensure_mcp_bridge_ready() override;
  aio::Awaitable<std::vector<std::string>> reload_mcp_configuration() override;
  void exit() override;
  // Records ("clear_output", "") and forgets what was printed so far.
  void clear_output() override;

  // Resolves the pending input future with `line`, as the input box does on submit.
  void submit(const std::string& line);

  // Every printed text joined by "\n".
  std::string printed_text() const;

  // Scripts.
  std::deque<std::string> inputs;           // answers of wait_for_input and listen_for_input
  std::deque<std::string> choices;          // answers of get_choice (any letter case)
  std::deque<McpApprovalAnswer> approvals;  // answers of request_mcp_tool_approval
  std::map<std::string, std::shared_ptr<SafeSession>> sessions;  // by server name
  std::vector<std::string> reload_report;  // answer of reload_mcp_configuration
  bool block_when_unscripted = false;

  // Records.
  std::vector<Printed> printed;
  std::vector<Call> calls;
  int ensure_ready_count = 0;
  int exit_count = 0;
  FakeInputBox input_box;
  bool spinner_running = false;

 private:
  // A new pending input future, answered from `inputs` when one is scripted; `operation` names
  // the caller in the error of an unscripted wait.
  aio::Future<std::string> scripted_input(const std::string& operation);
};

}  // namespace vilmep::testing
