/*
 * Turns the difference between two frames into one string of escape sequences. render picks the
 * rows that differ from the frame it kept, write_row walks their cells, and write_sgr and
 * write_color spell out a style where it changes. The kept frame and cursor move on as soon as a
 * string is returned, so the caller has to send each one, in order; after a lost one, invalidate()
 * is needed to get a full repaint.
 */
#include "base/tui/ansi_renderer.hpp"

#include <string_view>

#include <fmt/format.h>

namespace tui {
namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
// The reset comes first because many terminals fill erased cells with the current background
// colour.
constexpr std::string_view kClearScreen = "\x1b[0m\x1b[2J";
constexpr std::string_view kResetSgr = "\x1b[0m";
constexpr std::string_view kLinkEnd = "\x1b]8;;\x1b\\";

bool is_safe_link(const std::string& url) {
  if (url.empty() || url.size() > 2048) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // Space, controls, DEL and non-ASCII bytes are refused; an ESC in the address would end the
    // link sequence early.
    if (u < 0x21 || u > 0x7E) return false;
  }
  return true;
}

const std::string* link_of(const Style& s) {
  if (s.link && is_safe_link(*s.link)) return &*s.link;
  return nullptr;
}

void move_to(std::string& out, int row, Columns col) {
  // Terminal positions count from 1: row 0, column 0 becomes \x1b[1;1H.
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row + 1, col.value() + 1);
}

}  // namespace

ColorMode color_mode_from_env(const char* colorterm) {
  if (colorterm == nullptr) return ColorMode::k256;
  std::string_view v(colorterm);
  if (v == "truecolor" || v == "24bit") return ColorMode::kTrueColor;
  return ColorMode::k256;
}

void AnsiRenderer::write_color(std::string& out, const Color& color, bool background) const {
  switch (color.kind()) {
    case Color::Kind::kDefault:
      return;
    case Color::Kind::kAnsi: {
      int i = color.index();
      // Index 3 gives 33 as foreground and 43 as background; index 9 gives 91 and 101.
      int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
      fmt::format_to(std::back_inserter(out), ";{}", base + i % 8);
      return;
    }
    case Color::Kind::kIndexed:
      fmt::format_to(std::back_inserter(out), ";{};5;{}", background ? 48 : 38, color.index());
      return;
    case Color::Kind::kRgb:
      if (mode_ == ColorMode::k256) {
        fmt::format_to(std::back_inserter(out), ";{};5;{}", background ? 48 : 38, color.to_256());
        return;
      }
      Rgb c = color.rgb_value();
      fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", background ? 48 : 38, c.r, c.g,
                     c.b);
      return;
  }
}

void AnsiRenderer::write_sgr(std::string& out, const Style& style) const {
  // The leading 0 clears earlier attributes, so each sequence states a whole style and a default
  // colour needs no code of its own.
  out += "\x1b[0";
  if (style.has(Attr::kBold)) out += ";1";
  if (style.has(Attr::kDim)) out += ";2";
  if (style.has(Attr::kItalic)) out += ";3";
  if (style.has(Attr::kUnderline)) out += ";4";
  if (style.has(Attr::kReverse)) out += ";7";
  if (style.has(Attr::kStrike)) out += ";9";
  if (style.fg) write_color(out, *style.fg, /*background=*/false);
  if (style.bg) write_color(out, *style.bg, /*background=*/true);
  out += 'm';
}

void AnsiRenderer::write_row(std::string& out, const Frame& frame, int row) const {
  move_to(out, row, Columns(0));
  const Style* current = nullptr;
  const std::string* link = nullptr;
  for (Columns c(0); c < frame.size().cols; c += Columns(1)) {
    const Cell& cell = frame.at(row, c);
    // Nothing is written and the cursor is not moved here, so the glyph before has to cover this
    // column, as a double-width one does.
    if (cell.glyph.empty()) continue;
    const std::string* cell_link = link_of(cell.style);
    // Comparing the strings when the pointers differ keeps one link open across cells that hold
    // equal copies of the address.
    if (cell_link != link && (cell_link == nullptr || link == nullptr || *cell_link != *link)) {
      if (link != nullptr) out += kLinkEnd;
      if (cell_link != nullptr)
        fmt::format_to(std::back_inserter(out), "\x1b]8;;{}\x1b\\", *cell_link);
      link = cell_link;
    }
    if (current == nullptr || !(current->fg == cell.style.fg && current->bg == cell.style.bg &&
                                current->attrs_on == cell.style.attrs_on)) {
      write_sgr(out, cell.style);
      current = &cell.style;
    }
    out += cell.glyph;
  }
  if (link != nullptr) out += kLinkEnd;
  out += kResetSgr;
}

std::string AnsiRenderer::render(const Frame& next, std::optional<CellPos> cursor) {
  bool repaint = !have_last_ || last_.size() != next.size();
  std::string rows;
  if (repaint) rows += kClearScreen;
  for (int r = 0; r < next.size().rows; ++r) {
    if (!repaint && last_.same_row(next, r)) continue;
    write_row(rows, next, r);
  }
  // A moved cursor alone still produces output, with no rows in it.
  if (rows.empty() && cursor == last_cursor_) return {};
  std::string out;
  out += kSyncBegin;
  out += kHideCursor;
  out += rows;
  if (cursor) {
    move_to(out, cursor->row, cursor->col);
    out += kShowCursor;
  }
  out += kSyncEnd;
  last_ = next;
  have_last_ = true;
  last_cursor_ = cursor;
  return out;
}

}  // namespace tui
