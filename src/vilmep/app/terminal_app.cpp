// TerminalApp: construction, layout, output and background tasks.
#include "vilmep/app/terminal_app.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

#include "base/log/logging.hpp"
#include "base/tui/markdown.hpp"
#include "base/tui/styled_text.hpp"

#include "vilmep/env.hpp"
#include "vilmep/logger.hpp"
#include "vilmep/session/background_tasks.hpp"

namespace vilmep {

namespace {

logging::Logger& app_log() {
  return logging::get_logger("vilmep.terminal_app");
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A style name as print takes it, with any "link <address>" taken out (into `link`). A name the
// toolkit does not know leaves the text in the log's own colour.
tui::Style style_of(std::string_view spec, std::string* link = nullptr) {
  std::istringstream words{std::string(spec)};
  std::string word;
  std::string kept;
  while (words >> word) {
    if (lower(word) == "link") {
      std::string address;
      words >> address;
      if (link != nullptr) *link = address;
      continue;
    }
    kept += (kept.empty() ? "" : " ") + word;
  }
  try {
    return tui::parse_style(kept);
  } catch (const tui::StyleError&) {
    return {};
  }
}

// A hyperlink is made only for a run that shows its own http(s) address: the user sees exactly
// where it leads.
bool linkable(const std::string& address, const std::string& shown) {
  bool web = address.rfind("https://", 0) == 0 || address.rfind("http://", 0) == 0;
  return web && address == shown;
}

}  // namespace

TerminalApp::TerminalApp(SessionStore& store, tui::Backend& backend)
    : session_store(store), ui_(backend), editor_(ui_.input(), *this) {
  setup_logging({.level = LOGGING_LEVEL});
  session_store.tui = this;
  input = &editor_;
  ui_.input().focus();
  ui_.set_input_key_handler([this](tui::KeyEvent& k) { return editor_.on_key(k); });
  ui_.set_input_paste_handler([this](tui::PasteEvent& p) { editor_.on_paste(p); });
  ui_.set_app_key_handler([this](tui::KeyEvent& k) { return on_key(k); });
  ui_.set_resize_handler([this](tui::Size size) { on_resize(size); });
  ui_.set_input_changed_handler([this] { on_text_area_changed(); });
  mcp_ = std::make_unique<AppMcp>(*this, session_store, this);
}

TerminalApp::~TerminalApp() {
  ++spinner_generation_;
  if (session_store.tui == this) session_store.tui = nullptr;
}

logging::Logger* TerminalApp::logger() {
  return &app_log();
}

void TerminalApp::print(std::string_view text, std::string_view style) {
  if (held_output_ && lower(style) != "markdown") {
    held_output_->push_back({{std::string(text), std::string(style)}});
    return;
  }
  if (lower(style) == "markdown") {
    ui_.log().write(tui::render_markdown(text));
    return;
  }
  ui_.log().write(tui::Text(text, style_of(style)));
}

void TerminalApp::print_styled(const StyledText& text) {
  if (held_output_) {
    held_output_->push_back(text);
    return;
  }
  tui::Text out;
  for (const StyledSegment& segment : text) {
    std::string link;
    tui::Style style = style_of(segment.style, &link);
    if (!link.empty() && linkable(link, segment.text)) style.link = link;
    out.append(segment.text, style);
  }
  ui_.log().write(std::move(out));
}

void TerminalApp::clear_output() {
  ui_.log().clear();
}

void TerminalApp::update_input_max_heights(std::optional<int> console_rows) {
  int rows = console_rows.value_or(ui_.size().rows);
  if (rows <= 0) rows = 24;
  tui::InputHeights heights = tui::input_max_heights(rows);
  ui_.set_band_max_height(heights.band);
  ui_.input().set_max_height(heights.input);
}

void TerminalApp::on_resize(tui::Size size) {
  update_input_max_heights(size.rows > 0 ? std::optional<int>(size.rows) : std::nullopt);
  ui_.call_after_refresh([this] { ui_.log().scroll_end(); });
}

void TerminalApp::on_text_area_changed() {
  // The spinner's frames are not the user's typing: a log scrolled back stays where it is.
  if (ui_.input().disabled()) return;
  ui_.call_after_refresh([this] { ui_.log().scroll_end(); });
}

aio::Task<> TerminalApp::start_background_task(aio::Awaitable<void> coroutine, std::string name) {
  aio::Task<> task = background_task(std::move(coroutine), std::move(name));
  background_tasks_.add(task);
  return task;
}

void TerminalApp::exit() {
  ui_.exit();
}

}  // namespace vilmep
