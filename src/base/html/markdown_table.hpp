// The cells of a table as html::to_markdown reads them, and the pipe table written from them.
// A cell that spans columns is followed by empty cells, one per column it covers; a cell that
// spans rows is repeated in the rows below it, so that each value stays under its header.
// Spanned cells refer to the text of their cell and copy none of it until the table is written.
//
//   TableCells t;
//   t.start_row(); t.add_cell("a", 1, 2); t.add_cell("b", 2, 1); t.end_row();
//   t.start_row(); t.add_cell("c", 1, 1); t.end_row();
//   write_table(t, w);   // | a | b |  | / | --- | --- | --- | / | a | c |  |
//
// Internal to src/base/html.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/html/markdown_writer.hpp"

namespace html::internal {

class TableCells {
 public:
  // The widest span taken from a cell; a larger one counts as this.
  static constexpr int kMaxColumnSpan = 256;
  static constexpr int kMaxRowSpan = 4096;

  // Tables of more text than this keep the cells that fit.
  static constexpr std::size_t kMaxText = std::size_t{1} << 31;

  struct Cell {
    std::uint32_t begin = 0;  // the cell's text in `text()`
    std::uint32_t end : 31 = 0;
    std::uint32_t spanned : 1 = 0;  // a place covered by another cell's span
  };

  // `footer`: a row of the table's foot, written after all the others.
  void start_row(bool footer = false);
  // Adds a cell to the last row, after the places that cells of rows above still cover.
  // `rows` 0 reaches to the end of the row group.
  void add_cell(std::string_view cell_text, int columns, int rows);
  // Fills the places of the row that cells of rows above still cover.
  void end_row();
  // A new group of rows: spans of the rows above end.
  void end_row_group() { covering_.clear(); }

  const std::string& text() const { return text_; }
  const std::vector<Cell>& cells() const { return cells_; }
  const std::vector<std::size_t>& row_starts() const { return firsts_; }
  // The rows in the order they are shown: the foot's last.
  std::vector<std::size_t> row_order() const;
  // What the table holds, in bytes, to count its growth against the work budget.
  std::size_t held_bytes() const {
    return text_.size() + cells_.size() * sizeof(Cell) + firsts_.size() * sizeof(std::size_t) +
           footers_.size() * sizeof(std::size_t) + covering_.size() * sizeof(Covering);
  }

 private:
  // A cell of a row above that still covers a column.
  struct Covering {
    int rows = 0;  // the rows below still covered
    Cell cell;
    std::size_t row = 0;  // the last row that has its place
  };

  void cover(std::size_t column);

  std::string text_;
  std::vector<Cell> cells_;
  std::vector<std::size_t> firsts_;   // the index of each row's first cell
  std::vector<std::size_t> footers_;  // the rows of the foot
  std::vector<Covering> covering_;    // by column
  std::size_t column_ = 0;            // the next cell's column in the last row
};

// The rows padded to the widest one when the padding is no larger than the cells themselves;
// otherwise (a ragged table) each row keeps its own cells, which Markdown readers fill up, so
// the table stays as large as its page.
void write_table(const TableCells& table, MarkdownWriter& w);

// Each cell of the table that holds text of its own, as a paragraph (a table that turned out to
// be the layout of a page).
void write_table_as_blocks(const TableCells& table, MarkdownWriter& w);

}  // namespace html::internal
