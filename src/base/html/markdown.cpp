#include "base/html/markdown.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/html/budget.hpp"
#include "base/html/entities.hpp"
#include "base/html/markdown_blocks.hpp"
#include "base/html/markdown_table.hpp"
#include "base/html/markdown_text.hpp"
#include "base/html/markdown_writer.hpp"
#include "base/html/tags.hpp"
#include "base/html/tokenizer.hpp"
#include "base/text/utf8.hpp"

namespace html {

namespace {

using namespace internal;

// Elements nested deeper than this give their text only.
constexpr std::size_t kMaxDepth = 200;
// Inline content (emphasis, links, headings) nested deeper than this gives its text only.
constexpr int kMaxInlineDepth = 16;
// Formatting elements left open beyond this many count their frames against the work budget:
// they do not nest the page, but each is held until it ends.
constexpr std::size_t kFreeFormatting = 256;
// The numbers of ordered lists stay within what Markdown takes as a list marker.
constexpr long kMaxItemNumber = 999'999'999;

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
  bool formatting = false;  // a formatting element: not counted in the depth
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

  std::string run() {
    Tokenizer tokens(page_);
    Token token;
    while (tokens.next(token)) {
      budget_.visit(token.offset);
      const bool after_pre = after_pre_;
      after_pre_ = false;
      switch (token.kind) {
        case TokenKind::kText:
          text(token.text, after_pre);
          break;
        case TokenKind::kStartTag:
          start(token);
          break;
        case TokenKind::kEndTag:
          end(token);
          break;
      }
    }
    pop_to(0);
    return writers_.front().take();
  }

 private:
  MarkdownWriter& w() { return writers_.back(); }
  int top_scope() const { return frames_.empty() ? -1 : frames_.back().scope; }
  int top_tag() const { return frames_.empty() ? kOther : frames_.back().tag; }
  int size() const { return static_cast<int>(frames_.size()); }
  bool hidden() const { return !hidden_frames_.empty(); }
  // The innermost hidden element: what is implied inside it does not end it.
  int hidden_floor() const { return hidden() ? hidden_frames_.back() : -1; }
  // The innermost open element named `tag`, or -1.
  int nearest(int tag) const {
    return tag < static_cast<int>(open_.size()) && !open_[tag].empty() ? open_[tag].back() : -1;
  }
  // Whether text is written where lines of the document start (not into a part built apart).
  TextPlace text_place() const {
    return {.line_starts = writers_.size() == 1, .link_text = links_ > 0};
  }

  // The number of a tag's name; an end tag does not number a name no element has had.
  int tag_of(const std::string& name, bool start) {
    bool added = false;
    const int tag = names_.of(name, start, added);
    if (added) {
      budget_.spend(name.size() + sizeof(std::vector<int>));
      open_.resize(static_cast<std::size_t>(names_.count()));
    }
    return tag;
  }

  void text(std::string_view s, bool after_pre) {
    if (top_tag() == kHead && s.find_first_not_of(" \t\n\f") != std::string::npos) {
      pop_to(size() - 1);
    }
    if (hidden()) return;
    if (raw_owner_ >= 0) {
      // A line break right after <pre> is not part of its text.
      if (after_pre && raw_.empty() && s.starts_with('\n')) s.remove_prefix(1);
      budget_.spend(s.size());
      raw_ += s;
      return;
    }
    write_text(s, text_place(), w());
  }

  void start(const Token& token) {
    const int tag = tag_of(token.name, true);
    if (tag == kHtml || tag == kBody) return;
    if (top_tag() == kHead && !belongs_in_head(tag)) pop_to(size() - 1);
    if (!hidden() && raw_owner_ < 0 && closes_paragraph(tag)) end_emphasis();
    if (!imply_ends(tag)) return;
    if (!hidden() && raw_owner_ < 0 && holds_blocks(tag)) cell_to_layout();
    if (is_void(tag) || (token.self_closing && (foreign_ > 0 || tag == kSvg || tag == kMath))) {
      if (!hidden()) void_element(tag, token);
      return;
    }
    const bool formatting = is_formatting(tag);
    if (!formatting && depth_ >= budget_.limits().max_depth) {
      throw ConversionError(
          fmt::format("the page nests elements more than {} deep", budget_.limits().max_depth));
    }
    if (formatting && frames_.size() - depth_ >= kFreeFormatting) budget_.spend(sizeof(Frame));
    push(tag, token);
  }

  // A block ends the emphasis open around it: a browser shows it inside each block instead, and
  // the emphasis of a whole page left open would otherwise be copied as one line.
  void end_emphasis() {
    while (!writer_frames_.empty() && frames_[writer_frames_.back()].kind == Kind::kWrap)
      pop_to(writer_frames_.back());
  }

  // Closes the outermost open element of `tags` above `bound`, and all inside it.
  void close_outermost(std::initializer_list<int> tags, int bound) {
    int at = -1;
    for (int tag : tags) {
      const int open = nearest(tag);
      if (open > bound && (at < 0 || open < at)) at = open;
    }
    if (at >= 0) pop_to(at);
  }

  // The end tags a browser implies before an element starts, also inside content that is not
  // shown. False when the element is not taken at all (a table part outside any table).
  bool imply_ends(int tag) {
    const int floor = std::max(top_scope(), hidden_floor());
    if (closes_paragraph(tag)) close_outermost({kP}, floor);
    if (is_heading(tag) && is_heading(top_tag())) pop_to(size() - 1);
    switch (tag) {
      case kLi:
        close_outermost({kLi}, std::max({floor, nearest(kUl), nearest(kOl), nearest(kMenu)}));
        break;
      case kDd:
      case kDt:
        close_outermost({kDd, kDt}, std::max(floor, nearest(kDl)));
        break;
      case kOption:
        close_outermost({kOption}, std::max({floor, nearest(kOptgroup)}));
        break;
      case kOptgroup:
        close_outermost({kOption, kOptgroup},
                        std::max({floor, nearest(kSelect), nearest(kDatalist)}));
        break;
      case kRb:
      case kRtc:
        if (nearest(kRuby) > floor) close_outermost({kRb, kRt, kRtc, kRp}, nearest(kRuby));
        break;
      case kRt:
      case kRp:
        if (nearest(kRuby) > floor) {
          close_outermost({kRb, kRt, kRp}, std::max(nearest(kRuby), nearest(kRtc)));
        }
        break;
      case kA:
        close_outermost({kA}, floor);
        break;
      default:
        break;
    }
    const int table = nearest(kTable);
    if (table < hidden_floor()) {
      return !is_table_part(tag);  // a table outside the content that is not shown
    }
    if (tag == kTable && table >= 0 &&
        std::max({nearest(kTd), nearest(kTh), nearest(kCaption)}) < table) {
      pop_to(table);  // a table directly in a table ends it
    }
    if (!is_table_part(tag)) return true;
    if (table < 0) return false;
    const bool in_body = tag == kTr || tag == kTd || tag == kTh;
    while (size() - 1 > table) {
      const int top = top_tag();
      if (in_body && (top == kTbody || top == kThead || top == kTfoot)) break;
      if ((tag == kTd || tag == kTh) && top == kTr) break;
      pop_to(size() - 1);
    }
    if ((tag == kTbody || tag == kThead || tag == kTfoot) && frames_[table].kind == Kind::kTable) {
      tables_.back().end_row_group();
    }
    if ((tag == kTd || tag == kTh) && top_tag() != kTr) push(kTr, Token{});
    return true;
  }

  // Block content that a table cell cannot show as a cell: a second paragraph, a heading, a
  // list, a quote, a code block, a rule or a table.
  bool holds_blocks(int tag) {
    switch (tag) {
      case kP:
        return !w().empty();
      case kUl:
      case kOl:
      case kMenu:
      case kDl:
      case kBlockquote:
      case kPre:
      case kListing:
      case kTable:
      case kHr:
        return true;
      default:
        return is_heading(tag);
    }
  }

  // When the content being written is a cell's, its table is the layout of the page: the cells
  // read so far and the cell's content are written as blocks, and so is the rest of the table.
  void cell_to_layout() {
    if (writer_frames_.empty() || frames_[writer_frames_.back()].kind != Kind::kCell) return;
    const int cell = writer_frames_.back();
    const Inline content = close_writer();
    frames_[cell].kind = Kind::kBlock;
    for (int i = cell - 1; i >= 0; --i) {
      Frame& f = frames_[i];
      if (f.kind == Kind::kRow) f.kind = Kind::kBlock;
      if (f.kind != Kind::kTable) continue;
      f.kind = Kind::kLayout;
      break;
    }
    budget_.spend(tables_.back().held_bytes());  // the cells are read once more
    write_table_as_blocks(tables_.back(), w());
    tables_.pop_back();
    if (tables_.empty()) budget_.set_place("");
    write_markdown_words(content.text, w());
    w().block(2);
  }

  void end(const Token& token) {
    const int tag = tag_of(token.name, false);
    if (tag == kHtml || tag == kBody) return;
    const int table = nearest(kTable);
    if (tag == kTable) {
      if (table >= 0) pop_to(table);
      return;
    }
    const int at = nearest(tag);
    if (is_table_part(tag)) {
      if (at > table && table >= 0) pop_to(at);
      return;
    }
    if (at >= 0 && at >= top_scope()) {
      pop_to(at);
    } else if (tag == kP && !hidden() && raw_owner_ < 0) {
      w().block(2);  // a paragraph that was never opened
    }
  }

  void void_element(int tag, const Token& token) {
    if (raw_owner_ >= 0) {
      if (tag == kBr) {
        budget_.spend(1);
        raw_ += '\n';
      }
      return;
    }
    switch (tag) {
      case kBr:
        w().hard_break();
        break;
      case kHr:
        w().block(2);
        w().line("---");
        w().block(2);
        break;
      case kImg: {
        const std::string* src = token.attribute("src");
        const std::string* alt = token.attribute("alt");
        write_image(src ? *src : "", alt ? *alt : "", text_place(), w());
        break;
      }
      default:
        break;
    }
  }

  Kind kind_of(int tag, const Token& token) const {
    if (is_hidden(tag)) return Kind::kHidden;
    if (hidden() || raw_owner_ >= 0 || depth_ >= kMaxDepth) return Kind::kPlain;
    const bool inline_room = inline_depth_ < kMaxInlineDepth;
    if (is_heading(tag)) {
      // A heading inside a link or a cell is text of its own there.
      return inline_room && writers_.size() == 1 ? Kind::kHeading : Kind::kBlock;
    }
    switch (tag) {
      case kUl:
      case kOl:
      case kMenu:
        return Kind::kList;
      case kLi:
        return Kind::kItem;
      case kBlockquote:
        return Kind::kQuote;
      case kPre:
        return Kind::kPre;
      case kCode:
      case kKbd:
      case kSamp:
      case kTt:
        return Kind::kInlineCode;
      case kStrong:
      case kB:
        // Inside strong emphasis, more of it adds no markers.
        return inline_room && strong_marks_ == 0 ? Kind::kWrap : Kind::kPlain;
      case kEm:
      case kI:
        return inline_room && emphasis_marks_ == 0 ? Kind::kWrap : Kind::kPlain;
      case kDel:
      case kS:
      case kStrike:
      case kSup:
      case kSub:
        return inline_room ? Kind::kWrap : Kind::kPlain;
      case kA: {
        // An anchor without an address (a target, or one left open on purpose) is no link.
        const std::string* href = token.attribute("href");
        return inline_room && href != nullptr && !href->empty() ? Kind::kLink : Kind::kPlain;
      }
      case kTable:
        return Kind::kTable;
      case kTr: {
        const int table = nearest(kTable);
        if (table < 0) return Kind::kPlain;
        const Kind kind = frames_[table].kind;
        return kind == Kind::kTable    ? Kind::kRow
               : kind == Kind::kLayout ? Kind::kBlock
                                       : Kind::kPlain;
      }
      case kTd:
      case kTh: {
        const Frame* row = frames_.empty() ? nullptr : &frames_.back();
        if (row && row->kind == Kind::kRow) return Kind::kCell;
        return row && row->tag == kTr && row->kind == Kind::kBlock ? Kind::kBlock : Kind::kPlain;
      }
      default:
        return is_block(tag) ? Kind::kBlock : Kind::kPlain;
    }
  }

  void push(int tag, const Token& token) {
    const int index = size();
    const Kind kind = kind_of(tag, token);
    Frame& f = frames_.emplace_back();
    f.tag = tag;
    f.kind = kind;
    f.scope = is_scope_boundary(tag) ? index : (index > 0 ? frames_[index - 1].scope : -1);
    f.formatting = is_formatting(tag);
    if (!f.formatting) ++depth_;
    open_[tag].push_back(index);
    if (tag == kSvg || tag == kMath) ++foreign_;
    open(frames_.back(), token);
  }

  void open(Frame& f, const Token& token) {
    switch (f.kind) {
      case Kind::kHidden:
        hidden_frames_.push_back(size() - 1);
        break;
      case Kind::kBlock:
        w().block(2);
        break;
      case Kind::kHeading:
        f.number = f.tag - kH1 + 1;
        open_writer();
        break;
      case Kind::kList:
        w().block(list_depth_ > 0 ? 1 : 2);
        f.ordered = f.tag == kOl;
        f.number = 1;
        if (const std::string* start = token.attribute("start"); start && f.ordered) {
          f.number = parse_integer(*start, 0, kMaxItemNumber, 1);
        }
        ++list_depth_;
        break;
      case Kind::kItem: {
        std::string marker = "- ";
        if (frames_.size() >= 2) {
          Frame& list = frames_[frames_.size() - 2];
          if (list.kind == Kind::kList && list.ordered) {
            marker = fmt::format("{}. ", list.number);
            if (list.number < kMaxItemNumber) ++list.number;
          }
        }
        w().block(1);
        std::string indent(marker.size(), ' ');
        w().push_prefix(std::move(indent), std::move(marker));
        break;
      }
      case Kind::kQuote:
        w().block(2);
        w().push_prefix("> ");
        break;
      case Kind::kPre:
        after_pre_ = true;
        [[fallthrough]];
      case Kind::kInlineCode:
        if (const std::string* c = token.attribute("class")) f.href = code_language(*c);
        raw_owner_ = size() - 1;
        raw_.clear();
        break;
      case Kind::kWrap:
        marks(f.tag) += 1;
        open_writer();
        break;
      case Kind::kLink:
        if (const std::string* href = token.attribute("href")) f.href = *href;
        if (const std::string* title = token.attribute("title")) f.title = *title;
        budget_.spend(f.href.size() + f.title.size());
        ++links_;
        open_writer();
        break;
      case Kind::kTable:
        budget_.spend(sizeof(TableCells));
        tables_.emplace_back();
        budget_.set_place("in a table ");
        break;
      case Kind::kRow:
        budget_.spend(sizeof(std::size_t));
        tables_.back().start_row();
        break;
      case Kind::kCell: {
        const auto span = [&](const char* name) {
          const std::string* value = token.attribute(name);
          return value ? static_cast<int>(parse_integer(*value, 0, 65534, 1)) : 1;
        };
        f.number = span("colspan");
        f.rows = span("rowspan");
        open_writer();
        break;
      }
      case Kind::kLayout:
        break;
      case Kind::kPlain:
        // A <code> directly in a <pre> may name the language.
        if (f.tag == kCode && raw_owner_ == size() - 2 && frames_[raw_owner_].kind == Kind::kPre &&
            frames_[raw_owner_].href.empty()) {
          if (const std::string* c = token.attribute("class")) {
            frames_[raw_owner_].href = code_language(*c);
          }
        }
        break;
    }
  }

  void open_writer() {
    writers_.emplace_back(budget_);
    writer_frames_.push_back(size() - 1);
    ++inline_depth_;
  }

  Inline close_writer() {
    MarkdownWriter sub = std::move(writers_.back());
    writers_.pop_back();
    writer_frames_.pop_back();
    --inline_depth_;
    Inline result;
    result.leading_space = sub.began_with_space();
    result.trailing_space = sub.ends_with_space();
    result.text = sub.take();
    // Collapsing the blanks is a pass over the text, besides the copy its parent counts.
    budget_.spend(result.text.size());
    collapse_blanks_in_place(result.text);
    return result;
  }

  // Closes the open elements from the innermost down to the one at `index`, that one included.
  void pop_to(int index) {
    while (size() > std::max(index, 0))
      close_top();
  }

  void close_top() {
    Frame f = std::move(frames_.back());
    open_[f.tag].pop_back();
    if (!f.formatting) --depth_;
    if (f.tag == kSvg || f.tag == kMath) --foreign_;
    switch (f.kind) {
      case Kind::kPlain:
        break;
      case Kind::kHidden:
        hidden_frames_.pop_back();
        break;
      case Kind::kBlock:
      case Kind::kLayout:
        w().block(2);
        break;
      case Kind::kHeading: {
        const Inline content = close_writer();
        w().block(2);
        if (!content.text.empty()) {
          w().line(std::string(static_cast<std::size_t>(f.number), '#') + " " + content.text);
        }
        w().block(2);
        break;
      }
      case Kind::kList:
        --list_depth_;
        w().block(list_depth_ > 0 ? 1 : 2);
        break;
      case Kind::kItem:
        w().pop_prefix();
        w().block(1);
        break;
      case Kind::kQuote:
        w().pop_prefix();
        w().block(2);
        break;
      case Kind::kPre:
        raw_owner_ = -1;
        write_code_block(std::move(raw_), f.href, w());
        raw_.clear();
        break;
      case Kind::kInlineCode:
        raw_owner_ = -1;
        write_inline_code(std::move(raw_), w());
        raw_.clear();
        break;
      case Kind::kWrap:
        marks(f.tag) -= 1;
        close_wrap(f.tag);
        break;
      case Kind::kLink: {
        --links_;
        const Inline content = close_writer();
        write_link(content, f.href, f.title, w());
        break;
      }
      case Kind::kTable: {
        TableCells table = std::move(tables_.back());
        tables_.pop_back();
        if (tables_.empty()) budget_.set_place("");
        write_table(table, w());
        break;
      }
      case Kind::kRow: {
        TableCells& table = tables_.back();
        const std::size_t before = table.held_bytes();
        table.end_row();
        budget_.spend(table.held_bytes() - before);
        break;
      }
      case Kind::kCell: {
        const Inline content = close_writer();
        TableCells& table = tables_.back();
        const std::size_t before = table.held_bytes();
        table.add_cell(content.text, static_cast<int>(f.number), f.rows);
        budget_.spend(table.held_bytes() - before);
        break;
      }
    }
    frames_.pop_back();
  }

  // The count of open marked elements that `tag` belongs with.
  int& marks(int tag) {
    if (tag == kStrong || tag == kB) return strong_marks_;
    if (tag == kEm || tag == kI) return emphasis_marks_;
    return other_marks_;
  }

  // Emphasis markers around the content; a superscript as "^" and its word (or its words in
  // parentheses), a subscript in <sub> tags.
  void close_wrap(int tag) {
    const Inline content = close_writer();
    switch (tag) {
      case kStrong:
      case kB:
        write_wrapped(content, "**", "**", w());
        break;
      case kEm:
      case kI:
        write_wrapped(content, "*", "*", w());
        break;
      case kSup:
        if (content.text.find(' ') == std::string::npos) {
          write_wrapped(content, "^", "", w());
        } else {
          write_wrapped(content, "^(", ")", w());
        }
        break;
      case kSub:
        write_wrapped(content, "<sub>", "</sub>", w());
        break;
      default:
        write_wrapped(content, "~~", "~~", w());
        break;
    }
  }

  std::string_view page_;
  Budget budget_;
  TagNames names_;
  std::vector<std::vector<int>> open_ = std::vector<std::vector<int>>(kKnownTags);
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;  // the open elements that are not formatting elements
  std::vector<MarkdownWriter> writers_;
  std::vector<int> writer_frames_;  // the frame of each writer but the first
  std::vector<TableCells> tables_;
  std::vector<int> hidden_frames_;  // the open elements whose content is not shown
  std::string raw_;                 // the text of the <pre> or inline code being read
  int raw_owner_ = -1;              // its frame, -1 for none
  bool after_pre_ = false;          // the token before was a <pre> start tag
  int foreign_ = 0;
  int list_depth_ = 0;
  int inline_depth_ = 0;
  int links_ = 0;  // open links
  // Open elements marked as strong emphasis, emphasis and other wrapped content.
  int strong_marks_ = 0;
  int emphasis_marks_ = 0;
  int other_marks_ = 0;
};

}  // namespace

std::string to_markdown(std::string_view document, const Limits& limits) {
  if (!text::is_valid_utf8(document)) {
    const std::string valid = text::to_valid_utf8(document);
    return Converter(valid, limits).run();
  }
  return Converter(document, limits).run();
}

std::string unescape(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  append_decoded(out, valid, Context::kText);
  return out;
}

}  // namespace html
