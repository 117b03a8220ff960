/*
 * Builds styled text and breaks it into rows that fit a number of columns. Text::append strips
 * control sequences and merges neighbouring spans of equal style. wrap_paragraphs cuts the spans
 * into glyphs, expands tabs and hands each paragraph to ParagraphWrapper, which collects glyphs in
 * a row and emits it as a Line. Glyphs only point at the text and styles of the source, so that
 * source must stay unchanged until line_from has copied them. crop shortens a finished line
 * without wrapping.
 */
#include "base/tui/styled_text.hpp"

#include <algorithm>
#include <cctype>

#include "base/text/terminal.hpp"
#include "base/tui/width.hpp"

namespace tui {
namespace {

constexpr std::string_view kStyledReplacementChar = "\xEF\xBF\xBD";
constexpr int kTabSize = 8;

// One cluster of a paragraph being wrapped.
struct Glyph {
  std::string_view text;
  int width;
  const Style* style;
  bool space;
};

Line line_from(const std::vector<Glyph>& glyphs) {
  Line line;
  const Style* current = nullptr;
  for (const Glyph& g : glyphs) {
    // Comparing pointers first spares the full style comparison within a span; equal styles from
    // different spans still share one output span.
    if (current == nullptr || (current != g.style && !(*current == *g.style))) {
      line.spans.push_back(Span{std::string(), *g.style});
      current = g.style;
    }
    line.spans.back().text.append(g.text);
    line.width += Columns(g.width);
  }
  return line;
}

// The columns a list item's continuation rows are indented by so that they stand under its text:
// the indentation, the marker ("•", "-", "*", or up to three digits and "." or ")") and the
// spaces after it. None for a paragraph that is no list item, or whose text would start past
// half of `width`.
int list_item_hang(const std::vector<Glyph>& para, int width) {
  std::size_t i = 0;
  int columns = 0;
  const auto is = [&para](std::size_t at, std::string_view s) {
    return at < para.size() && para[at].text == s;
  };
  while (i < para.size() && para[i].space)
    columns += para[i++].width;
  if (is(i, "\u2022") || is(i, "-") || is(i, "*")) {
    columns += para[i++].width;
  } else {
    std::size_t digits = 0;
    // Stopping at three digits keeps a paragraph that begins with a year, such as "2024.", from
    // counting as a list item.
    while (i < para.size() && digits < 3 && para[i].text.size() == 1 &&
           std::isdigit(static_cast<unsigned char>(para[i].text[0]))) {
      columns += para[i++].width;
      ++digits;
    }
    if (digits == 0 || !(is(i, ".") || is(i, ")"))) return 0;
    columns += para[i++].width;
  }
  if (i >= para.size() || !para[i].space) return 0;
  while (i < para.size() && para[i].space)
    columns += para[i++].width;
  // For "10. item" the marker and space take 4 columns, so a hang of 4 needs a width of at least
  // 8.
  if (i >= para.size() || columns * 2 > width || columns + 2 > width) return 0;
  return columns;
}

class ParagraphWrapper {
 public:
  ParagraphWrapper(int width, std::vector<Line>& out, bool hang_list_items = false)
      : width_(width), out_(out), hang_list_items_(hang_list_items) {}

  // Takes one word (i to j) and the spaces after it (j to k) per turn. At width 10, "hello world"
  // fills 6 columns with "hello ", and 6 + 5 > 10 ends the row before "world".
  void wrap(const std::vector<Glyph>& para) {
    hang_ = hang_list_items_ ? list_item_hang(para, width_) : 0;
    std::size_t n = para.size();
    std::size_t i = 0;
    while (i < n) {
      std::size_t j = i;
      int word_width = 0;
      while (j < n && !para[j].space)
        word_width += para[j++].width;
      std::size_t k = j;
      while (k < n && para[k].space)
        ++k;
      if (row_width_ + word_width > width_ && has_text()) emit(/*soft=*/true);
      if (row_width_ + word_width <= width_) {
        for (std::size_t x = i; x < j; ++x)
          add(para[x]);
      } else {
        // The word is wider than a whole row, so it is split between glyphs. has_text() prevents
        // empty rows: a glyph too wide even for a fresh row is added anyway, so the loop still
        // moves on.
        for (std::size_t x = i; x < j; ++x) {
          if (row_width_ + para[x].width > width_ && has_text()) emit(/*soft=*/true);
          add(para[x]);
        }
      }
      // Spaces may run past the right edge here; emit trims them.
      for (std::size_t x = j; x < k; ++x)
        add(para[x]);
      i = k;
    }
    // Runs for an empty paragraph too, which is how a blank line in the text becomes an empty row.
    emit(/*soft=*/false);
  }

 private:
  void add(const Glyph& g) {
    row_.push_back(g);
    row_width_ += g.width;
  }
  // Whether the row holds more than a continuation row's indentation.
  bool has_text() const { return row_.size() > row_indent_; }
  // Ends the row. At a wrap (soft) its trailing spaces go; at the end of a paragraph only those
  // past the right edge. After a wrap, the next row of a list item starts under its text.
  void emit(bool soft) {
    while ((soft || row_width_ > width_) && has_text() && row_.back().space) {
      row_width_ -= row_.back().width;
      row_.pop_back();
    }
    out_.push_back(line_from(row_));
    row_.clear();
    row_width_ = 0;
    row_indent_ = 0;
    if (!soft || hang_ == 0) return;
    // Static because the indentation glyphs keep a pointer to it until a later emit copies the
    // row.
    static const Style kPlain{};
    for (int c = 0; c < hang_; ++c)
      add(Glyph{" ", 1, &kPlain, true});
    row_indent_ = row_.size();
  }

  int width_;
  std::vector<Line>& out_;
  bool hang_list_items_;
  int hang_ = 0;
  std::vector<Glyph> row_;
  std::size_t row_indent_ = 0;
  int row_width_ = 0;
};

// Owns its text, so it can be laid out again whenever the width changes.
class TextBlock final : public Renderable {
 public:
  explicit TextBlock(Text text) : text_(std::move(text)) {}
  std::vector<Line> render(Columns width) const override { return wrap_list_items(text_, width); }

 private:
  Text text_;
};

}  // namespace

Text::Text(std::string_view s, Style style) {
  append(s, std::move(style));
}

Text& Text::append(std::string_view s, Style style) {
  push(text::strip_control_sequences(s), std::move(style));
  return *this;
}

Text& Text::append(const Text& other) {
  // The other text was stripped when it was built, so its spans go straight to push.
  for (const Span& span : other.spans_)
    push(span.text, span.style);
  return *this;
}

void Text::push(std::string s, Style style) {
  if (s.empty()) return;
  if (!spans_.empty() && spans_.back().style == style) {
    spans_.back().text += s;
    return;
  }
  spans_.push_back(Span{std::move(s), std::move(style)});
}

std::string Text::plain() const {
  std::string out;
  for (const Span& span : spans_)
    out += span.text;
  return out;
}

void Line::append(std::string_view s, const Style& style) {
  if (s.empty()) return;
  width += display_width(s);
  if (!spans.empty() && spans.back().style == style) {
    spans.back().text.append(s);
    return;
  }
  spans.push_back(Span{std::string(s), style});
}

void Line::append(const Line& other) {
  for (const Span& span : other.spans)
    append(span.text, span.style);
}

std::string Line::plain() const {
  std::string out;
  for (const Span& span : spans)
    out += span.text;
  return out;
}

Line make_line(std::string_view s, const Style& style) {
  std::string clean = text::strip_control_sequences(s);
  // A line is a single row, so a newline or tab left after stripping becomes one space.
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  std::replace(clean.begin(), clean.end(), '\t', ' ');
  Line line;
  line.append(clean, style);
  return line;
}

namespace {

std::vector<Line> wrap_paragraphs(const Text& t, Columns width, bool hang_list_items) {
  std::vector<Line> out;
  ParagraphWrapper wrapper(std::max(1, width.value()), out, hang_list_items);
  std::vector<Glyph> para;
  // Counts from the start of the paragraph, not of the wrapped row, and serves only to place tab
  // stops.
  int column = 0;
  for (const Span& span : t.spans()) {
    for_each_grapheme(span.text, [&](const Grapheme& g) {
      if (g.control) {
        if (g.text == "\n") {
          wrapper.wrap(para);
          para.clear();
          column = 0;
        } else if (g.text == "\t") {
          // From column 3 a tab adds 5 spaces to reach 8; from column 8 it adds a full 8.
          int n = kTabSize - column % kTabSize;
          for (int i = 0; i < n; ++i)
            para.push_back(Glyph{" ", 1, &span.style, true});
          column += n;
        }
        return;
      }
      std::string_view shown = g.invalid ? kStyledReplacementChar : g.text;
      // Only a plain space allows a break, so a no-break space holds its neighbours together.
      para.push_back(Glyph{shown, g.width, &span.style, g.text == " "});
      column += g.width;
    });
  }
  // The last paragraph has no newline to end it; text that ends in a newline therefore yields a
  // final empty row.
  wrapper.wrap(para);
  return out;
}

}  // namespace

std::vector<Line> wrap(const Text& t, Columns width) {
  return wrap_paragraphs(t, width, /*hang_list_items=*/false);
}

std::vector<Line> wrap_list_items(const Text& t, Columns width) {
  return wrap_paragraphs(t, width, /*hang_list_items=*/true);
}

Line crop(const Line& line, Columns width) {
  if (line.width <= width) return line;
  Line out;
  for (const Span& span : line.spans) {
    std::size_t taken = 0;
    bool full = false;
    for_each_grapheme(span.text, [&](const Grapheme& g) {
      // Once a grapheme doesn't fit, the rest are skipped, so a narrower one can't slip in after
      // it. With two-column characters the result may be one column short of `width`.
      if (full) return;
      if (out.width + Columns(g.width) > width) {
        full = true;
        return;
      }
      taken += g.text.size();
      out.width += Columns(g.width);
    });
    if (taken > 0) out.spans.push_back(Span{span.text.substr(0, taken), span.style});
    if (full) break;
  }
  return out;
}

std::shared_ptr<const Renderable> as_renderable(Text text) {
  return std::make_shared<TextBlock>(std::move(text));
}

}  // namespace tui
