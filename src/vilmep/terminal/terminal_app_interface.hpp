// What the rest of the system uses of the terminal application: the interface the session
// record's `tui` points to.
//
// The full-screen application implements it; tests use the recording fake in
// tests/support/fake_terminal_app.hpp. Every subsystem that prints, asks the user or needs an
// MCP session reaches the application as `get_state().tui` (null until the application exists):
//
//   app->disable_input("Analysing codebase");
//   get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
//   app->enable_input("Enter your reason");
//   std::string reason = co_await app->wait_for_input();
//
// Threads: loop thread only. The asynchronous operations are lazy coroutines; a reset cancels
// the pending `input_future`, which ends wait_for_input and get_choice with aio::Cancelled.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/aio/future.hpp"

namespace logging {
class Logger;
}  // namespace logging

namespace vilmep {

// The session handle the MCP client hands out for one server (defined by the MCP client).
class SafeSession;

// The input box, as far as other subsystems use it: its whole text, its placeholder, whether it
// takes input, and the keyboard focus.
class InputBox {
 public:
  virtual ~InputBox() = default;
  virtual std::string text() const = 0;
  virtual void set_text(std::string text) = 0;
  virtual std::string placeholder() const = 0;
  virtual void set_placeholder(std::string placeholder) = 0;
  virtual bool disabled() const = 0;
  virtual void focus() = 0;
};

// The user's answer to an MCP tool approval prompt: decision "y" (yolo), "g" (grant), "d" (deny)
// or "r" (deny with a reason, which `reason` then holds).
struct McpApprovalAnswer {
  std::string decision;
  std::optional<std::string> reason;
  bool operator==(const McpApprovalAnswer&) const = default;
};

// One run of a styled text in its own style: a style name as print takes it, to which
// "link <address>" may be added to make the run a terminal hyperlink ("blue link https://...").
struct StyledSegment {
  std::string text;
  std::string style = "default";
  bool operator==(const StyledSegment&) const = default;
};

// Text made of runs in different styles, printed as one entry.
using StyledText = std::vector<StyledSegment>;

// The runs' text joined, without styles.
std::string plain_text(const StyledText& text);

class TerminalAppInterface {
 public:
  virtual ~TerminalAppInterface() = default;

  // Appends one entry to the output log. `style` is "default", a colour or emphasis such as
  // "red", "yellow", "green", "white", "blue", "bold", "bold green", or "markdown" (any letter
  // case), which renders the text as Markdown. Adds no line break of its own.
  virtual void print(std::string_view text, std::string_view style = "default") = 0;

  // Appends one entry made of `text`'s runs, each in its own style. This fallback prints the
  // runs' joined text in the default style; the application keeps the styles and links.
  virtual void print_styled(const StyledText& text);

  // Hands the input box to the user: stops the spinner, clears `spinner_action` and the tip,
  // empties the box, shows `placeholder`, enables and focuses it. The input mode is unchanged;
  // text written into the box right after this call stays.
  virtual void enable_input(std::string_view placeholder = "") = 0;

  // Takes the input box away behind the spinner showing `custom_message` and a usage tip.
  virtual void disable_input(std::string_view custom_message = "Working") = 0;

  // Installs a new pending `input_future` and answers the line the user submits (or, in picker
  // mode, the picked key). Cancelling the future ends the wait with aio::Cancelled.
  virtual aio::Awaitable<std::string> wait_for_input() = 0;

  // The same request made at once, without waiting: installs the new pending `input_future` and
  // answers it. A caller that must yield to the loop before it waits listens first, so that a
  // submission made in between is not lost.
  virtual aio::Future<std::string> listen_for_input() = 0;

  // Offers single-key answers (["y", "n"] when `keys` is empty): stores them lower-cased in
  // `picker_keys`, sets the input mode to PICKER, enables the input with the placeholder
  // "Press 'Y' or 'N' to make your choice" and answers the pressed key, lower-case. Only a key
  // typed after the question appeared answers it (`picker_asked_at`): never pasted text, nor keys
  // typed before.
  virtual aio::Awaitable<std::string> get_choice(std::vector<std::string> keys = {}) = 0;

  // Shows `invocation_details`, offers yolo / grant / deny / deny with a reason, restores the
  // input state it found, and answers the decision.
  virtual aio::Awaitable<McpApprovalAnswer> request_mcp_tool_approval(
      std::string invocation_details) = 0;

  // The session of a configured MCP server (after ensure_mcp_bridge_ready); rethrows the MCP
  // client's error after recording it in the server's status.
  virtual aio::Awaitable<std::shared_ptr<SafeSession>> acquire_mcp_session(
      std::string server_name) = 0;

  // Waits until the MCP configuration is loaded and servers left pending are discovered.
  virtual aio::Awaitable<void> ensure_mcp_bridge_ready() = 0;

  // Re-reads the MCP configuration and answers the report lines to print.
  virtual aio::Awaitable<std::vector<std::string>> reload_mcp_configuration() = 0;

  // Cancels every MCP server discovery still running (the reset action); answers whether one
  // was. A stopped server keeps the status it had reached.
  virtual bool stop_mcp_discovery() { return false; }

  // Ends the application normally.
  virtual void exit() = 0;

  // Empties the output log; later prints start a fresh log.
  virtual void clear_output() = 0;

  // The application's own logger for progress lines, when it has one.
  virtual logging::Logger* logger() { return nullptr; }

  // The input box; null until the application's layout exists.
  InputBox* input = nullptr;
  // The one pending request for user input, resolved by the input box; none before the first.
  std::optional<aio::Future<std::string>> input_future;
  // The lower-case keys the last get_choice accepted.
  std::optional<std::vector<std::string>> picker_keys;
  // When the frame showing the last get_choice's question was drawn (none before): only a key
  // received after it answers.
  std::optional<std::chrono::steady_clock::time_point> picker_asked_at;
  // The message the spinner shows.
  std::string spinner_message = "Working";
  // A short description of the action under way, shown in parentheses after the spinner
  // message; cleared by enable_input.
  std::optional<std::string> spinner_action;
  // The usage tip shown under the spinner line.
  std::optional<std::string> current_tip;
};

}  // namespace vilmep
