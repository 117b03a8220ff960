// TerminalApp: input control, the spinner in the disabled input box, and the waits for a line or
// a single-key choice.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/aio/time.hpp"
#include "base/tui/spinner.hpp"

#include "vilmep/app/headless_goal.hpp"
#include "vilmep/app/terminal_app.hpp"
#include "vilmep/config/tips.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

constexpr tui::Color kEnabledBackground = tui::Color::rgb(0x2f, 0x2f, 0x2f);
constexpr tui::Color kDisabledBackground = tui::Color::rgb(0x40, 0x40, 0x40);

std::optional<std::string> random_tip() {
  if (config::TIPS.empty()) return std::nullopt;
  static std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, config::TIPS.size() - 1);
  return std::string(config::TIPS[pick(engine)]);
}

}  // namespace

std::string choice_prompt(const std::vector<std::string>& keys) {
  std::string shown;
  for (const std::string& key : keys) {
    std::string upper = key;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    shown += (shown.empty() ? "'" : " or '") + upper + "'";
  }
  return "Press " + shown + " to make your choice";
}

std::string spinner_text(std::size_t index, std::string_view message,
                         const std::optional<std::string>& action,
                         const std::optional<std::string>& tip) {
  std::string line(tui::kBrailleSpinner[index % tui::kBrailleSpinner.size()]);
  line += "  ";
  line += message;
  if (action && !action->empty()) line += " (" + *action + ")";
  line += "...";
  if (tip && !tip->empty()) line += "\n\nTIP: " + *tip;
  return line;
}

void TerminalApp::disable_input(std::string_view custom_message) {
  spinner_message = std::string(custom_message);
  typing_noted_ = false;
  current_tip = random_tip();
  tui::TextArea& area = ui_.input();
  area.set_disabled(true);
  area.set_opacity(0.5);
  area.set_background(kDisabledBackground);
  start_spinner();
}

void TerminalApp::enable_input(std::string_view placeholder) {
  stop_spinner();
  spinner_action.reset();
  current_tip.reset();
  editor_.set_text("");
  editor_.set_placeholder(std::string(placeholder));
  tui::TextArea& area = ui_.input();
  area.set_disabled(false);
  area.set_opacity(1.0);
  area.set_background(kEnabledBackground);
  area.focus();
}

void TerminalApp::start_spinner() {
  if (spinner_running()) return;
  spinner_task_ = start_background_task(run_spinner(++spinner_generation_));
}

void TerminalApp::stop_spinner() {
  // A new generation makes the old spinner's task write nothing more, even before it ends.
  ++spinner_generation_;
  if (spinner_task_.valid()) spinner_task_.cancel();
  spinner_task_ = aio::Task<>();
}

aio::Awaitable<void> TerminalApp::run_spinner(std::uint64_t generation) {
  for (std::size_t index = 0; generation == spinner_generation_; ++index) {
    ui_.input().set_text(spinner_text(index, spinner_message, spinner_action, current_tip));
    co_await aio::sleep(tui::Spinner::kInterval);
  }
}

aio::Awaitable<std::string> TerminalApp::wait_for_input() {
  co_return co_await listen_for_input();
}

aio::Future<std::string> TerminalApp::listen_for_input() {
  // A pending future it replaces is left as it is: the one caller that asks while another wait
  // is pending, the MCP approval prompt, keeps it and puts it back afterwards.
  aio::Future<std::string> future;
  if (no_one_answers(session_store)) {
    future.set_exception(std::make_exception_ptr(std::runtime_error(std::string(kNoOneToAnswer))));
    return future;
  }
  input_future = future;
  return future;
}

aio::Awaitable<std::string> TerminalApp::get_choice(std::vector<std::string> keys) {
  std::vector<std::string> lowered;
  for (std::string key : keys) {
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    lowered.push_back(std::move(key));
  }
  if (lowered.empty()) lowered = {"y", "n"};
  picker_keys = lowered;
  get_workflow_state().input_mode = InputMode::PICKER;
  enable_input(choice_prompt(lowered));
  picker_asked_at.reset();
  ui_.open_question([this](tui::KeyEvent::Clock::time_point shown) { picker_asked_at = shown; });
  // The question is closed however the wait ends (answered, cancelled).
  struct Closer {
    tui::App& ui;
    ~Closer() { ui.close_question(); }
  } closer{ui_};
  co_return co_await wait_for_input();
}

}  // namespace vilmep
