// The pieces of Markdown that html::to_markdown writes whole once their element has ended:
// code blocks, inline code, links and images.
//
//   write_code_block("int x;\n", "cpp", w);   // ```cpp / int x; / ```
//
// Internal to src/base/html.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/html/markdown_text.hpp"
#include "base/html/markdown_writer.hpp"

namespace html::internal {

// The inline Markdown of an element's content on one line, and whether blanks surrounded it.
struct Inline {
  std::string text;
  bool leading_space = false;
  bool trailing_space = false;
};

bool is_blank(char c);
// Runs of blanks become one blank; none is left at either end.
void collapse_blanks_in_place(std::string& s);
// The same, but a run that holds a hard line break (two blanks and a line feed) becomes one
// line feed.
void collapse_blanks_keeping_breaks(std::string& s);

// The integer at the start of `s` after blanks, as the standard reads attribute values ("12px"
// is 12), held within [min, max]; `fallback` when there is none.
long parse_integer(std::string_view s, long min, long max, long fallback);
// The language of a "language-..." or "lang-..." class, or "".
std::string code_language(std::string_view classes);
void write_code_block(std::string code, std::string_view language, MarkdownWriter& w);
void write_inline_code(std::string code, MarkdownWriter& w);
void write_wrapped(const Inline& content, std::string_view open, std::string_view close,
                   MarkdownWriter& w);
void write_link(const Inline& content, std::string_view href, std::string_view title,
                MarkdownWriter& w);
// An image without a source gives its description as text written for `place`.
void write_image(std::string_view src, std::string_view alt, TextPlace place, MarkdownWriter& w);

}  // namespace html::internal
