// Frame: a grid of cells, the complete picture of the screen that widgets draw into and the
// back ends show.
//
// Each cell holds one grapheme cluster and a fully resolved style. A wide character takes two
// cells: the first holds it, the second is a continuation (empty glyph). Drawing never puts a
// control character into a cell, never splits a wide character across the right edge, and
// repairs a wide character when one of its halves is overwritten.
//
//   tui::Frame f(size, base_style);
//   f.draw(0, tui::Columns(2), line, tui::Columns(20));   // clipped to 20 columns
#pragma once

#include <string>
#include <vector>

#include "base/tui/style.hpp"
#include "base/tui/styled_text.hpp"
#include "base/tui/units.hpp"

namespace tui {

struct Cell {
  std::string glyph = " ";  // empty: the right half of the wide character before it
  Style style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Frame {
 public:
  Frame() = default;
  // A frame of blanks in `fill` (its missing colours become the terminal's own).
  Frame(Size size, const Style& fill);

  // Makes this the frame of blanks the constructor would, reusing the cells' storage (a frame
  // drawn anew for every screen update keeps one grid instead of allocating another).
  void reset(Size size, const Style& fill);

  Size size() const noexcept { return size_; }
  const Cell& at(int row, Columns col) const { return cells_[index(row, col)]; }

  // Blanks the rectangle at (row, col) of `area` (clipped to the frame) in `style`.
  void fill(int row, Columns col, Size area, const Style& style);
  // Lays `style` over the cells of the rectangle without changing their glyphs.
  void restyle(int row, Columns col, Size area, const Style& style);
  // Draws `line` from (row, col), using at most `limit` columns (and never past the frame's
  // edge). Each span's style is laid over the style already in the cell. Returns the columns
  // used.
  Columns draw(int row, Columns col, const Line& line, Columns limit);

  bool same_row(const Frame& other, int row) const;
  // The glyphs of a row as text (continuations skipped), for tests and diagnostics.
  std::string row_text(int row) const;

 private:
  std::size_t index(int row, Columns col) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(size_.cols.value()) +
           static_cast<std::size_t>(col.value());
  }
  bool inside(int row, Columns col) const {
    return row >= 0 && row < size_.rows && col >= Columns(0) && col < size_.cols;
  }
  void put(int row, Columns col, std::string glyph, int width, const Style& style);

  Size size_;
  std::vector<Cell> cells_;
};

}  // namespace tui
