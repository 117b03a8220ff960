/*
 * Gathers the cells of a table and writes them as a pipe table or as separate blocks. The text of
 * the cells lies in one string and each cell holds offsets into it, so repeating a spanned cell
 * copies no text. For each row the order is start_row, add_cell per cell, end_row; covering_
 * carries row spans from one row to the next.
 */
#include "base/html/markdown_table.hpp"

#include <algorithm>

#include "base/html/markdown_text.hpp"

namespace html::internal {

namespace {

// Row spans are followed in this many columns; a cell further right spans one row.
constexpr std::size_t kRowSpanColumns = 1024;

}  // namespace

void TableCells::start_row(bool footer) {
  if (footer) footers_.push_back(firsts_.size());
  firsts_.push_back(cells_.size());
  column_ = 0;
}

std::vector<std::size_t> TableCells::row_order() const {
  std::vector<std::size_t> order;
  order.reserve(firsts_.size());
  std::size_t next_footer = 0;
  for (std::size_t r = 0; r < firsts_.size(); ++r) {
    // footers_ is in ascending order, so one pass skips them: with three rows and row 0 a foot,
    // the order is 1, 2, 0.
    if (next_footer < footers_.size() && footers_[next_footer] == r) {
      ++next_footer;
      continue;
    }
    order.push_back(r);
  }
  order.insert(order.end(), footers_.begin(), footers_.end());
  return order;
}

void TableCells::cover(std::size_t column) {
  Covering& c = covering_[column];
  // Marking the column with the current row keeps it from being covered twice in that row; rows
  // counts the rows still to cover.
  c.row = firsts_.size();
  --c.rows;
  cells_.push_back(c.cell);
}

void TableCells::add_cell(std::string_view cell_text, int columns, int rows) {
  if (firsts_.empty()) start_row();
  const std::size_t row = firsts_.size();
  // Cells from above take their columns first: after "A" with rowspan 2, a second row holding "B"
  // becomes A, B.
  while (column_ < covering_.size() && covering_[column_].rows > 0 &&
         covering_[column_].row != row) {
    cover(column_);
    ++column_;
  }
  columns = std::clamp(columns, 1, kMaxColumnSpan);
  rows = rows == 0 ? kMaxRowSpan : std::clamp(rows, 1, kMaxRowSpan);
  // Text that would reach the limit is dropped but the cell stays, so the columns keep their
  // places.
  if (text_.size() + cell_text.size() >= kMaxText) cell_text = {};
  const auto begin = static_cast<std::uint32_t>(text_.size());
  const auto end = static_cast<std::uint32_t>(text_.size() + cell_text.size());
  // The last field marks repeats and fillers, which write_table_as_blocks leaves out.
  const Cell cell{begin, end, 0};
  const Cell empty{end, end, 1};
  text_ += cell_text;
  for (int k = 0; k < columns; ++k, ++column_) {
    cells_.push_back(k == 0 ? cell : empty);
    const bool covered = column_ < covering_.size() && covering_[column_].rows > 0;
    if (rows == 1 && !covered) continue;
    if (column_ >= kRowSpanColumns) continue;
    if (covering_.size() <= column_) covering_.resize(column_ + 1);
    // A cell of this row takes the place that one above would cover.
    covering_[column_] = {rows - 1, k == 0 ? Cell{begin, end, 1} : empty, row};
  }
}

void TableCells::end_row() {
  if (firsts_.empty()) return;
  const std::size_t row = firsts_.size();
  for (std::size_t c = column_; c < covering_.size(); ++c) {
    if (covering_[c].rows == 0 || covering_[c].row == row) continue;
    // Empty cells fill the gap: a span in column 3 of a row with one cell needs them in columns 1
    // and 2.
    for (; column_ < c; ++column_)
      cells_.push_back({0, 0, 1});
    cover(c);
    ++column_;
  }
  while (!covering_.empty() && covering_.back().rows == 0)
    covering_.pop_back();
}

void write_table(const TableCells& table, MarkdownWriter& w) {
  const std::vector<TableCells::Cell>& cells = table.cells();
  const std::vector<std::size_t>& firsts = table.row_starts();
  const std::size_t row_count = firsts.size();
  auto row_end = [&](std::size_t row) {
    return row + 1 < row_count ? firsts[row + 1] : cells.size();
  };
  std::size_t columns = 0;
  for (std::size_t r = 0; r < row_count; ++r)
    columns = std::max(columns, row_end(r) - firsts[r]);
  // This also covers a table without rows, so order[0] below exists.
  if (columns == 0) return;
  std::size_t padding = 0;
  for (std::size_t r = 0; r < row_count; ++r)
    padding += columns - (row_end(r) - firsts[r]);
  // Limits the fillers: one row of 1000 cells beside 1000 rows of one cell would need 999000 of
  // them for 2000 cells, so short rows stay short.
  const bool pad = padding <= cells.size() + 64;
  std::string line;
  // Row `r`, or the delimiter row for r == row_count.
  auto write_row = [&](std::size_t r, bool padded) {
    line.assign(1, '|');
    const std::size_t first = r < row_count ? firsts[r] : 0;
    const std::size_t count = r < row_count ? row_end(r) - first : 0;
    const std::size_t width = padded ? columns : count;
    for (std::size_t i = 0; i < width; ++i) {
      line += ' ';
      if (r == row_count) {
        line += "---";
      } else if (i < count) {
        const TableCells::Cell& cell = cells[first + i];
        for (std::size_t at = cell.begin; at < cell.end; ++at) {
          if (table.text()[at] == '|') line += '\\';
          line += table.text()[at];
        }
      }
      line += " |";
    }
    w.line(line);
  };
  const std::vector<std::size_t> order = table.row_order();
  w.block(2);
  // The header is padded in any case, since the delimiter row must have as many cells as the
  // header.
  write_row(order[0], true);
  write_row(row_count, true);
  for (std::size_t i = 1; i < row_count; ++i)
    write_row(order[i], pad);
  w.block(2);
}

void write_table_as_blocks(const TableCells& table, MarkdownWriter& w) {
  for (const TableCells::Cell& cell : table.cells()) {
    if (cell.spanned || cell.begin == cell.end) continue;
    w.block(2);
    write_markdown_words(std::string_view(table.text()).substr(cell.begin, cell.end - cell.begin),
                         w);
  }
  w.block(2);
}

}  // namespace html::internal
