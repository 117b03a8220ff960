// The pieces of Markdown that html::to_markdown writes whole once their element has ended:
// code blocks, inline code, links, images and tables, and the text of a run of words.
//
//   write_code_block("int x;\n", "cpp", w);   // ```cpp / int x; / ```
//
// Internal to src/base/html.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/html/markdown_writer.hpp"

namespace html::internal {

// The inline Markdown of an element's content on one line, and whether blanks surrounded it.
struct Inline {
  std::string text;
  bool leading_space = false;
  bool trailing_space = false;
};

// The rows of a table as they are read, each cell in its Markdown form ("|" escaped).
struct TableCells {
  std::string text;                 // the cells one after another
  std::vector<std::size_t> ends;    // where each cell ends in `text`
  std::vector<std::size_t> firsts;  // the index of each row's first cell

  void start_row() { firsts.push_back(ends.size()); }
  // Adds a cell to the last row.
  void add_cell(std::string_view cell_text);
};

bool is_blank(char c);
// Runs of blanks become one blank; none is left at either end.
void collapse_blanks_in_place(std::string& s);

// Words of `s` with blanks collapsed and Markdown emphasis characters escaped.
void write_text(std::string_view s, MarkdownWriter& w);
// The language of a "language-..." or "lang-..." class, or "".
std::string code_language(std::string_view classes);
void write_code_block(std::string code, std::string_view language, MarkdownWriter& w);
void write_inline_code(std::string code, MarkdownWriter& w);
void write_wrapped(const Inline& content, std::string_view open, std::string_view close,
                   MarkdownWriter& w);
void write_link(const Inline& content, std::string_view href, std::string_view title,
                MarkdownWriter& w);
void write_image(std::string_view src, std::string_view alt, MarkdownWriter& w);
// The rows padded to the widest one when the padding is no larger than the cells themselves;
// otherwise (a ragged table) each row keeps its own cells, which Markdown readers fill up, so
// the table stays as large as its page.
void write_table(const TableCells& table, MarkdownWriter& w);

}  // namespace html::internal
