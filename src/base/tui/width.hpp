// Grapheme clusters and their display width in terminal columns.
//
// Width is taken per grapheme cluster (utf8proc's segmentation), not per code point: an emoji
// sequence joined by ZWJ, a flag (two regional indicators) or an emoji with the presentation
// selector U+FE0F counts two columns; East Asian wide characters count two; combining marks
// join the character before them and add nothing.
//
//   tui::Columns w = tui::display_width("a😀");           // Columns{3}
//   tui::for_each_grapheme(s, [](const tui::Grapheme& g) { ... });
//
// Invalid UTF-8 bytes come out as one-byte clusters of width 1 with `invalid` set, so nothing is
// lost or misaligned; callers that draw them show U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/tui/units.hpp"

namespace tui {

struct Grapheme {
  std::string_view text;  // the bytes of the cluster
  int width = 0;          // 0, 1 or 2 columns; 0 for controls
  bool control = false;   // starts with a C0/C1 control or DEL (tab and line feed included)
  bool invalid = false;   // an invalid UTF-8 byte
};

// The grapheme cluster starting at byte `pos` of `s` (pos < s.size()).
Grapheme grapheme_at(std::string_view s, std::size_t pos);

template <class Fn>
void for_each_grapheme(std::string_view s, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    Grapheme g = grapheme_at(s, pos);
    pos += g.text.size();
    fn(g);
  }
}

// Columns that `s` takes on one line; controls count nothing.
Columns display_width(std::string_view s);

// Display width of one code point outside any cluster context (controls: 0).
int code_point_width(char32_t cp);

// A grapheme cluster of decoded text: the code points [begin, end) of it.
struct ClusterSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  int width = 0;
  bool control = false;
  // One code point that can reorder or hide text (text::hides_or_reorders), drawn as its escape
  // (text::code_point_escape), which `width` counts.
  bool escaped = false;
};

// The grapheme clusters of `s`, in order, covering all of it, as an input shows it: a code point
// that can reorder or hide text stands alone, as its escape.
std::vector<ClusterSpan> clusters_of(std::u32string_view s);

}  // namespace tui
