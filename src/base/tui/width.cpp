/*
 * Splits text into grapheme clusters and gives each its width in terminal columns. grapheme_at
 * reads one cluster from UTF-8 bytes, while clusters_of walks a whole decoded string; both ask
 * utf8proc whether neighbouring code points belong together and let cluster_width judge by the
 * first of them. The decoded path also sets code points that hide or reorder text apart as
 * escapes. No state outlives a call, and each step consumes at least one byte or code point, so
 * walking a text always ends.
 */
#include "base/tui/width.hpp"

#include <utf8proc.h>

#include "base/text/invisible.hpp"
#include "base/text/terminal.hpp"

namespace tui {
namespace {

constexpr char32_t kVariationSelector16 = 0xFE0F;
constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t len;
  bool invalid;
};

Decoded decode_at(std::string_view s, std::size_t pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  // A failed decode consumes one byte, so reading resumes at the very next one.
  if (n <= 0) return {kReplacement, 1, true};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), false};
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool is_regional_indicator(char32_t cp) {
  return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

int cluster_width(char32_t first, bool emoji_presentation);

}  // namespace

int code_point_width(char32_t cp) {
  if (is_control(cp)) return 0;
  auto cpi = static_cast<utf8proc_int32_t>(cp);
  int w = utf8proc_charwidth(cpi);
  if (w > 0) return w > 2 ? 2 : w;
  // A width of 0 is right for combining marks but not for code points that are drawn as a box, so
  // the category decides.
  switch (utf8proc_category(cpi)) {
    case UTF8PROC_CATEGORY_CN:  // unassigned: terminals draw a box one column wide
    case UTF8PROC_CATEGORY_CO:  // private use
      return 1;
    default:
      return 0;
  }
}

Grapheme grapheme_at(std::string_view s, std::size_t pos) {
  auto first_byte = static_cast<unsigned char>(s[pos]);
  // Fast path: printable ASCII not followed by a possible combining sequence.
  if (first_byte >= 0x20 && first_byte < 0x7F &&
      (pos + 1 == s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80)) {
    return Grapheme{s.substr(pos, 1), 1, false, false};
  }
  Decoded first = decode_at(s, pos);
  if (first.invalid) return Grapheme{s.substr(pos, 1), 1, false, true};
  if (is_control(first.cp)) {
    std::size_t len = first.len;
    // "\r\n" is one cluster, as Unicode segments it.
    if (first.cp == '\r' && pos + 1 < s.size() && s[pos + 1] == '\n') len = 2;
    return Grapheme{s.substr(pos, len), 0, true, false};
  }
  // The state carries what a pair alone can't tell: four regional indicators in a row must break
  // after the second to form two flags. It starts afresh with each cluster.
  utf8proc_int32_t state = 0;
  char32_t prev = first.cp;
  bool emoji_presentation = false;
  std::size_t end = pos + first.len;
  while (end < s.size()) {
    Decoded next = decode_at(s, end);
    // An invalid byte or a control ends the cluster here and becomes one of its own on the next
    // call.
    if (next.invalid || is_control(next.cp)) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next.cp), &state)) {
      break;
    }
    if (next.cp == kVariationSelector16) emoji_presentation = true;
    prev = next.cp;
    end += next.len;
  }
  return Grapheme{s.substr(pos, end - pos), cluster_width(first.cp, emoji_presentation), false,
                  false};
}

std::vector<ClusterSpan> clusters_of(std::u32string_view s) {
  std::vector<ClusterSpan> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t first = s[i];
    std::size_t end = i + 1;
    // Each control stands alone here, so "\r\n" gives two clusters, unlike in grapheme_at.
    if (is_control(first)) {
      out.push_back(ClusterSpan{i, end, 0, true});
      i = end;
      continue;
    }
    if (text::hides_or_reorders(first)) {
      const auto shown = static_cast<int>(text::code_point_escape(first).size());
      out.push_back(ClusterSpan{i, end, shown, false, true});
      i = end;
      continue;
    }
    utf8proc_int32_t state = 0;
    bool emoji_presentation = false;
    char32_t prev = first;
    while (end < s.size() && !is_control(s[end]) && !text::hides_or_reorders(s[end]) &&
           !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                             static_cast<utf8proc_int32_t>(s[end]), &state)) {
      if (s[end] == kVariationSelector16) emoji_presentation = true;
      prev = s[end++];
    }
    out.push_back(ClusterSpan{i, end, cluster_width(first, emoji_presentation), false});
    i = end;
  }
  return out;
}

namespace {

int cluster_width(char32_t first, bool emoji_presentation) {
  int width = code_point_width(first);
  // Only a width of 1 is raised; wide characters already have 2, and a first code point without
  // width stays at 0.
  if ((emoji_presentation || is_regional_indicator(first)) && width == 1) width = 2;
  return width;
}

}  // namespace

Columns display_width(std::string_view s) {
  int total = 0;
  for_each_grapheme(s, [&total](const Grapheme& g) { total += g.width; });
  return Columns(total);
}

}  // namespace tui
