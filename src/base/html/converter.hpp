// The converter behind html::to_markdown: it reads the tokens of a page once, keeps the stack
// of open elements (with the end tags a browser would imply), and writes each element's
// Markdown as it ends. converter.cpp holds the reading of the page's structure,
// converter_output.cpp what each element writes.
//
//   Converter(page, limits).run()   // the Markdown; throws ConversionError at a limit
//
// Internal to src/base/html.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/html/budget.hpp"
#include "base/html/markdown.hpp"
#include "base/html/markdown_blocks.hpp"
#include "base/html/markdown_table.hpp"
#include "base/html/markdown_text.hpp"
#include "base/html/markdown_writer.hpp"
#include "base/html/tags.hpp"
#include "base/html/tokenizer.hpp"

namespace html::internal {

// Elements nested deeper than this give their text only (deeper than Limits::max_depth, they
// are not even kept open).
inline constexpr std::size_t kMaxStructuredDepth = 200;
// Inline content (emphasis, links, headings) nested deeper than this gives its text only.
inline constexpr int kMaxInlineDepth = 16;
// The numbers of ordered lists stay within what Markdown takes as a list marker.
inline constexpr long kMaxItemNumber = 999'999'999;

// What an open element does with its content and at its end.
enum class Kind : std::uint8_t {
  kPlain,       // its content as it comes
  kHidden,      // nothing of its content
  kBlock,       // paragraph breaks around its content
  kHeading,     // "# " and its inline content
  kList,        // ul, ol, menu: items numbered or marked
  kItem,        // a list item: its marker, then its content indented
  kQuote,       // "> " before every line
  kPre,         // a fenced code block of its text
  kInlineCode,  // `its text`
  kWrap,        // emphasis markers around its inline content (sup and sub: "^", "<sub>")
  kLink,        // [its inline content](href)
  kTable,       // a pipe table of its cells
  kRow,         // a row of the innermost table
  kCell,        // a cell of the row
  kLayout,      // a table whose cells hold blocks: its content written as blocks
};

struct Frame {
  int tag = kOther;
  int scope = -1;  // the nearest scope boundary at or below this frame, -1 for none
  Kind kind = Kind::kPlain;
  bool ordered = false;
  bool reversed = false;    // kList: numbered downwards
  bool formatting = false;  // a formatting element: not counted in the depth
  bool foreign = false;     // an element of svg or math content, not a place for HTML in it
  bool quiet = false;       // its own text is not drawn (svg but its text elements)
  int rows = 1;             // kCell: the rows it spans
  long number = 0;          // kList: the next item's number; kHeading: the level; kCell: columns
  std::string href;         // kLink; kPre: the code's language
  std::string title;        // kLink
};

class Converter {
 public:
  Converter(std::string_view page, const Limits& limits) : page_(page), budget_(limits) {
    // Address space only: pages are touched as the Markdown is written, and it is never copied
    // to grow.
    writers_.emplace_back(budget_);
    writers_.back().reserve(std::min(limits.max_work_bytes, 4 * page.size() + 65536));
  }

  std::string run();

 private:
  MarkdownWriter& w() { return writers_.back(); }
  int top_scope() const { return frames_.empty() ? -1 : frames_.back().scope; }
  int top_tag() const { return frames_.empty() ? kOther : frames_.back().tag; }
  int size() const { return static_cast<int>(frames_.size()); }
  bool hidden() const { return !hidden_frames_.empty(); }
  // The innermost element that is never shown by its kind (not by a hidden attribute): what is
  // implied inside it does not end it.
  int hidden_floor() const { return floor_frames_.empty() ? -1 : floor_frames_.back(); }
  // The innermost open element named `tag`, or -1.
  int nearest(int tag) const {
    return tag < static_cast<int>(open_.size()) && !open_[tag].empty() ? open_[tag].back() : -1;
  }
  // Whether text is written where lines of the document start (not into a part built apart).
  TextPlace text_place() const {
    return {.line_starts = writers_.size() == 1, .link_text = links_ > 0};
  }

  // Reading the page's structure (converter.cpp).

  // The number of a tag's name; an end tag does not number a name no element has had.
  int tag_of(const std::string& name, bool start);
  void text(std::string_view s, bool after_pre);
  void start(const Token& token);
  void end(const Token& token);
  // A block ends the emphasis open around it: a browser shows it inside each block instead, and
  // the emphasis of a whole page left open would otherwise be copied as one line.
  void end_emphasis();
  // An HTML element that starts inside svg or math content ends it, as in a browser.
  void break_out_of_foreign(const Token& token);
  // Closes the outermost open element of `tags` above `bound`, and all inside it.
  void close_outermost(std::initializer_list<int> tags, int bound);
  // The end tags a browser implies before an element starts, also inside content that is not
  // shown. False when the element is not taken at all (a table part outside any table).
  bool imply_ends(int tag);
  // Block content that a table cell cannot show as a cell: a second paragraph, a heading, a
  // list, a quote, a code block, a rule or a table.
  bool holds_blocks(int tag);
  // When the content being written is a cell's, its table is the layout of the page: the cells
  // read so far and the cell's content are written as blocks, and so is the rest of the table.
  void cell_to_layout();
  // The line breaks a block element's text stands between (2: an empty line), 0 for others.
  static int line_breaks_around(int tag);
  // A block flattened past the nesting limit still starts and ends its lines.
  void break_around_flattened(int tag);
  // What the element does with its content, from where it opens.
  Kind kind_of(int tag, const Token& token) const;
  void push(int tag, const Token& token);
  // Closes the open elements from the innermost down to the one at `index`, that one included.
  void pop_to(int index);
  // Once the elements around them have ended, no end tag belongs to a flattened element.
  void forget_flattened();

  // Writing (converter_output.cpp).

  void void_element(int tag, const Token& token);
  // What an element writes as it opens and as it closes.
  void open(Frame& f, const Token& token);
  void close_top();
  // A writer of its own for the inline content of the innermost element.
  void open_writer();
  // `keep_breaks`: each line break of the content stays, as one "\n".
  Inline close_writer(bool keep_breaks = false);
  // The items of the list that starts with `token`, as far as the page shows them.
  long count_items(const Token& token);
  // The count of open marked elements that `tag` belongs with.
  int& marks(int tag);
  // Emphasis markers around the content; a superscript as "^" and its word (or its words in
  // parentheses), a subscript in <sub> tags.
  void close_wrap(int tag);

  std::string_view page_;
  Budget budget_;
  TagNames names_;
  std::vector<std::vector<int>> open_ = std::vector<std::vector<int>>(kKnownTags);
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;  // the open elements that are not formatting elements
  // Per tag, the elements started past the nesting limit and not ended yet, and the tags that
  // have some.
  std::vector<int> flattened_ = std::vector<int>(kKnownTags);
  std::vector<int> flattened_tags_;
  std::vector<bool> flattened_listed_ = std::vector<bool>(kKnownTags);
  std::vector<MarkdownWriter> writers_;
  std::vector<int> writer_frames_;  // the frame of each writer but the first
  std::vector<TableCells> tables_;
  std::vector<int> hidden_frames_;  // the open elements whose content is not shown
  std::vector<int> floor_frames_;   // those of them that are hidden by their kind
  std::string raw_;                 // the text of the <pre> or inline code being read
  int raw_owner_ = -1;              // its frame, -1 for none
  bool after_pre_ = false;          // the token before was a <pre> start tag
  int foreign_ = 0;
  int list_depth_ = 0;
  int inline_depth_ = 0;
  int links_ = 0;  // open links
  // Open elements marked as strong emphasis, emphasis, struck text and other wrapped content.
  int strong_marks_ = 0;
  int emphasis_marks_ = 0;
  int struck_marks_ = 0;
  int other_marks_ = 0;
};

}  // namespace html::internal
