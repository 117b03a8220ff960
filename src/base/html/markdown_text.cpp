#include "base/html/markdown_text.hpp"

#include <algorithm>

#include "base/html/markdown_blocks.hpp"

namespace html::internal {

namespace {

constexpr std::size_t kNoEscape = std::string_view::npos;

// Letters, digits and every byte of a character beyond ASCII.
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

bool is_ascii_punctuation(char c) {
  return c > ' ' && c < 0x7f && !is_word_byte(c);
}

bool may_need_escape(char c) {
  return c == '*' || c == '_' || c == '`' || c == '\\' || c == '[' || c == ']' || c == '<' ||
         c == '~';
}

bool all_of_char(std::string_view piece, char c) {
  return std::all_of(piece.begin(), piece.end(), [c](char x) { return x == c; });
}

// Where a word that starts a line needs a "\" so that it does not start a block (a list item, a
// heading, a quote, a rule, an underline or a fence), or kNoEscape.
std::size_t block_marker_escape(std::string_view piece) {
  if (piece.empty()) return kNoEscape;
  const char first = piece.front();
  if (first == '>') return 0;
  if (first == '#' && piece.size() <= 6 && all_of_char(piece, '#')) return 0;
  if ((first == '-' || first == '=') && all_of_char(piece, first)) return 0;
  if (piece == "+") return 0;
  std::size_t digits = 0;
  while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9')
    ++digits;
  if (digits >= 1 && digits <= 9 && piece.size() == digits + 1 &&
      (piece.back() == '.' || piece.back() == ')')) {
    return digits;
  }
  return kNoEscape;
}

// Where a word stands.
struct WordPlace {
  TextPlace text;
  bool last = false;               // the text ends with it: what comes next is not known
  bool line_start = false;         // it starts a line of the document
  std::size_t marker = kNoEscape;  // where a block marker at its start needs its escape
};

// Appends `piece` to `out` escaped for where it stands.
void escape_word(std::string_view piece, const WordPlace& at, std::string& out) {
  const std::size_t n = piece.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = piece[i];
    if (i == at.marker) out += '\\';
    if (c == '_') {
      std::size_t end = i;
      while (end < n && piece[end] == '_')
        ++end;
      // A run of "_" inside a word can neither open nor close emphasis.
      const bool inside =
          i > 0 && end < n && is_word_byte(piece[i - 1]) && is_word_byte(piece[end]);
      for (; i < end; ++i) {
        if (!inside) out += '\\';
        out += '_';
      }
      --i;
      continue;
    }
    const char next = i + 1 < n ? piece[i + 1] : '\0';
    bool escape = false;
    switch (c) {
      case '*':
      case '`':
      case '~':  // struck text, next to a marker or in a run a code fence
        escape = true;
        break;
      case '\\':
        escape = i + 1 < n ? is_ascii_punctuation(next) : at.last;
        break;
      case '[':
        escape = at.text.link_text;
        break;
      case '<':
        // What would start inline HTML or an autolink: a tag, a comment, an instruction.
        escape = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' ||
                 next == '!' || next == '?';
        break;
      case ']':
        // "[label]:" starting a line would define a link and vanish.
        escape = at.text.link_text || (i + 1 < n ? next == '(' || next == '[' : at.last) ||
                 (at.line_start && next == ':');
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
}

}  // namespace

void write_text(std::string_view s, TextPlace place, MarkdownWriter& w) {
  std::string escaped;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_blank(s[i])) {
      w.space();
      while (i < s.size() && is_blank(s[i]))
        ++i;
      continue;
    }
    std::size_t end = i;
    bool special = false;
    while (end < s.size() && !is_blank(s[end])) {
      special = special || may_need_escape(s[end]);
      ++end;
    }
    const std::string_view piece = s.substr(i, end - i);
    const bool line_start = place.line_starts && w.starts_line();
    const std::size_t marker = line_start ? block_marker_escape(piece) : kNoEscape;
    if (!special && marker == kNoEscape) {
      w.word(piece);
    } else {
      escaped.clear();
      escape_word(piece, {place, end == s.size(), line_start, marker}, escaped);
      w.word(escaped);
    }
    i = end;
  }
}

void write_markdown_words(std::string_view markdown, MarkdownWriter& w) {
  std::string escaped;
  std::size_t i = 0;
  while (i < markdown.size()) {
    if (is_blank(markdown[i])) {
      w.space();
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < markdown.size() && !is_blank(markdown[end]))
      ++end;
    const std::string_view piece = markdown.substr(i, end - i);
    const std::size_t marker = w.starts_line() ? block_marker_escape(piece) : kNoEscape;
    if (marker == kNoEscape) {
      w.word(piece);
    } else {
      escaped.assign(piece.substr(0, marker));
      escaped += '\\';
      escaped.append(piece.substr(marker));
      w.word(escaped);
    }
    i = end;
  }
}

std::string escape_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace html::internal
