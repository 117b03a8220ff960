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
  kWrap,        // emphasis markers around its inline content
  kLink,        // [its inline content](href)
  kTable,       // a pipe table of its cells
  kRow,         // a row of the innermost table
  kCell,        // a cell of the row
};

struct Frame {
  int tag = kOther;
  Kind kind = Kind::kPlain;
  int scope = -1;   // the nearest scope boundary at or below this frame, -1 for none
  long number = 0;  // kList: the next item's number; kHeading: the level
  bool ordered = false;
  std::string href;   // kLink; kPre: the code's language
  std::string title;  // kLink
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
      switch (token.kind) {
        case TokenKind::kText:
          text(token.text);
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
  // The innermost open element named `tag`, or -1.
  int nearest(int tag) const {
    return tag < static_cast<int>(open_.size()) && !open_[tag].empty() ? open_[tag].back() : -1;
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

  void text(const std::string& s) {
    if (top_tag() == kHead && s.find_first_not_of(" \t\n\f") != std::string::npos) {
      pop_to(size() - 1);
    }
    if (hidden_ > 0) return;
    if (raw_owner_ >= 0) {
      budget_.spend(s.size());
      raw_ += s;
      return;
    }
    write_text(s, w());
  }

  void start(const Token& token) {
    const int tag = tag_of(token.name, true);
    if (tag == kHtml || tag == kBody) return;
    if (top_tag() == kHead && !belongs_in_head(tag)) pop_to(size() - 1);
    if (hidden_ == 0 && raw_owner_ < 0 && closes_paragraph(tag)) end_emphasis();
    if (hidden_ == 0 && !imply_ends(tag)) return;
    if (is_void(tag) || (token.self_closing && (foreign_ > 0 || tag == kSvg || tag == kMath))) {
      if (hidden_ == 0) void_element(tag, token);
      return;
    }
    if (frames_.size() >= budget_.limits().max_depth) {
      throw ConversionError(
          fmt::format("the page nests elements more than {} deep", budget_.limits().max_depth));
    }
    push(tag, token);
  }

  // A block ends the emphasis open around it: a browser shows it inside each block instead, and
  // the emphasis of a whole page left open would otherwise be copied as one line.
  void end_emphasis() {
    while (!writer_frames_.empty() && frames_[writer_frames_.back()].kind == Kind::kWrap)
      pop_to(writer_frames_.back());
  }

  // The end tags a browser implies before an element starts. False when the element is not
  // taken at all (a table part outside any table).
  bool imply_ends(int tag) {
    if (closes_paragraph(tag)) {
      if (int p = nearest(kP); p > top_scope()) pop_to(p);
    }
    if (is_heading(tag) && is_heading(top_tag())) pop_to(size() - 1);
    if (tag == kLi) {
      const int bound = std::max({top_scope(), nearest(kUl), nearest(kOl), nearest(kMenu)});
      if (int li = nearest(kLi); li > bound) pop_to(li);
    }
    if (tag == kDd || tag == kDt) {
      const int bound = std::max(top_scope(), nearest(kDl));
      if (int item = std::max(nearest(kDd), nearest(kDt)); item > bound) pop_to(item);
    }
    if (tag == kA) {
      if (int a = nearest(kA); a > top_scope()) pop_to(a);
    }
    const int table = nearest(kTable);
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
    if ((tag == kTd || tag == kTh) && top_tag() != kTr) push(kTr, Token{});
    return true;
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
    } else if (tag == kP && hidden_ == 0 && raw_owner_ < 0) {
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
        write_image(src ? *src : "", alt ? *alt : "", w());
        break;
      }
      default:
        break;
    }
  }

  Kind kind_of(int tag, const Token& token) const {
    if (is_hidden(tag)) return Kind::kHidden;
    if (hidden_ > 0 || raw_owner_ >= 0 || frames_.size() >= kMaxDepth) return Kind::kPlain;
    const bool inline_room = inline_depth_ < kMaxInlineDepth;
    if (is_heading(tag)) return inline_room ? Kind::kHeading : Kind::kBlock;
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
      case kEm:
      case kI:
      case kDel:
      case kS:
      case kStrike:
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
        return table >= 0 && frames_[table].kind == Kind::kTable ? Kind::kRow : Kind::kPlain;
      }
      case kTd:
      case kTh:
        return !frames_.empty() && frames_.back().kind == Kind::kRow ? Kind::kCell : Kind::kPlain;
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
    open_[tag].push_back(index);
    if (tag == kSvg || tag == kMath) ++foreign_;
    open(frames_.back(), token);
  }

  void open(Frame& f, const Token& token) {
    switch (f.kind) {
      case Kind::kHidden:
        ++hidden_;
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
          char* end = nullptr;
          const long value = std::strtol(start->c_str(), &end, 10);
          if (!start->empty() && end && *end == '\0') f.number = value;
        }
        ++list_depth_;
        break;
      case Kind::kItem: {
        std::string marker = "- ";
        if (frames_.size() >= 2) {
          Frame& list = frames_[frames_.size() - 2];
          if (list.kind == Kind::kList && list.ordered) marker = fmt::format("{}. ", list.number++);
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
      case Kind::kInlineCode:
        if (const std::string* c = token.attribute("class")) f.href = code_language(*c);
        raw_owner_ = size() - 1;
        raw_.clear();
        break;
      case Kind::kWrap:
        open_writer();
        break;
      case Kind::kLink:
        if (const std::string* href = token.attribute("href")) f.href = *href;
        if (const std::string* title = token.attribute("title")) f.title = *title;
        budget_.spend(f.href.size() + f.title.size());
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
      case Kind::kCell:
        open_writer();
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
    if (f.tag == kSvg || f.tag == kMath) --foreign_;
    switch (f.kind) {
      case Kind::kPlain:
        break;
      case Kind::kHidden:
        --hidden_;
        break;
      case Kind::kBlock:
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
      case Kind::kWrap: {
        const char* marker = (f.tag == kStrong || f.tag == kB) ? "**"
                             : (f.tag == kEm || f.tag == kI)   ? "*"
                                                               : "~~";
        const Inline content = close_writer();
        write_wrapped(content, marker, marker, w());
        break;
      }
      case Kind::kLink: {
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
      case Kind::kRow:
        break;
      case Kind::kCell: {
        const Inline content = close_writer();
        TableCells& table = tables_.back();
        const std::size_t before = table.text.size();
        table.add_cell(content.text);
        budget_.spend(table.text.size() - before + sizeof(std::size_t));
        break;
      }
    }
    frames_.pop_back();
  }

  std::string_view page_;
  Budget budget_;
  TagNames names_;
  std::vector<std::vector<int>> open_ = std::vector<std::vector<int>>(kKnownTags);
  std::vector<Frame> frames_;
  std::vector<MarkdownWriter> writers_;
  std::vector<int> writer_frames_;  // the frame of each writer but the first
  std::vector<TableCells> tables_;
  std::string raw_;     // the text of the <pre> or inline code being read
  int raw_owner_ = -1;  // its frame, -1 for none
  int hidden_ = 0;
  int foreign_ = 0;
  int list_depth_ = 0;
  int inline_depth_ = 0;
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
