// HTML to Markdown: turns an HTML document (parsed by gumbo, as a browser would parse it) into
// Markdown text for a reader that cannot render HTML, and decodes HTML character references.
//
//   html::to_markdown("<h1>Hi</h1><p>See <a href=\"/x\">this</a></p>") == "# Hi\n\nSee [this](/x)"
//   html::unescape("A &amp; B &#x263a;") == "A & B \u263a"
//
// The dialect: ATX headings ("# "), paragraphs separated by one empty line, "- " and "1. "
// lists (nested ones indented under their item), "> " quotes, fenced code blocks (``` with the
// language of a "language-..." class), `inline code`, **strong**, *emphasis*, [links](href),
// ![images](src), "---" rules and pipe tables. Runs of white space in text collapse to one
// blank, as a browser shows them; "*" and "_" in text are escaped. Scripts, styles, the
// document head and other content that is never shown are left out. Elements nested deeper than
// a fixed limit contribute their text only, so the work stays iterative however deep the input.
//
// Input that is not valid UTF-8 is read with each invalid sequence as U+FFFD. Both functions are
// pure and may be called from any thread.
//
// A conversion is held to Limits: the parser's memory, the depth of the tree, the length of the
// Markdown, a time budget and a stop request, checked as it goes (also inside the parser, whose
// tree construction is quadratic on some hostile pages). A page that would pass one is refused with ConversionError,
// having used no more than the limits allow. The defaults keep any page of a few MiB within about
// 2 s and 256 MB.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace html {

// The bounds of one conversion.
struct Limits {
  // The parsed document tree and the parser's own state.
  std::size_t max_parser_bytes = 160 * 1024 * 1024;
  // Elements nested deeper than this: browsers stop nesting at 512, and the parser's work per
  // token grows with the depth.
  std::size_t max_depth = 256;
  // The Markdown, and each part of it built on the way.
  std::size_t max_markdown_bytes = 16 * 1024 * 1024;
  // Parsing and converting together.
  std::chrono::steady_clock::duration time_budget = std::chrono::seconds(2);
  // A stop request ends the conversion soon after.
  std::stop_token stop;
};

// A conversion refused at one of its Limits, or stopped; what() says which
// ("the page takes longer than 2000 ms to convert").
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Markdown form of `document`, without leading or trailing line breaks. Throws
// ConversionError at a limit and std::bad_alloc.
std::string to_markdown(std::string_view document, const Limits& limits = {});

// `text` with every character reference (named, decimal and hexadecimal, as the HTML standard
// reads them in text, including the legacy names without ";") replaced by its characters. CR and
// NUL are kept as they are; nothing else changes. Throws std::bad_alloc only.
std::string unescape(std::string_view text);

}  // namespace html
