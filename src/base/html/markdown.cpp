#include "base/html/markdown.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gumbo.h>

#include "base/html/bounded_parse.hpp"
#include "base/html/markdown_writer.hpp"
#include "base/text/utf8.hpp"

namespace html {

namespace {

using internal::Budget;
using internal::MarkdownWriter;
using internal::ParsedDocument;

// Elements nested deeper than this give their text only (no recursion beyond it).
constexpr int kMaxDepth = 200;
// Inline content (emphasis, links, headings, table cells) nested deeper than this gives its text
// only.
constexpr int kMaxInlineDepth = 16;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Runs of blanks become one blank; none is left at either end.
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

std::string collapse_blanks(std::string_view s) {
  std::string out(s);
  collapse_blanks_in_place(out);
  return out;
}

std::string attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? std::string(a->value) : std::string();
}

bool is_hidden(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
      return true;
    default:
      return false;
  }
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_CAPTION:
      return true;
    default:
      return false;
  }
}

// The text of `node` and everything below it, as written (line breaks for <br>), without
// hidden content. Iterative, so any depth is fine.
std::string raw_text(const GumboNode* node) {
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out += n->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_DOCUMENT: {
        if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BR) out += '\n';
        if (n != node && n->type == GUMBO_NODE_ELEMENT && is_hidden(n->v.element.tag)) break;
        const GumboVector& kids =
            n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
        for (unsigned i = kids.length; i-- > 0;) {
          stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
        }
        break;
      }
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
    }
  }
  return out;
}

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

std::string code_language(const GumboNode* pre) {
  std::vector<const GumboNode*> candidates{pre};
  const GumboVector& kids = pre->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
    if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_CODE) {
      candidates.push_back(kid);
    }
  }
  for (const GumboNode* n : candidates) {
    std::string classes = attribute(n->v.element, "class");
    for (std::string_view prefix : {"language-", "lang-"}) {
      std::size_t at = classes.find(prefix);
      if (at == std::string::npos) continue;
      std::size_t begin = at + prefix.size();
      std::size_t end = begin;
      while (end < classes.size() && !is_blank(classes[end]) && classes[end] != '`')
        ++end;
      return classes.substr(begin, end - begin);
    }
  }
  return {};
}

// Link and image destinations must not hold blanks or unbalanced parentheses.
std::string destination(std::string_view href) {
  std::string out;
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

std::string escape_cell(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

class Converter {
 public:
  explicit Converter(const Budget& budget) : budget_(budget) {}

  // A writer for a part of the Markdown.
  MarkdownWriter writer() const { return MarkdownWriter(budget_.limits().max_markdown_bytes); }

  void node(const GumboNode* n, MarkdownWriter& w, int depth) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        text(n->v.text.text, w);
        return;
      case GUMBO_NODE_WHITESPACE:
        w.space();
        return;
      case GUMBO_NODE_DOCUMENT:
        children(n->v.document.children, w, depth);
        return;
      case GUMBO_NODE_ELEMENT:
        budget_.check();
        if (depth > kMaxDepth) {
          text(raw_text(n), w);
          return;
        }
        element(n, w, depth + 1);
        return;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_TEMPLATE:
        return;
    }
  }

 private:
  void children(const GumboVector& kids, MarkdownWriter& w, int depth) {
    for (unsigned i = 0; i < kids.length; ++i) {
      node(static_cast<const GumboNode*>(kids.data[i]), w, depth);
    }
  }

  // Words of `s` with blanks collapsed and Markdown emphasis characters escaped.
  static void text(std::string_view s, MarkdownWriter& w) {
    std::string piece;
    for (char c : s) {
      if (is_blank(c)) {
        w.word(piece);
        piece.clear();
        w.space();
        continue;
      }
      if (c == '*' || c == '_') piece += '\\';
      piece += c;
    }
    w.word(piece);
  }

  // The inline Markdown of `n`'s children on one line, and whether blanks surrounded it.
  struct Inline {
    std::string text;
    bool leading_space = false;
    bool trailing_space = false;
  };

  // Each level of inline content copies what it holds; below kMaxInlineDepth levels the content
  // is taken as plain text.
  Inline inline_content(const GumboNode* n, int depth) {
    MarkdownWriter sub = writer();
    if (inline_depth_ >= kMaxInlineDepth) {
      text(raw_text(n), sub);
    } else {
      ++inline_depth_;
      children(n->v.element.children, sub, depth);
      --inline_depth_;
    }
    budget_.check();
    Inline result;
    result.leading_space = sub.began_with_space();
    result.trailing_space = sub.ends_with_space();
    result.text = sub.take();
    collapse_blanks_in_place(result.text);
    return result;
  }

  void wrap(const GumboNode* n, std::string_view open, std::string_view close, MarkdownWriter& w,
            int depth) {
    Inline content = inline_content(n, depth);
    if (content.leading_space) w.space();
    if (!content.text.empty()) w.word({open, content.text, close});
    if (content.trailing_space) w.space();
  }

  void element(const GumboNode* n, MarkdownWriter& w, int depth) {
    const GumboElement& e = n->v.element;
    GumboTag tag = e.tag;
    if (is_hidden(tag)) return;
    switch (tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        heading(n, static_cast<int>(tag - GUMBO_TAG_H1) + 1, w, depth);
        return;
      case GUMBO_TAG_BR:
        w.hard_break();
        return;
      case GUMBO_TAG_HR:
        w.block(2);
        w.line("---");
        w.block(2);
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_MENU:
        list(n, /*ordered=*/false, w, depth);
        return;
      case GUMBO_TAG_OL:
        list(n, /*ordered=*/true, w, depth);
        return;
      case GUMBO_TAG_LI:
        item(n, "- ", w, depth);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        w.block(2);
        w.push_prefix("> ");
        children(e.children, w, depth);
        w.pop_prefix();
        w.block(2);
        return;
      case GUMBO_TAG_PRE:
        code_block(n, w);
        return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
        inline_code(n, w);
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        wrap(n, "**", "**", w, depth);
        return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        wrap(n, "*", "*", w, depth);
        return;
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
        wrap(n, "~~", "~~", w, depth);
        return;
      case GUMBO_TAG_A:
        link(n, w, depth);
        return;
      case GUMBO_TAG_IMG:
        image(e, w);
        return;
      case GUMBO_TAG_TABLE:
        table(n, w, depth);
        return;
      default:
        break;
    }
    if (is_block(tag)) {
      w.block(2);
      children(e.children, w, depth);
      w.block(2);
      return;
    }
    children(e.children, w, depth);
  }

  void heading(const GumboNode* n, int level, MarkdownWriter& w, int depth) {
    std::string content = inline_content(n, depth).text;
    w.block(2);
    if (!content.empty()) w.line(std::string(static_cast<std::size_t>(level), '#') + " " + content);
    w.block(2);
  }

  void list(const GumboNode* n, bool ordered, MarkdownWriter& w, int depth) {
    w.block(list_depth_ > 0 ? 1 : 2);
    long number = 1;
    if (ordered) {
      std::string start = attribute(n->v.element, "start");
      char* end = nullptr;
      long value = std::strtol(start.c_str(), &end, 10);
      if (!start.empty() && end && *end == '\0') number = value;
    }
    ++list_depth_;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_LI) {
        item(kid, ordered ? std::to_string(number++) + ". " : std::string("- "), w, depth);
      } else {
        node(kid, w, depth);
      }
    }
    --list_depth_;
    w.block(list_depth_ > 0 ? 1 : 2);
  }

  void item(const GumboNode* n, const std::string& marker, MarkdownWriter& w, int depth) {
    w.block(1);
    w.push_prefix(std::string(marker.size(), ' '), marker);
    children(n->v.element.children, w, depth);
    w.pop_prefix();
    w.block(1);
  }

  static void code_block(const GumboNode* n, MarkdownWriter& w) {
    std::string code = raw_text(n);
    while (!code.empty() && code.back() == '\n')
      code.pop_back();
    std::string fence = fence_for(code, 3);
    w.block(2);
    w.line(fence + code_language(n));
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

  static void inline_code(const GumboNode* n, MarkdownWriter& w) {
    std::string code = collapse_blanks(raw_text(n));
    if (code.empty()) return;
    std::string fence = fence_for(code, 1);
    bool pad = code.front() == '`' || code.back() == '`';
    w.word(fence + (pad ? " " : "") + code + (pad ? " " : "") + fence);
  }

  void link(const GumboNode* n, MarkdownWriter& w, int depth) {
    const GumboElement& e = n->v.element;
    std::string href = attribute(e, "href");
    Inline content = inline_content(n, depth);
    if (content.leading_space) w.space();
    if (href.empty() || href.starts_with("javascript:")) {
      w.word(content.text);
    } else if (!content.text.empty()) {
      std::string title = attribute(e, "title");
      std::string target = destination(href);
      if (!title.empty()) {
        std::string quoted;
        for (char c : collapse_blanks(title)) {
          if (c == '"') quoted += '\\';
          quoted += c;
        }
        target += " \"" + quoted + "\"";
      }
      w.word("[" + content.text + "](" + target + ")");
    }
    if (content.trailing_space) w.space();
  }

  static void image(const GumboElement& e, MarkdownWriter& w) {
    std::string src = attribute(e, "src");
    std::string alt = collapse_blanks(attribute(e, "alt"));
    if (src.empty()) {
      text(alt, w);
      return;
    }
    w.word("![" + alt + "](" + destination(src) + ")");
  }

  // The rows of a table in document order (inside thead, tbody and tfoot too).
  static std::vector<const GumboNode*> table_rows(const GumboNode* table) {
    std::vector<const GumboNode*> rows;
    const GumboVector& kids = table->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT) continue;
      GumboTag tag = kid->v.element.tag;
      if (tag == GUMBO_TAG_TR) rows.push_back(kid);
      if (tag != GUMBO_TAG_THEAD && tag != GUMBO_TAG_TBODY && tag != GUMBO_TAG_TFOOT) continue;
      const GumboVector& group = kid->v.element.children;
      for (unsigned j = 0; j < group.length; ++j) {
        const auto* row = static_cast<const GumboNode*>(group.data[j]);
        if (row->type == GUMBO_NODE_ELEMENT && row->v.element.tag == GUMBO_TAG_TR) {
          rows.push_back(row);
        }
      }
    }
    return rows;
  }

  void table(const GumboNode* n, MarkdownWriter& w, int depth) {
    std::vector<std::vector<std::string>> cells;
    std::size_t columns = 0;
    for (const GumboNode* row : table_rows(n)) {
      std::vector<std::string>& out = cells.emplace_back();
      const GumboVector& kids = row->v.element.children;
      for (unsigned i = 0; i < kids.length; ++i) {
        const auto* cell = static_cast<const GumboNode*>(kids.data[i]);
        if (cell->type != GUMBO_NODE_ELEMENT) continue;
        GumboTag tag = cell->v.element.tag;
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
          out.push_back(escape_cell(inline_content(cell, depth + 1).text));
        }
      }
      columns = std::max(columns, out.size());
    }
    if (columns == 0) return;
    auto row_line = [columns](std::vector<std::string> row) {
      row.resize(columns);
      std::string line = "|";
      for (const std::string& cell : row)
        line += " " + cell + " |";
      return line;
    };
    w.block(2);
    w.line(row_line(cells.front()));
    w.line(row_line(std::vector<std::string>(columns, "---")));
    for (std::size_t i = 1; i < cells.size(); ++i)
      w.line(row_line(cells[i]));
    w.block(2);
  }

  const Budget& budget_;
  int list_depth_ = 0;
  int inline_depth_ = 0;
};

// The text of the first <title> element of `document`.
std::string title_text(const GumboNode* document) {
  std::vector<const GumboNode*> stack{document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_TITLE) return raw_text(n);
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) continue;
    const GumboVector& kids =
        n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;)
      stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  return {};
}

// Character references of one piece without CR or NUL, read by the parser as a title's text
// (where "<" is taken as it stands, so it is written as a reference first).
std::string unescape_piece(std::string_view piece) {
  if (piece.find('&') == std::string_view::npos) return std::string(piece);
  std::string source = "<title>";
  for (char c : piece) {
    if (c == '<') {
      source += "&lt;";
    } else {
      source += c;
    }
  }
  source += "</title>";
  // A title's text takes linear time and memory to parse: no limit is needed.
  const Budget unbounded(Limits{.max_parser_bytes = std::numeric_limits<std::size_t>::max(),
                                .max_markdown_bytes = std::numeric_limits<std::size_t>::max(),
                                .time_budget = std::chrono::steady_clock::duration::max(),
                                .stop = {}});
  const ParsedDocument doc(source, unbounded);
  return title_text(doc.root());
}

}  // namespace

std::string to_markdown(std::string_view document, const Limits& limits) {
  const Budget budget(limits);
  const ParsedDocument doc(document, budget);
  Converter converter(budget);
  MarkdownWriter writer = converter.writer();
  converter.node(doc.root(), writer, 0);
  return writer.take();
}

std::string unescape(std::string_view text) {
  std::string valid = text::to_valid_utf8(text);
  std::string out;
  std::size_t begin = 0;
  while (begin <= valid.size()) {
    std::size_t end = valid.find_first_of(std::string_view("\r\0", 2), begin);
    if (end == std::string::npos) end = valid.size();
    out += unescape_piece(std::string_view(valid).substr(begin, end - begin));
    if (end == valid.size()) break;
    out += valid[end];
    begin = end + 1;
  }
  return out;
}

}  // namespace html
