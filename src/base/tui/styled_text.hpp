// Styled text: what widgets are given (Text) and what they draw (Line), and word wrapping.
//
// A `Text` is a run of spans, each with its own style; it may hold line feeds and tabs. It never
// holds terminal control sequences: every string given to it passes through
// text::strip_control_sequences, so text from anywhere (models, tools, files, pastes) can be
// shown safely. A `Line` is one screen row's worth of spans: no line feeds, no controls, its width
// in columns known. `wrap` turns a Text into Lines of at most a given width.
//
//   tui::Text t("Welcome ", tui::parse_style("bold"));
//   t.append("home", tui::parse_style("green"));
//   std::vector<tui::Line> rows = tui::wrap(t, tui::Columns(40));
//
// A `Renderable` is anything that lays itself out at a width (a Text, a Markdown document); the
// output log holds Renderables.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tui/style.hpp"
#include "base/tui/units.hpp"

namespace tui {

struct Span {
  std::string text;
  Style style;
  friend bool operator==(const Span&, const Span&) = default;
};

class Text {
 public:
  Text() = default;
  // `s` with control sequences removed (line feeds and tabs stay), all in `style`.
  explicit Text(std::string_view s, Style style = {});

  // Adds `s` (cleaned the same way) in `style`.
  Text& append(std::string_view s, Style style = {});
  // Adds the spans of `other`, keeping their styles.
  Text& append(const Text& other);

  const std::vector<Span>& spans() const noexcept { return spans_; }
  // The text without styles.
  std::string plain() const;
  bool empty() const noexcept { return spans_.empty(); }

 private:
  void push(std::string s, Style style);
  std::vector<Span> spans_;
};

// One screen row: spans without line feeds or controls, `width` columns wide.
struct Line {
  std::vector<Span> spans;
  Columns width;

  // Adds `s` in `style`; `s` must be one row of clean text (no controls).
  void append(std::string_view s, const Style& style);
  void append(const Line& other);
  std::string plain() const;
  friend bool operator==(const Line&, const Line&) = default;
};

// A line of `s` (cleaned, tabs and line feeds shown as spaces), not wrapped.
Line make_line(std::string_view s, const Style& style = {});

// `t` laid out in rows of at most `width` columns: broken at line feeds, wrapped between words,
// words longer than a row folded; tabs expand to the next multiple of 8 columns. Spaces at a wrap
// are dropped, and so are those that would run past the right edge at a line's end. An empty text
// gives one empty row.
std::vector<Line> wrap(const Text& t, Columns width);

// `t` laid out as by wrap, except that the continuation rows of a list item (a line starting,
// after any indentation, with "•", "-", "*" or a number and "." or ")", then a space) stand
// under the item's text rather than at the left edge.
std::vector<Line> wrap_list_items(const Text& t, Columns width);

// `line` cut to at most `width` columns (a wide character that would straddle the edge is
// dropped).
Line crop(const Line& line, Columns width);

class Renderable {
 public:
  virtual ~Renderable() = default;
  // The block laid out in `width` columns (at least 1): one Line per screen row, none wider
  // than `width`.
  virtual std::vector<Line> render(Columns width) const = 0;
};

// A Text as a Renderable (wrapped at the width it is rendered at, list items by
// wrap_list_items).
std::shared_ptr<const Renderable> as_renderable(Text text);

}  // namespace tui
