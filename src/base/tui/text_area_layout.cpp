// TextArea's layout: wrapping its lines into screen rows, placing the cursor, drawing the rows.
#include <algorithm>

#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"
#include "base/tui/text_area.hpp"
#include "base/tui/width.hpp"

namespace tui {
namespace {

constexpr int kTabWidth = 4;

// The width of cluster `c` of `line` when it starts at column `x` of its row.
int width_at(const std::u32string& line, const ClusterSpan& c, int x) {
  // A tab runs to the next multiple of 4, so its width depends on where it lands: at column 5 it
  // takes 4 - 1 = 3 columns and ends at 8. Callers must therefore pass the running column of the
  // row being measured.
  if (!c.control) return c.width;
  return line[c.begin] == U'\t' ? kTabWidth - x % kTabWidth : 0;
}

// Where the screen rows of `line` start (code points), wrapping at `wrap` columns. Rows break
// after the last space that fits; a word longer than a row is cut; a space that does not fit
// stays at the end of its row.
std::vector<std::size_t> row_starts(const std::u32string& line,
                                    const std::vector<ClusterSpan>& clusters, int wrap) {
  // An empty line still gets this one start, so the cursor has a row to stand on.
  std::vector<std::size_t> starts{0};
  std::size_t row_first = 0;  // cluster index starting the current row
  std::optional<std::size_t> after_space;
  int x = 0;
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    const ClusterSpan& c = clusters[k];
    bool space = line[c.begin] == U' ';
    // The first cluster of a row is accepted even when it is wider than the row; otherwise a wide
    // character at a wrap of 1 would open a new row without ever being placed.
    if (x + width_at(line, c, x) > wrap && k > row_first) {
      if (space) {
        // When this space ends the line, the new start equals the line's length and gives an empty
        // last row, which is where a cursor at the end then stands.
        starts.push_back(c.end);
        row_first = k + 1;
        after_space.reset();
        x = 0;
        continue;
      }
      // With a wrap of 5, "ab cdef" overflows at "e"; the row breaks after the space, giving the
      // starts 0 and 3. Without a space in the row, the break falls at the overflowing cluster
      // itself.
      row_first = after_space && *after_space > row_first ? *after_space : k;
      starts.push_back(clusters[row_first].begin);
      after_space.reset();
      x = 0;
      // The clusters carried down are measured again from column 0, since a tab among them may
      // change its width.
      for (std::size_t j = row_first; j < k; ++j)
        x += width_at(line, clusters[j], x);
    }
    x += width_at(line, c, x);
    if (space) after_space = k + 1;
  }
  return starts;
}

int wrap_width(Columns width) {
  // One column is kept free, so that the cursor after a full row, or a space that overflows it,
  // still has a cell.
  return std::max(1, width.value() - 1);
}

}  // namespace

std::vector<TextArea::RowRef> TextArea::screen_rows(Columns width) const {
  std::vector<RowRef> rows;
  int wrap = wrap_width(width);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::vector<std::size_t> starts = row_starts(lines_[i], clusters_of(lines_[i]), wrap);
    for (std::size_t r = 0; r < starts.size(); ++r) {
      std::size_t end = r + 1 < starts.size() ? starts[r + 1] : lines_[i].size();
      rows.push_back(RowRef{i, starts[r], end});
    }
  }
  return rows;
}

CellPos TextArea::locate(const std::vector<RowRef>& rows, Location loc, Columns) const {
  std::size_t r = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The last row starting at or before the column wins, so a location on a wrap boundary belongs
    // to the start of the lower row.
    if (rows[i].line == loc.row && rows[i].begin <= loc.column) r = i;
    if (rows[i].line > loc.row) break;
  }
  const std::u32string& line = lines_[loc.row];
  int x = 0;
  for (const ClusterSpan& c : clusters_of(line)) {
    if (c.begin < rows[r].begin) continue;
    // A cluster counts only if it ends by the column; a cursor inside one is placed at its left
    // edge.
    if (c.end > loc.column) break;
    x += width_at(line, c, x);
  }
  return CellPos{static_cast<int>(r), Columns(x)};
}

Location TextArea::at_column(const std::vector<RowRef>& rows, std::size_t r, Columns target,
                             Columns) const {
  const RowRef& row = rows[r];
  const std::u32string& line = lines_[row.line];
  bool last_row_of_line =
      row.end == line.size() && (r + 1 == rows.size() || rows[r + 1].line != row.line);
  std::size_t best = row.begin;
  int x = 0;
  for (const ClusterSpan& c : clusters_of(line)) {
    if (c.begin < row.begin) continue;
    if (c.begin >= row.end) break;
    if (x > target.value()) break;
    best = c.begin;
    x += width_at(line, c, x);
  }
  // The end of a wrapped row is the start of the next one, where locate would put it, so only a
  // line's last row may answer its end. For "ab cdef" wrapped after the space, a far target gives
  // 2 in the first row and 7 in the second.
  if (last_row_of_line && x <= target.value()) best = row.end;
  return Location{row.line, best};
}

int TextArea::content_height(Columns width) const {
  if (lines_.size() == 1 && lines_[0].empty() && !placeholder_.empty()) {
    return std::max<int>(1, static_cast<int>(wrap(Text(placeholder_), width).size()));
  }
  return std::max<int>(1, static_cast<int>(screen_rows(width).size()));
}

TextAreaView TextArea::render(Columns width, int height) {
  last_width_ = width;
  last_height_ = std::max(1, height);
  TextAreaView view;
  if (lines_.size() == 1 && lines_[0].empty() && !placeholder_.empty()) {
    std::vector<Line> rows = wrap(Text(placeholder_, Style::with_attr(Attr::kDim)), width);
    rows.resize(std::min<std::size_t>(rows.size(), static_cast<std::size_t>(last_height_)));
    view.rows = std::move(rows);
    if (has_focus()) view.cursor = CellPos{0, Columns(0)};
    return view;
  }
  std::vector<RowRef> rows = screen_rows(width);
  CellPos pos = locate(rows, cursor_, width);
  // The view moves no further than needed: at height 3, a cursor in row 5 moves the scroll from 0
  // to 3, showing rows 3 to 5.
  if (pos.row < scroll_row_) scroll_row_ = pos.row;
  if (pos.row >= scroll_row_ + last_height_) scroll_row_ = pos.row - last_height_ + 1;
  // The text may have shrunk or the area grown since the last call; 10 rows at height 4 scroll to
  // 6 at most, leaving no blank rows below the text.
  scroll_row_ =
      std::clamp(scroll_row_, 0, std::max(0, static_cast<int>(rows.size()) - last_height_));
  int end = std::min(static_cast<int>(rows.size()), scroll_row_ + last_height_);
  for (int r = scroll_row_; r < end; ++r) {
    const RowRef& ref = rows[static_cast<std::size_t>(r)];
    const std::u32string& line = lines_[ref.line];
    std::string shown;
    int x = 0;
    for (const ClusterSpan& c : clusters_of(line)) {
      if (c.begin < ref.begin) continue;
      if (c.begin >= ref.end) break;
      int w = width_at(line, c, x);
      if (c.control) {
        shown.append(static_cast<std::size_t>(w), ' ');
      } else if (c.escaped) {
        shown += text::code_point_escape(line[c.begin]);
      } else {
        shown += text::encode(std::u32string_view(line).substr(c.begin, c.end - c.begin));
      }
      x += w;
    }
    Line out;
    out.append(shown, Style{});
    view.rows.push_back(std::move(out));
  }
  if (has_focus()) view.cursor = CellPos{pos.row - scroll_row_, pos.col};
  return view;
}

}  // namespace tui
