// Text of the page written as Markdown words: blanks collapse to one, and a character is escaped
// only where Markdown would read it as syntax and so say something the page does not:
//
//   everywhere   "*", "`", "~", "\" before punctuation or at the end of the text, "_" unless it
//                sits inside a word (with_capacity), "]" before "(" or "[" or at the end of the
//                text, "<" before a letter, "/", "!" or "?" (inline HTML, an autolink)
//   link text    "[" and "]" as well
//   line starts  "1." and "1)", "#" to "######", ">", "-", "+", lines of "=" or "-"
//
//   write_text("a_b *c* [x](y)", {.line_starts = true}, w);   // a_b \*c\* [x\](y)
//
// Internal to src/base/html.
#pragma once

#include <string>
#include <string_view>

#include "base/html/markdown_writer.hpp"

namespace html::internal {

struct TextPlace {
  bool line_starts = false;  // the writer's lines are lines of the document
  bool link_text = false;    // inside a link's text
};

// Writes the words of `s`, escaped for `place`.
void write_text(std::string_view s, TextPlace place, MarkdownWriter& w);
// Writes `markdown`, a piece of inline Markdown, as words; where a word starts a line of the
// document, a block marker at its start is escaped.
void write_markdown_words(std::string_view markdown, MarkdownWriter& w);
// `text` with "[", "]" and "\" escaped (image descriptions).
std::string escape_brackets(std::string_view text);

}  // namespace html::internal
