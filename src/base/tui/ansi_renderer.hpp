// AnsiRenderer: turns frames into the escape sequences that show them on a terminal, sending
// only the rows that changed since the previous frame.
//
//   tui::AnsiRenderer r(tui::ColorMode::kTrueColor);
//   terminal.write(r.render(frame, cursor));   // "" when nothing changed
//
// Colours are written as true colour, or mapped to the 256 xterm colours where the terminal
// lacks true colour; the 16 palette colours are always written as themselves. Hyperlinks become
// OSC 8 sequences, and only for addresses made of printable ASCII (anything else is drawn as
// plain text). Cell glyphs are never controls (see Frame), so nothing but this class's own
// sequences reaches the terminal. Each update is wrapped in synchronised-output marks (mode 2026),
// which terminals without it ignore.
#pragma once

#include <optional>
#include <string>

#include "base/tui/frame.hpp"
#include "base/tui/units.hpp"

namespace tui {

enum class ColorMode { kTrueColor, k256 };

// kTrueColor when COLORTERM (its value passed here, or null when unset) says "truecolor" or
// "24bit"; k256 otherwise.
ColorMode color_mode_from_env(const char* colorterm);

class AnsiRenderer {
 public:
  explicit AnsiRenderer(ColorMode mode) : mode_(mode) {}

  // Bytes that bring the screen from the previous frame to `next` with the cursor shown at
  // `cursor` (hidden when absent). The first frame, a frame of another size and the first
  // frame after invalidate() repaint everything.
  std::string render(const Frame& next, std::optional<CellPos> cursor);
  // Forgets what the screen shows (after something else wrote to it).
  void invalidate() noexcept { have_last_ = false; }

 private:
  void write_row(std::string& out, const Frame& frame, int row) const;
  void write_sgr(std::string& out, const Style& style) const;
  void write_color(std::string& out, const Color& color, bool background) const;

  ColorMode mode_;
  Frame last_;
  bool have_last_ = false;
  std::optional<CellPos> last_cursor_;
};

}  // namespace tui
