/*
 * Turns the tokens of a page into a stack of open elements and decides how the content of each is
 * written. A start tag other than html and body first ends the elements it implies, then is
 * dropped, written at once, flattened or pushed. open_ and writer_frames_ hold indexes into
 * frames_, so elements are closed from the top down, through pop_to. Text goes to the innermost
 * writer, or to raw_ while raw_owner_ names a frame.
 */
#include "base/html/converter.hpp"

#include <algorithm>

namespace html::internal {

std::string Converter::run() {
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
  // Closes what the page left open. This must come before take(), as an element's Markdown is
  // written when it ends.
  pop_to(0);
  return writers_.front().take();
}

int Converter::tag_of(const std::string& name, bool start) {
  bool added = false;
  const int tag = names_.of(name, start, added);
  if (added) {
    // A page can make up any number of names, and each takes a slot in three vectors indexed by
    // tag, so a new name is paid for before they grow.
    budget_.spend(name.size() + sizeof(std::vector<int>));
    open_.resize(static_cast<std::size_t>(names_.count()));
    flattened_.resize(open_.size());
    flattened_listed_.resize(open_.size());
  }
  return tag;
}

void Converter::text(std::string_view s, bool after_pre) {
  if (top_tag() == kHead && s.find_first_not_of(" \t\n\f") != std::string::npos) {
    pop_to(size() - 1);
  }
  if (hidden() || (!frames_.empty() && frames_.back().quiet)) return;
  if (raw_owner_ >= 0) {
    // A line break right after <pre> is not part of its text.
    if (after_pre && raw_.empty() && s.starts_with('\n')) s.remove_prefix(1);
    budget_.spend(s.size());
    raw_ += s;
    return;
  }
  write_text(s, text_place(), w());
}

void Converter::start(const Token& token) {
  const int tag = tag_of(token.name, true);
  if (tag == kHtml || tag == kBody) return;
  if (top_tag() == kHead && !belongs_in_head(tag)) pop_to(size() - 1);
  if (!frames_.empty() && frames_.back().foreign) break_out_of_foreign(token);
  // Comes before the cell check below: emphasis has a writer of its own, and cell_to_layout acts
  // only when the innermost writer is the cell's.
  if (!hidden() && raw_owner_ < 0 && closes_paragraph(tag)) end_emphasis();
  if (!imply_ends(tag)) return;
  if (!hidden() && raw_owner_ < 0 && holds_blocks(tag)) cell_to_layout();
  // A closing slash counts only in svg and math, so a div written with one still opens.
  if (is_void(tag) || (token.self_closing && (foreign_ > 0 || tag == kSvg || tag == kMath))) {
    if (!hidden() && token.attribute("hidden") == nullptr) void_element(tag, token);
    return;
  }
  if (!is_formatting(tag) && depth_ >= budget_.limits().max_depth) {
    // Past the nesting limit the element is flattened: its content is written into the
    // innermost element that is open, as that element's own, on lines of its own if it is a block.
    if (flattened_[tag]++ == 0 && !flattened_listed_[tag]) {
      flattened_listed_[tag] = true;
      flattened_tags_.push_back(tag);
    }
    break_around_flattened(tag);
    return;
  }
  push(tag, token);
}

void Converter::break_out_of_foreign(const Token& token) {
  static constexpr std::string_view kBreakers[] = {
      "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
      "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};
  const bool breaks =
      std::find(std::begin(kBreakers), std::end(kBreakers), token.name) != std::end(kBreakers) ||
      (token.name == "font" &&
       (token.attribute("color") || token.attribute("face") || token.attribute("size")));
  if (!breaks) return;
  // Finds the start of the unbroken run of foreign frames on top. With div, svg, g open at 0, 1,
  // 2, a p moves the index from 2 to 1, and pop_to(1) ends g and svg but keeps div.
  int at = size() - 1;
  while (at > 0 && frames_[at - 1].foreign)
    --at;
  pop_to(at);
}

void Converter::end_emphasis() {
  // Works from the innermost writer outwards and stops at the first that is not a wrap, so
  // emphasis outside an open link, cell or heading stays open.
  while (!writer_frames_.empty() && frames_[writer_frames_.back()].kind == Kind::kWrap)
    pop_to(writer_frames_.back());
}

void Converter::close_outermost(std::initializer_list<int> tags, int bound) {
  int at = -1;
  for (int tag : tags) {
    const int open = nearest(tag);
    if (open > bound && (at < 0 || open < at)) at = open;
  }
  if (at >= 0) pop_to(at);
}

bool Converter::imply_ends(int tag) {
  const int floor = std::max(top_scope(), hidden_floor());
  if (closes_paragraph(tag)) close_outermost({kP}, floor);
  if (is_heading(tag) && is_heading(top_tag())) pop_to(size() - 1);
  switch (tag) {
    case kLi:
      // Going no further than the nearest list keeps nested lists whole: with ul, li, ul at 0, 1,
      // 2, a new li has a bound of at least 2, so the li at 1 stays open.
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
  // Closes what the new part cannot stand in. With table, tbody, tr, td at 0 to 3, a td closes 3,
  // a tr closes 3 and 2, and a tbody closes all three.
  while (size() - 1 > table) {
    const int top = top_tag();
    if (in_body && (top == kTbody || top == kThead || top == kTfoot)) break;
    if ((tag == kTd || tag == kTh) && top == kTr) break;
    pop_to(size() - 1);
  }
  // The kind is checked because a table turned into a layout has given up its entry in tables_, so
  // back() would not be its own.
  if ((tag == kTbody || tag == kThead || tag == kTfoot) && frames_[table].kind == Kind::kTable) {
    tables_.back().end_row_group();
  }
  // A cell needs a row as its parent, as kind_of looks at the frame on top; the empty token gives
  // the row no attributes.
  if ((tag == kTd || tag == kTh) && top_tag() != kTr) push(kTr, Token{});
  return true;
}

bool Converter::holds_blocks(int tag) {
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

void Converter::cell_to_layout() {
  if (writer_frames_.empty() || frames_[writer_frames_.back()].kind != Kind::kCell) return;
  const int cell = writer_frames_.back();
  // Closing the cell's writer first makes w() the writer around the table, where everything below
  // goes.
  const Inline content = close_writer();
  frames_[cell].kind = Kind::kBlock;
  // The row and table change kind too, so that kind_of makes later cells and rows blocks. The walk
  // ends at the innermost table, leaving those further out alone.
  for (int i = cell - 1; i >= 0; --i) {
    Frame& f = frames_[i];
    if (f.kind == Kind::kRow) f.kind = Kind::kBlock;
    if (f.kind != Kind::kTable) continue;
    f.kind = Kind::kLayout;
    break;
  }
  budget_.spend(tables_.back().held_bytes());  // the cells are read once more
  // Earlier cells go out before the open one's content, which keeps the order of the page.
  write_table_as_blocks(tables_.back(), w());
  tables_.pop_back();
  if (tables_.empty()) budget_.set_place("");
  write_markdown_words(content.text, w());
  w().block(2);
}

void Converter::end(const Token& token) {
  const int tag = tag_of(token.name, false);
  if (tag == kHtml || tag == kBody) return;
  if (tag == kBr) {
    start(token);  // "</br>" is read as "<br>"
    return;
  }
  // Flattened elements lie inside the open ones, so their end tags are matched first. With
  // max_depth 3 and nothing open but four nested divs, the first end tag lowers the count from 1
  // to 0 and three divs stay open.
  if (flattened_[tag] > 0) {
    --flattened_[tag];  // the end of an element that was flattened
    break_around_flattened(tag);
    return;
  }
  const int table = nearest(kTable);
  if (tag == kTable) {
    if (table >= 0) pop_to(table);
    return;
  }
  const int at = nearest(tag);
  if (is_table_part(tag)) {
    // Reaches only parts of the innermost table: with table, tr, td, table at 0 to 3, a stray td
    // end tag finds 2, which is not above 3, and is ignored.
    if (at > table && table >= 0) pop_to(at);
    return;
  }
  if (at >= 0 && at >= top_scope()) {
    pop_to(at);
  } else if (tag == kP && !hidden() && raw_owner_ < 0) {
    w().block(2);  // a paragraph that was never opened
  }
}

int Converter::line_breaks_around(int tag) {
  if (tag == kLi || tag == kDt || tag == kDd || tag == kTr) return 1;
  return is_block(tag) || closes_paragraph(tag) ? 2 : 0;
}

void Converter::break_around_flattened(int tag) {
  const int breaks = line_breaks_around(tag);
  if (breaks > 0 && !hidden() && raw_owner_ < 0) w().block(breaks);
}

Kind Converter::kind_of(int tag, const Token& token) const {
  if (is_hidden(tag) || token.attribute("hidden") != nullptr) return Kind::kHidden;
  if (hidden() || raw_owner_ >= 0) return Kind::kPlain;
  // Deep down, blocks give their text on lines of their own.
  if (depth_ >= kMaxStructuredDepth) {
    return line_breaks_around(tag) > 0 ? Kind::kBlock : Kind::kPlain;
  }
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
      // Struck text inside struck text adds no markers: a run of tildes would open a code fence.
      return inline_room && struck_marks_ == 0 ? Kind::kWrap : Kind::kPlain;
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

void Converter::push(int tag, const Token& token) {
  // The stack of open elements counts the room it takes against the budget as it grows:
  // formatting elements left open are not bounded by the depth.
  if (frames_.size() == frames_.capacity()) {
    // The first growth makes room for 32 frames, and later ones double it. The charge comes before
    // reserve, so a refused growth takes no memory; the int stands for the frame's index in open_.
    const std::size_t room = std::max<std::size_t>(frames_.capacity(), 16) * 2;
    budget_.spend(room * (sizeof(Frame) + sizeof(int)));
    frames_.reserve(room);
  }
  const int index = size();
  const Kind kind = kind_of(tag, token);
  Frame& f = frames_.emplace_back();
  f.tag = tag;
  f.kind = kind;
  // A frame carries its own index or its parent's value, so top_scope() needs no search.
  f.scope = is_scope_boundary(tag) ? index : (index > 0 ? frames_[index - 1].scope : -1);
  f.formatting = is_formatting(tag);
  if (!f.formatting) ++depth_;
  // Inside svg only its text elements draw text; a foreignObject holds HTML again, and so do
  // math's text elements.
  const Frame* parent = index > 0 ? &frames_[index - 1] : nullptr;
  if (tag == kSvg || tag == kMath || (parent && (parent->foreign || parent->quiet))) {
    const std::string_view name = token.name;
    const bool html_inside = name == "foreignobject" || name == "mi" || name == "mo" ||
                             name == "mn" || name == "ms" || name == "mtext" ||
                             name == "annotation-xml";
    f.foreign = (tag == kSvg || tag == kMath || parent->foreign) && !html_inside;
    // An svg is quiet, its text child is not, and a tspan in that text follows its parent, so its
    // words are drawn; a title right under svg stays quiet.
    f.quiet = tag == kSvg || (parent && parent->quiet && name != "text" && !html_inside);
  }
  open_[tag].push_back(index);
  if (tag == kSvg || tag == kMath) ++foreign_;
  open(frames_.back(), token);
}

void Converter::forget_flattened() {
  for (int tag : flattened_tags_) {
    flattened_[tag] = 0;
    flattened_listed_[tag] = false;
  }
  flattened_tags_.clear();
}

void Converter::pop_to(int index) {
  // A negative index is read as 0 and closes everything; an index at or above the size closes
  // nothing.
  while (size() > std::max(index, 0))
    close_top();
}

}  // namespace html::internal
