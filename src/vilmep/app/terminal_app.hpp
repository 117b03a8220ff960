// TerminalApp: the full-screen application, the one object that owns the screen while the
// program runs: an output log above an input band holding the input box (PromptEditor).
//
//   tui::MemoryScreen screen(tui::Size{tui::Columns(80), 24});   // or a TerminalScreen
//   TerminalApp app(store, screen);     // stores itself as the session's `tui`
//   app.on_mount();                     // welcome rows, settings, start-up work, prompt
//   ... tui::run_terminal_app(app.ui(), terminal) ...
//   co_await app.on_unmount();          // stops the work within its deadline
//
// Every other subsystem reaches it as get_state().tui. Every text it prints goes through
// tui::Text, which removes control sequences; hyperlinks are made only by print_styled, for a
// run whose visible text is the http(s) address itself.
//
// The operations are split by job: terminal_app.cpp (layout, output, background tasks),
// terminal_app_input.cpp (input control, spinner, choices), terminal_app_startup.cpp (on_mount),
// terminal_app_shutdown.cpp (on_unmount), terminal_app_keys.cpp (the application keys),
// terminal_app_mcp.cpp (the MCP operations, handed to the MCP component).
//
// Threads: loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/task.hpp"
#include "base/aio/task_set.hpp"
#include "base/tui/app.hpp"
#include "base/tui/backend.hpp"

#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/input/prompt_editor.hpp"
#include "vilmep/seconds.hpp"
#include "vilmep/session/session_store.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {

// The placeholder get_choice shows for `keys` (lower-case): "Press 'Y' or 'N' to make your
// choice".
std::string choice_prompt(const std::vector<std::string>& keys);

// The spinner's input text for one frame: frame, two spaces, message, " (action)" when there is
// an action, "...", and "\n\nTIP: " with the tip when there is one.
std::string spinner_text(std::size_t index, std::string_view message,
                         const std::optional<std::string>& action,
                         const std::optional<std::string>& tip);

class TerminalApp final : public TerminalAppInterface, public AppMcpScreen {
 public:
  // Shutdown bounds: the whole unmount, and the part of it spent waiting for cancelled work.
  static constexpr std::chrono::seconds kShutdownDeadline{5};
  static constexpr std::chrono::seconds kTaskWait{1};

  TerminalApp(SessionStore& session_store, tui::Backend& backend);
  ~TerminalApp() override;
  TerminalApp(const TerminalApp&) = delete;
  TerminalApp& operator=(const TerminalApp&) = delete;

  SessionStore& session_store;
  // Set by the entry point: runs the goal file named by cli_options "goal" after the start-up.
  std::function<aio::Awaitable<void>()> headless_goal_runner;

  tui::App& ui() noexcept { return ui_; }
  PromptEditor& editor() noexcept { return editor_; }

  // Layout and output.
  void print(std::string_view text, std::string_view style = "default") override;
  void print_styled(const StyledText& text) override;
  void clear_output() override;
  // Sizes the band and the input box for `console_rows` (the screen's height when absent, else
  // 24). Never throws.
  void update_input_max_heights(std::optional<int> console_rows = std::nullopt);
  void on_resize(tui::Size size);
  void on_text_area_changed();
  // Starts `coroutine` as a background task kept until it ends; answers the task.
  aio::Task<> start_background_task(aio::Awaitable<void> coroutine, std::string name = {}) override;
  const aio::TaskSet& background_tasks() const noexcept { return background_tasks_; }
  void exit() override;
  logging::Logger* logger() override;

  // Input control, spinner and choices.
  void enable_input(std::string_view placeholder = "") override;
  void disable_input(std::string_view custom_message = "Working") override;
  void start_spinner() override;
  void stop_spinner();
  bool spinner_running() const noexcept { return spinner_task_.valid() && !spinner_task_.done(); }
  const aio::Task<>& spinner_task() const noexcept { return spinner_task_; }
  aio::Awaitable<std::string> wait_for_input() override;
  aio::Future<std::string> listen_for_input() override;
  aio::Awaitable<std::string> get_choice(std::vector<std::string> keys = {}) override;

  // Start-up: prints the welcome rows, loads the settings and starts the session's work. Waits
  // for nothing; none of the work it starts runs before it returns.
  void on_mount();
  // Right after the first frame: saves the settings that on_mount completed, when that changed
  // them (a first start writes the whole file, with disk syncs that need not delay the screen).
  void after_first_frame();

  // Shutdown: cancels the application's and the session's tasks and the spinner, waits at most
  // kTaskWait for them, then closes the MCP sessions within what remains of kShutdownDeadline.
  aio::Awaitable<void> on_unmount();
  // The application keys: "ctrl+q" and "meta+q" quit, "ctrl+r" resets. Keys typed while the
  // input is off (a step runs) get one line, once while it stays off, saying that they are not
  // taken and which keys work.
  aio::Awaitable<void> on_key(tui::KeyEvent& event);
  // The session record's task fields that hold a task, finished or not.
  std::vector<aio::AnyTask> owned_session_tasks() const;

  // MCP.
  aio::Awaitable<McpApprovalAnswer> request_mcp_tool_approval(
      std::string invocation_details) override;
  aio::Awaitable<std::shared_ptr<SafeSession>> acquire_mcp_session(
      std::string server_name) override;
  aio::Awaitable<void> ensure_mcp_bridge_ready() override;
  aio::Awaitable<std::vector<std::string>> reload_mcp_configuration() override;
  bool stop_mcp_discovery() override;
  AppMcp& mcp() noexcept { return *mcp_; }

  // What the MCP component needs of the screen.
  bool can_restore_widgets() const override;
  bool spinner_active() const override { return spinner_running(); }
  double input_opacity() const override;
  std::string input_background() const override;
  void set_input_look(bool disabled, double opacity, std::string background) override;

 private:
  aio::Task<> start_mcp_configuration_load();
  aio::Awaitable<void> close_mcp(Seconds timeout);
  aio::Awaitable<void> run_spinner(std::uint64_t generation);
  void print_welcome();
  // While set, print and print_styled keep their texts here instead of showing them: what the
  // settings loads say at start is shown below the welcome, where it is seen.
  std::optional<std::vector<StyledText>> held_output_;

  tui::App ui_;
  PromptEditor editor_;
  aio::TaskSet background_tasks_;
  std::unique_ptr<AppMcp> mcp_;
  aio::Task<> spinner_task_;
  std::uint64_t spinner_generation_ = 0;
  bool settings_to_save_ = false;  // on_mount's completed settings, saved after the first frame
  bool typing_noted_ = false;      // keys typed while the input was off have been answered
};

}  // namespace vilmep
