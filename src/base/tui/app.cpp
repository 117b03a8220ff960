/*
 * Routes input events and draws the screen. dispatch passes a key through the input handler, the
 * text area, the application handler and the log keys until one stops it, while changes to the log
 * or text area set render_wanted_. run_renderer waits on that event and calls render_now, which
 * lays out band and log, hands the frame to the backend and then runs the callbacks queued for it.
 * Handlers and rendering share those queues without locks.
 */
#include "base/tui/app.hpp"

#include <algorithm>
#include <utility>

namespace tui {
namespace {

constexpr int kLogPadding = 1;
constexpr int kBandPadding = 1;
// What the terminal's own colours count as when a colour is blended with them.
constexpr Rgb kDefaultRgb{0x2f, 0x2f, 0x2f};

// The text area's style: its own background and the look's colours, drawn at its opacity over
// the band.
Style input_style(const AppLook& look, const TextArea& input) {
  Style s = look.input;
  if (input.background()) s.bg = *input.background();
  if (input.opacity() >= 1.0) return s;
  Color under = look.band.bg.value_or(Color::default_color());
  if (s.bg) s.bg = blend(under, *s.bg, input.opacity(), kDefaultRgb);
  if (s.fg) s.fg = blend(under, *s.fg, input.opacity(), kDefaultRgb);
  return s;
}

}  // namespace

InputHeights input_max_heights(int rows) {
  // 24 rows give a band of 12 and a text area of 10; 50 rows give 25 and 23.
  int band = std::max(12, rows / 2);
  return InputHeights{band, std::max(1, band - 2)};
}

App::App(Backend& backend, AppLook look)
    : backend_(backend), look_(std::move(look)), size_(backend.size()) {
  // The hooks capture this, so an App has to stay at one address; on_input_changed_ is looked up
  // at call time and may be set later.
  log_.set_on_change([this] { request_render(); });
  input_.set_hooks(TextArea::Hooks{
      .text_changed =
          [this] {
            if (on_input_changed_) on_input_changed_();
          },
      .redraw = [this] { request_render(); },
  });
}

void App::set_band_max_height(int rows) {
  band_max_ = std::max(1, rows);
  request_render();
}

aio::Awaitable<void> App::dispatch(InputEvent event) {
  if (auto* key = std::get_if<KeyEvent>(&event)) {
    // The event is held by value in this coroutine, so the reference handed on stays valid while
    // handlers suspend.
    co_await dispatch_key(*key);
    co_return;
  }
  dispatch_paste(std::get<PasteEvent>(event));
}

aio::Awaitable<void> App::dispatch_key(KeyEvent& key) {
  if (key.key() == "wheelup" || key.key() == "wheeldown") {
    // The wheel belongs to the log whatever has the focus: it never reaches the input box.
    if (key.key() == "wheelup") {
      log_.scroll_up(kWheelRows);
    } else {
      log_.scroll_down(kWheelRows);
    }
    key.stop();
    co_return;
  }
  if (input_.has_focus()) {
    if (input_key_handler_) co_await input_key_handler_(key);
    // Focus is tested again because the awaited handler may have taken it away.
    if (!key.default_prevented() && input_.has_focus() && input_.handle_key(key)) key.stop();
  }
  if (key.stopped()) co_return;
  if (app_key_handler_) co_await app_key_handler_(key);
  if (key.stopped() || key.default_prevented()) co_return;
  if (handle_log_key(key)) key.stop();
}

void App::dispatch_paste(PasteEvent& paste) {
  if (!input_.has_focus()) return;
  if (input_paste_) input_paste_(paste);
  if (!paste.default_prevented()) input_.handle_paste(paste);
}

bool App::handle_log_key(const KeyEvent& key) {
  const std::string& k = key.key();
  if (k == "shift+pageup") {
    log_.page_up();
  } else if (k == "shift+pagedown") {
    log_.page_down();
  } else if (k == "shift+up") {
    log_.scroll_up(1);
  } else if (k == "shift+down") {
    log_.scroll_down(1);
  } else {
    return false;
  }
  return true;
}

void App::open_question(std::function<void(KeyEvent::Clock::time_point)> shown) {
  ++open_questions_;
  question_shown_.push_back(std::move(shown));
  request_render();
}

void App::close_question() noexcept {
  if (open_questions_ > 0) --open_questions_;
  if (open_questions_ == 0) question_shown_.clear();
}

void App::resize(Size size) {
  // Stored before the handler runs, so a handler that reads size() gets the new one.
  size_ = size;
  backend_.invalidate();
  if (on_resize_) on_resize_(size);
  request_render();
}

void App::request_render() {
  render_wanted_.set();
}

void App::call_after_refresh(std::function<void()> fn) {
  after_refresh_.push_back(std::move(fn));
  request_render();
}

// For 80 by 24 with three lines of text and the starting limits, the input is 78 wide, the band 3
// + 2 = 5 rows, the log 19, and its inner view 78 by 17.
void App::render_now() {
  frame_.reset(size_, look_.screen);
  Columns cols = size_.cols;
  Columns input_width = std::max(Columns(1), cols - Columns(2 * kBandPadding));
  int input_rows = std::min(input_.content_height(input_width), input_.max_height());
  // Capping at the screen's rows keeps log_rows from going negative; a band of 2 rows or fewer
  // leaves no room for text and hides the cursor.
  int band_rows = std::min({input_rows + 2 * kBandPadding, band_max_, size_.rows});
  int input_shown = std::max(0, band_rows - 2 * kBandPadding);
  int log_rows = size_.rows - band_rows;

  // The log, inside its padding.
  Size log_view{cols - Columns(2 * kLogPadding), log_rows - 2 * kLogPadding};
  frame_.restyle(0, Columns(0), Size{cols, log_rows}, look_.log_text);
  if (log_view.rows > 0 && log_view.cols > Columns(0)) {
    std::vector<Line> lines = log_.visible_lines(log_view);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      frame_.draw(kLogPadding + static_cast<int>(i), Columns(kLogPadding), lines[i], log_view.cols);
    }
  }

  // The band and the text area in it.
  std::optional<CellPos> cursor;
  frame_.fill(log_rows, Columns(0), Size{cols, band_rows}, look_.screen + look_.band);
  if (input_shown > 0) {
    int top = log_rows + kBandPadding;
    Columns left(kBandPadding);
    frame_.fill(top, left, Size{input_width, input_shown}, input_style(look_, input_));
    TextAreaView view = input_.render(input_width, input_shown);
    for (std::size_t i = 0; i < view.rows.size(); ++i) {
      frame_.draw(top + static_cast<int>(i), left, view.rows[i], input_width);
    }
    // A cursor outside the drawn area, such as one past the end of a full row, is hidden.
    if (view.cursor && view.cursor->row < input_shown && view.cursor->col < input_width) {
      cursor = CellPos{top + view.cursor->row, left + view.cursor->col};
    }
  }

  backend_.present(frame_, cursor);
  ++renders_;
  if (!question_shown_.empty()) {
    const KeyEvent::Clock::time_point shown = KeyEvent::Clock::now();
    if (fresh_keys_hook_) fresh_keys_hook_(shown);
    // Emptying the list first lets a callback open another question, which then waits for the next
    // render.
    for (auto& fn : std::exchange(question_shown_, {}))
      if (fn) fn(shown);
  }
  // A callback that queues itself again runs after the next render, not in this loop.
  std::vector<std::function<void()>> callbacks = std::exchange(after_refresh_, {});
  for (auto& fn : callbacks)
    fn();
}

aio::Awaitable<void> App::run_renderer() {
  while (true) {
    co_await render_wanted_.wait();
    co_await aio::yield_now();
    // Cleared before rendering, so that a request made during render_now wakes the loop again
    // instead of being lost.
    render_wanted_.clear();
    render_now();
  }
}

void App::exit() {
  exit_requested_ = true;
  exit_event_.set();
}

aio::Awaitable<void> App::wait_for_exit() {
  co_await exit_event_.wait();
}

}  // namespace tui
