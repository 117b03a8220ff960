#include "base/tui/frame.hpp"

#include <algorithm>

#include "base/tui/width.hpp"

namespace tui {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

Style resolved(const Style& s) {
  Style out = s;
  if (!out.fg) out.fg = Color::default_color();
  if (!out.bg) out.bg = Color::default_color();
  return out;
}

}  // namespace

Frame::Frame(Size size, const Style& fill) {
  reset(size, fill);
}

void Frame::reset(Size size, const Style& fill) {
  size_.rows = std::max(0, size.rows);
  size_.cols = std::max(Columns(0), size.cols);
  // assign() fills the cells in place while they fit the capacity.
  cells_.assign(static_cast<std::size_t>(size_.rows) * static_cast<std::size_t>(size_.cols.value()),
                Cell{" ", resolved(fill)});
}

void Frame::fill(int row, Columns col, Size area, const Style& style) {
  Style s = resolved(style);
  for (int r = std::max(row, 0); r < std::min(row + area.rows, size_.rows); ++r) {
    for (Columns c = std::max(col, Columns(0)); c < std::min(col + area.cols, size_.cols);
         c += Columns(1)) {
      put(r, c, " ", 1, s);
    }
  }
}

void Frame::restyle(int row, Columns col, Size area, const Style& style) {
  for (int r = std::max(row, 0); r < std::min(row + area.rows, size_.rows); ++r) {
    for (Columns c = std::max(col, Columns(0)); c < std::min(col + area.cols, size_.cols);
         c += Columns(1)) {
      Cell& cell = cells_[index(r, c)];
      cell.style = cell.style + style;
    }
  }
}

void Frame::put(int row, Columns col, std::string glyph, int width, const Style& style) {
  std::size_t i = index(row, col);
  // Overwriting half of a wide character leaves a blank in its other half.
  if (cells_[i].glyph.empty() && col > Columns(0)) cells_[i - 1].glyph.assign(1, ' ');
  Columns next = col + Columns(1);
  if (next < size_.cols && cells_[i + 1].glyph.empty() && !cells_[i].glyph.empty()) {
    cells_[i + 1].glyph = " ";
  }
  cells_[i].glyph = std::move(glyph);
  cells_[i].style = style;
  if (width == 2) {
    Cell& cont = cells_[i + 1];
    if (next + Columns(1) < size_.cols && cells_[i + 2].glyph.empty()) cells_[i + 2].glyph = " ";
    cont.glyph.clear();
    cont.style = style;
  }
}

Columns Frame::draw(int row, Columns col, const Line& line, Columns limit) {
  if (row < 0 || row >= size_.rows || col < Columns(0)) return Columns(0);
  Columns end = std::min(col + limit, size_.cols);
  Columns x = col;
  int last_row_cell = -1;  // where a zero-width cluster would join
  for (const Span& span : line.spans) {
    bool full = false;
    for_each_grapheme(span.text, [&](const Grapheme& g) {
      if (full || g.control) return;
      if (g.width == 0) {
        if (last_row_cell >= 0) cells_[index(row, Columns(last_row_cell))].glyph.append(g.text);
        return;
      }
      if (x + Columns(g.width) > end) {
        // A wide character that does not fit leaves a blank in the last column.
        if (x < end) put(row, x, " ", 1, cells_[index(row, x)].style + span.style);
        full = true;
        return;
      }
      Style style = cells_[index(row, x)].style + span.style;
      put(row, x, std::string(g.invalid ? kReplacementChar : g.text), g.width, style);
      last_row_cell = x.value();
      x += Columns(g.width);
    });
    if (full) break;
  }
  return x - col;
}

bool Frame::same_row(const Frame& other, int row) const {
  if (other.size_ != size_) return false;
  auto begin = cells_.begin() + static_cast<std::ptrdiff_t>(index(row, Columns(0)));
  auto obegin = other.cells_.begin() + static_cast<std::ptrdiff_t>(index(row, Columns(0)));
  return std::equal(begin, begin + size_.cols.value(), obegin);
}

std::string Frame::row_text(int row) const {
  std::string out;
  for (Columns c(0); c < size_.cols; c += Columns(1))
    out += at(row, c).glyph;
  return out;
}

}  // namespace tui
