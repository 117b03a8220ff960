/*
 * Builds the Markdown of elements whose content is complete and passes it to a MarkdownWriter.
 * Helpers first bring text into a shape that fits its place: blanks collapsed, fences made long
 * enough, destinations encoded. Inline pieces go out as words between the blanks that their Inline
 * flags ask for, code blocks line by line.
 */
#include "base/html/markdown_blocks.hpp"

#include <algorithm>

namespace html::internal {

namespace {

// A backtick fence longer than any run of backticks in `code` (at least `shortest`).
std::string fence_for(std::string_view code, std::size_t shortest) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : code) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // Code with a run of 2 backticks gets a fence of at least 3, so that no run inside can close it.
  return std::string(std::max(shortest, longest + 1), '`');
}

// Link and image destinations must not hold blanks or unbalanced parentheses.
std::string destination(std::string_view href) {
  std::string out;
  out.reserve(href.size());
  for (char c : href) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '(':
        out += "%28";
        break;
      case ')':
        out += "%29";
        break;
      default:
        // Other blanks, such as line feeds, are dropped rather than encoded.
        if (!is_blank(c)) out += c;
    }
  }
  return out;
}

}  // namespace

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

namespace {

// Rewrites s in place: out never passes i, and a run of blanks is only remembered until the next
// other character, so leading and trailing runs vanish. With keep_breaks "a  \nb" becomes "a\nb",
// otherwise "a b".
void collapse_blanks(std::string& s, bool keep_breaks) {
  std::size_t out = 0;
  bool blank = false;
  bool line_break = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_blank(c)) {
      blank = out > 0;
      // Once seen, a hard break holds for the rest of its run.
      line_break = line_break || (keep_breaks && blank && c == '\n' && i >= 2 && s[i - 1] == ' ' &&
                                  s[i - 2] == ' ');
      continue;
    }
    if (blank) s[out++] = line_break ? '\n' : ' ';
    blank = false;
    line_break = false;
    s[out++] = c;
  }
  s.resize(out);
}

}  // namespace

void collapse_blanks_in_place(std::string& s) {
  collapse_blanks(s, false);
}

void collapse_blanks_keeping_breaks(std::string& s) {
  collapse_blanks(s, true);
}

long parse_integer(std::string_view s, long min, long max, long fallback) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i]))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  // A sign alone counts as no number, and fallback is returned as given, without being held to the
  // bounds.
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return fallback;
  // Digits past this change nothing: the value is held within far smaller bounds.
  constexpr long kSaturated = 1'000'000'000'000'000;
  long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The value stays below 10^16, however many digits follow.
    if (value < kSaturated) value = value * 10 + (s[i] - '0');
  }
  return std::clamp(negative ? -value : value, min, max);
}

std::string code_language(std::string_view classes) {
  for (std::string_view prefix : {"language-", "lang-"}) {
    std::size_t at = classes.find(prefix);
    if (at == std::string_view::npos) continue;
    std::size_t begin = at + prefix.size();
    std::size_t end = begin;
    // A backtick ends the name, since one after the opening fence would keep that line from being
    // read as a fence.
    while (end < classes.size() && !is_blank(classes[end]) && classes[end] != '`')
      ++end;
    return std::string(classes.substr(begin, end - begin));
  }
  return {};
}

void write_code_block(std::string code, std::string_view language, MarkdownWriter& w) {
  while (!code.empty() && code.back() == '\n')
    code.pop_back();
  const std::string fence = fence_for(code, 3);
  w.block(2);
  w.line(fence + std::string(language));
  std::size_t begin = 0;
  // Empty code writes no line between the fences.
  while (begin <= code.size() && !code.empty()) {
    std::size_t end = code.find('\n', begin);
    if (end == std::string::npos) end = code.size();
    w.line(std::string_view(code).substr(begin, end - begin));
    begin = end + 1;
  }
  w.line(fence);
  w.block(2);
}

void write_inline_code(std::string code, MarkdownWriter& w) {
  collapse_blanks_in_place(code);
  if (code.empty()) return;
  const std::string fence = fence_for(code, 1);
  // Code that begins or ends with a backtick needs a blank to part it from the fence: "`a" becomes
  // "`` `a ``".
  const std::string_view pad = code.front() == '`' || code.back() == '`' ? " " : "";
  w.word({fence, pad, code, pad, fence});
}

void write_wrapped(const Inline& content, std::string_view open, std::string_view close,
                   MarkdownWriter& w) {
  if (content.leading_space) w.space();
  // Each line of the content wrapped on its own: a line break ends the markers' span.
  std::string_view rest = content.text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // For "a\nb" in bold this writes **a**, a hard break and **b**.
    w.word({open, rest.substr(0, end), close});
    if (end == std::string_view::npos) break;
    w.hard_break();
    rest.remove_prefix(end + 1);
  }
  if (content.trailing_space) w.space();
}

void write_link(const Inline& content, std::string_view href, std::string_view title,
                MarkdownWriter& w) {
  if (content.leading_space) w.space();
  if (href.empty() || href.starts_with("javascript:")) {
    w.word(content.text);
  } else if (!content.text.empty()) {
    std::string target = destination(href);
    if (!title.empty()) {
      std::string collapsed(title);
      // A title must stay on the link's line, so its line feeds become blanks.
      collapse_blanks_in_place(collapsed);
      std::string quoted;
      for (char c : collapsed) {
        if (c == '"') quoted += '\\';
        quoted += c;
      }
      target += " \"" + quoted + "\"";
    }
    w.word({"[", content.text, "](", target, ")"});
  }
  if (content.trailing_space) w.space();
}

void write_image(std::string_view src, std::string_view alt, TextPlace place, MarkdownWriter& w) {
  if (src.empty()) {
    write_text(alt, place, w);
    return;
  }
  std::string text = escape_brackets(alt);
  collapse_blanks_in_place(text);
  w.word({"![", text, "](", destination(src), ")"});
}

}  // namespace html::internal
