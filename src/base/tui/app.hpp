// App: the screen of a full-screen terminal program: an output log above an input band holding a
// multi-line text area, the routing of keys and pastes, resizing, and coalesced rendering into a
// Backend.
//
//   tui::App app(screen);
//   app.set_input_key_handler([&](tui::KeyEvent& k) { return editor.on_key(k); });
//   app.set_app_key_handler([&](tui::KeyEvent& k) { return on_key(k); });
//   app.log().write(tui::Text("hello"));
//   co_await tui::run_terminal_app(app, terminal);   // terminal_loop.hpp; or, in tests:
//   co_await app.dispatch(tui::KeyEvent("a", "a")); app.render_now();
//
// Layout, top to bottom: the log takes what the band leaves; the band (padding 1 around the text
// area) is as tall as the text area plus its padding, at most `band_max_height` rows (12 to begin
// with); the text area is as tall as its text, at least 1 row and at most its own maximum
// height (10 to begin with). input_max_heights() gives both maxima for a terminal height. The
// log has a padding of 1 on every side. Colours come from AppLook; the text area's own
// background and opacity are laid over the band.
//
// Key routing, for every key press:
//   1. while the text area has the focus (enabled and focused): the input key handler; then,
//      unless it prevented the default, the text area's own editing (a key it uses is stopped);
//   2. unless stopped: the application key handler (also while the input is disabled);
//   3. unless stopped or prevented: the App's own log keys, "shift+pageup", "shift+pagedown"
//      (a page), "shift+up", "shift+down" (a row).
// The mouse wheel ("wheelup", "wheeldown") scrolls the log by kWheelRows and reaches no handler.
// A paste goes to the input paste handler and then, unless prevented, into the text area; it is
// dropped while the text area lacks the focus. Handlers run one at a time, in arrival order.
//
// A question that takes one key (a permission, a proposal) calls open_question() when it appears
// and close_question() when it ends, and judges keys by the rule of choice.hpp, counted from the
// moment the next frame, the one that shows the question, is drawn: keys typed before that
// moment, also those still waiting in the terminal to be read, carry an earlier time
// (KeyEvent::received); while a question is open the terminal loop holds keys until
// their burst is over, so that each tells how many came with it (KeyEvent::burst).
//
// Rendering: request_render() (called by every change of the log and the text area) wakes
// run_renderer(), which renders once the current turn of the loop is over, so a burst of changes
// draws once. Each render blanks and redraws the same Frame, so that no screen-sized grid is
// allocated per update. Callbacks given to call_after_refresh run after the next render.
// Loop-thread only.
#pragma once

#include <functional>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/tui/backend.hpp"
#include "base/tui/frame.hpp"
#include "base/tui/keys.hpp"
#include "base/tui/output_log.hpp"
#include "base/tui/style.hpp"
#include "base/tui/text_area.hpp"

namespace tui {

// Maximum heights of the input band and of the text area in it, for a terminal `rows` high:
// band = max(12, rows / 2), text area = max(1, band - 2).
struct InputHeights {
  int band = 12;
  int input = 10;
  friend constexpr bool operator==(const InputHeights&, const InputHeights&) = default;
};
InputHeights input_max_heights(int rows);

// Colours of the screen's parts.
struct AppLook {
  Style screen = Style::background(Color::rgb(0x2f, 0x2f, 0x2f));
  Style log_text = Style::foreground(Color::rgb(0xff, 0xff, 0xff));
  Style band = Style::background(Color::rgb(0x3f, 0x3f, 0x3f));
  Style input = Style{.fg = Color::rgb(0xff, 0xff, 0xff), .bg = Color::rgb(0x2f, 0x2f, 0x2f)};
};

class App {
 public:
  static constexpr int kWheelRows = 3;
  using KeyHandler = std::function<aio::Awaitable<void>(KeyEvent&)>;
  using PasteHandler = std::function<void(PasteEvent&)>;

  explicit App(Backend& backend, AppLook look = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  OutputLog& log() noexcept { return log_; }
  TextArea& input() noexcept { return input_; }
  const TextArea& input() const noexcept { return input_; }
  Size size() const noexcept { return size_; }
  int band_max_height() const noexcept { return band_max_; }
  void set_band_max_height(int rows);

  void set_input_key_handler(KeyHandler handler) { input_key_handler_ = std::move(handler); }
  void set_input_paste_handler(PasteHandler handler) { input_paste_ = std::move(handler); }
  void set_app_key_handler(KeyHandler handler) { app_key_handler_ = std::move(handler); }
  // Called on every resize with the new size, before the next render.
  void set_resize_handler(std::function<void(Size)> handler) { on_resize_ = std::move(handler); }
  // Installed by whoever reads the terminal (run_terminal_app): told each moment a frame showing
  // a new question is drawn, it marks the bytes the terminal holds unread then as received then.
  void set_fresh_keys_hook(std::function<void(KeyEvent::Clock::time_point)> hook) {
    fresh_keys_hook_ = std::move(hook);
  }
  // A single-key question appears: `shown` is told the moment the next frame, which shows it, is
  // drawn, after which keys count as typed fresh (keys received at it or before were typed before
  // it). Each call is ended by close_question.
  void open_question(std::function<void(KeyEvent::Clock::time_point)> shown);
  void close_question() noexcept;
  // Whether a single-key question is open.
  bool question_open() const noexcept { return open_questions_ > 0; }
  // Called after every change of the text area's text.
  void set_input_changed_handler(std::function<void()> handler) {
    on_input_changed_ = std::move(handler);
  }

  // Routes one event (see the top of this file).
  aio::Awaitable<void> dispatch(InputEvent event);
  // The screen has a new size (it is drawn whole at the next render).
  void resize(Size size);

  void request_render();
  // Renders now and then runs the after-refresh callbacks.
  void render_now();
  // Runs `fn` after the next render.
  void call_after_refresh(std::function<void()> fn);
  // Renders whenever asked to, until cancelled.
  aio::Awaitable<void> run_renderer();
  int renders() const noexcept { return renders_; }

  // Asks the program to end; whoever runs the App returns.
  void exit();
  bool exit_requested() const noexcept { return exit_requested_; }
  aio::Awaitable<void> wait_for_exit();

 private:
  aio::Awaitable<void> dispatch_key(KeyEvent& key);
  void dispatch_paste(PasteEvent& paste);
  bool handle_log_key(const KeyEvent& key);

  Backend& backend_;
  AppLook look_;
  Size size_;
  Frame frame_;  // drawn into by render_now, kept for its storage
  OutputLog log_;
  TextArea input_;
  int band_max_ = 12;
  KeyHandler input_key_handler_;
  PasteHandler input_paste_;
  KeyHandler app_key_handler_;
  std::function<void(Size)> on_resize_;
  std::function<void()> on_input_changed_;
  std::function<void(KeyEvent::Clock::time_point)> fresh_keys_hook_;
  std::vector<std::function<void()>> after_refresh_;
  // Told when the frame showing the questions opened since the last render is drawn.
  std::vector<std::function<void(KeyEvent::Clock::time_point)>> question_shown_;
  aio::Event render_wanted_;
  aio::Event exit_event_;
  bool exit_requested_ = false;
  int renders_ = 0;
  int open_questions_ = 0;
};

}  // namespace tui
