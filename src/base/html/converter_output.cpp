/*
 * Turns elements into Markdown as their tags are met. The open function prepares an element whose
 * frame is already on top of the stack, and close_top finishes it. Headings, links, cells and
 * emphasis gather their content in a writer of their own, which close_writer takes off and returns
 * as text for the enclosing writer; code gathers in raw_ instead. Counters raised when an element
 * opens are lowered again when it closes.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/html/converter.hpp"

namespace html::internal {

void Converter::void_element(int tag, const Token& token) {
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

void Converter::open(Frame& f, const Token& token) {
  switch (f.kind) {
    case Kind::kHidden:
      hidden_frames_.push_back(size() - 1);
      if (is_hidden(f.tag)) floor_frames_.push_back(size() - 1);
      break;
    case Kind::kBlock:
      w().block(2);
      break;
    case Kind::kHeading:
      f.number = f.tag - kH1 + 1;
      open_writer();
      break;
    case Kind::kList:
      // The depth is read before it is raised here and after it is lowered in close_top, so both
      // ends of a list see the same value.
      w().block(list_depth_ > 0 ? 1 : 2);
      f.ordered = f.tag == kOl;
      f.reversed = f.ordered && token.attribute("reversed") != nullptr;
      f.number = 1;
      if (const std::string* start = token.attribute("start"); start && f.ordered) {
        f.number = parse_integer(*start, 0, kMaxItemNumber, 1);
      } else if (f.reversed) {
        f.number = count_items(token);
      }
      ++list_depth_;
      break;
    case Kind::kItem: {
      std::string marker = "- ";
      if (frames_.size() >= 2) {
        Frame& list = frames_[frames_.size() - 2];
        if (list.kind == Kind::kList && list.ordered) {
          if (const std::string* value = token.attribute("value")) {
            list.number = parse_integer(*value, 0, kMaxItemNumber, list.number);
          }
          marker = fmt::format("{}. ", list.number);
          // The list's frame holds the number of its next item: a reversed list of three gives 3,
          // 2, 1, and the clamp stops the count at 0.
          list.number = std::clamp(list.number + (list.reversed ? -1 : 1), 0L, kMaxItemNumber);
        }
      }
      w().block(1);
      // Later lines of an item are indented by the width of its marker, 3 blanks for "9. " and 4
      // for "10. ", measured before the marker is moved away.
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
      // raw_owner_ is the index of the frame whose text goes to raw_, or -1 when there is none.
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
      // A foot counts only when it lies deeper than the nearest table; that of an outer table must
      // not move the rows of an inner one.
      tables_.back().start_row(nearest(kTfoot) > nearest(kTable));
      break;
    case Kind::kCell: {
      const auto span = [&](const char* name) {
        const std::string* value = token.attribute(name);
        // A rowspan of 0 is let through, since add_cell gives it a meaning of its own; a missing
        // or unreadable span is 1.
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

// Here and in close_writer, writers_, writer_frames_ and inline_depth_ must change together. The
// new writer spends from the shared budget.
void Converter::open_writer() {
  writers_.emplace_back(budget_);
  writer_frames_.push_back(size() - 1);
  ++inline_depth_;
}

// Ends the innermost writer and returns its text, with the outer blanks turned into flags. The
// flags are read before the text is taken and stripped, so that callers can put the blanks outside
// the markers: " x " in bold becomes a blank, **x** and a blank.
Inline Converter::close_writer(bool keep_breaks) {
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
  if (keep_breaks) {
    collapse_blanks_keeping_breaks(result.text);
  } else {
    collapse_blanks_in_place(result.text);
  }
  return result;
}

// Ends the element on top of the stack. Its frame is moved into f but keeps its place in frames_
// until the last line, so stack positions still fit while the output is written; read f here, not
// the moved-out frame.
void Converter::close_top() {
  Frame f = std::move(frames_.back());
  open_[f.tag].pop_back();
  if (!f.formatting) --depth_;
  // The elements flattened past the limit were inside this one, and end with it.
  if (!flattened_tags_.empty() && depth_ < budget_.limits().max_depth) forget_flattened();
  if (f.tag == kSvg || f.tag == kMath) --foreign_;
  switch (f.kind) {
    case Kind::kPlain:
      break;
    case Kind::kHidden:
      hidden_frames_.pop_back();
      if (is_hidden(f.tag)) floor_frames_.pop_back();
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
      // A moved-from string has no guaranteed content, so it is emptied before the next code
      // element.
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
      // Ending a row can add repeated cells for spans from rows above, so the growth is measured
      // and paid for afterwards.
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

// Counts the items of the list that starts at the token by reading ahead with a second tokenizer.
// The list's own start tag raises depth to 1, and only items at that depth count: two items, the
// first holding a nested list of one, give 2. Without an end tag the reading goes on to the end of
// the page.
long Converter::count_items(const Token& token) {
  Tokenizer tokens(page_.substr(token.offset));
  Token t;
  long items = 0;
  int depth = 0;
  while (tokens.next(t)) {
    budget_.spend(Budget::kTokenCost);  // the list is read twice
    if (t.kind == TokenKind::kText) continue;
    const bool list = t.name == "ol" || t.name == "ul" || t.name == "menu";
    if (t.kind == TokenKind::kStartTag) {
      depth += list ? 1 : 0;
      if (depth == 1 && t.name == "li" && items < kMaxItemNumber) ++items;
    } else if (list && --depth == 0) {
      break;
    }
  }
  return items;
}

// Tags of the same look, such as strong and b, share one counter. It is returned by reference so
// that open can add 1 and close_top can take it off again.
int& Converter::marks(int tag) {
  if (tag == kStrong || tag == kB) return strong_marks_;
  if (tag == kEm || tag == kI) return emphasis_marks_;
  if (tag == kDel || tag == kS || tag == kStrike) return struck_marks_;
  return other_marks_;
}

void Converter::close_wrap(int tag) {
  const Inline content = close_writer(true);
  switch (tag) {
    case kStrong:
    case kB:
      write_wrapped(content, "**", "**", w());
      break;
    case kEm:
    case kI:
      write_wrapped(content, "*", "*", w());
      break;
    case kSup: {
      // "^" reaches to the end of a word of letters and digits; anything else is bracketed, and
      // so is the word when a letter or digit follows it.
      const bool word = !content.text.empty() &&
                        std::all_of(content.text.begin(), content.text.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                 (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
                        });
      // So 10 is written as ^10 and n+1 as ^(n+1). Empty content is not a word and leaves just its
      // blanks.
      if (word) {
        if (content.leading_space) w().space();
        w().superscript(content.text);
        if (content.trailing_space) w().space();
      } else {
        write_wrapped(content, "^(", ")", w());
      }
      break;
    }
    case kSub:
      write_wrapped(content, "<sub>", "</sub>", w());
      break;
    default:
      write_wrapped(content, "~~", "~~", w());
      break;
  }
}

}  // namespace html::internal
