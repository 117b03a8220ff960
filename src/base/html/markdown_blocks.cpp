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
        if (!is_blank(c)) out += c;
    }
  }
  return out;
}

}  // namespace

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

void collapse_blanks_in_place(std::string& s) {
  std::size_t out = 0;
  bool blank = false;
  for (char c : s) {
    if (is_blank(c)) {
      blank = out > 0;
      continue;
    }
    if (blank) s[out++] = ' ';
    blank = false;
    s[out++] = c;
  }
  s.resize(out);
}

void write_text(std::string_view s, MarkdownWriter& w) {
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
      special = special || s[end] == '*' || s[end] == '_';
      ++end;
    }
    const std::string_view piece = s.substr(i, end - i);
    if (!special) {
      w.word(piece);
    } else {
      escaped.clear();
      for (char c : piece) {
        if (c == '*' || c == '_') escaped += '\\';
        escaped += c;
      }
      w.word(escaped);
    }
    i = end;
  }
}

std::string code_language(std::string_view classes) {
  for (std::string_view prefix : {"language-", "lang-"}) {
    std::size_t at = classes.find(prefix);
    if (at == std::string_view::npos) continue;
    std::size_t begin = at + prefix.size();
    std::size_t end = begin;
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
  const std::string_view pad = code.front() == '`' || code.back() == '`' ? " " : "";
  w.word({fence, pad, code, pad, fence});
}

void write_wrapped(const Inline& content, std::string_view open, std::string_view close,
                   MarkdownWriter& w) {
  if (content.leading_space) w.space();
  if (!content.text.empty()) w.word({open, content.text, close});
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

void write_image(std::string_view src, std::string_view alt, MarkdownWriter& w) {
  std::string text(alt);
  collapse_blanks_in_place(text);
  if (src.empty()) {
    write_text(text, w);
    return;
  }
  w.word({"![", text, "](", destination(src), ")"});
}

void TableCells::add_cell(std::string_view cell_text) {
  text.reserve(text.size() + cell_text.size());
  std::size_t begin = 0;
  for (std::size_t bar = cell_text.find('|'); bar != std::string_view::npos;
       bar = cell_text.find('|', bar + 1)) {
    text.append(cell_text, begin, bar - begin);
    text += "\\|";
    begin = bar + 1;
  }
  text.append(cell_text, begin);
  ends.push_back(text.size());
}

void write_table(const TableCells& table, MarkdownWriter& w) {
  const std::size_t row_count = table.firsts.size();
  auto row_end = [&](std::size_t row) {
    return row + 1 < row_count ? table.firsts[row + 1] : table.ends.size();
  };
  std::size_t columns = 0;
  for (std::size_t r = 0; r < row_count; ++r)
    columns = std::max(columns, row_end(r) - table.firsts[r]);
  if (columns == 0) return;
  std::size_t padding = 0;
  for (std::size_t r = 0; r < row_count; ++r)
    padding += columns - (row_end(r) - table.firsts[r]);
  const bool pad = padding <= table.ends.size() + 64;
  std::string line;
  // Row `r`, or the delimiter row for r == row_count.
  auto write_row = [&](std::size_t r, bool padded) {
    line = "|";
    const std::size_t first = r < row_count ? table.firsts[r] : 0;
    const std::size_t cells = r < row_count ? row_end(r) - first : 0;
    const std::size_t width = padded ? columns : cells;
    for (std::size_t i = 0; i < width; ++i) {
      line += ' ';
      if (r == row_count) {
        line += "---";
      } else if (i < cells) {
        const std::size_t begin = first + i == 0 ? 0 : table.ends[first + i - 1];
        line.append(table.text, begin, table.ends[first + i] - begin);
      }
      line += " |";
    }
    w.line(line);
  };
  w.block(2);
  write_row(0, true);
  write_row(row_count, true);
  for (std::size_t r = 1; r < row_count; ++r)
    write_row(r, pad);
  w.block(2);
}

}  // namespace html::internal
