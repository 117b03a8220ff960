// HTML to Markdown: turns an HTML document into Markdown text for a reader that cannot render
// HTML, takes a document's title and decodes HTML character references.
//
//   html::to_markdown("<h1>Hi</h1><p>See <a href=\"/x\">this</a></p>") == "# Hi\n\nSee [this](/x)"
//   html::title("<title> A\n  page </title>") == "A page"
//   html::unescape("A &amp; B &#x263a;") == "A & B \u263a"
//
// The dialect: ATX headings ("# "), paragraphs separated by one empty line, "- " and "1. "
// lists (nested ones indented under their item; reversed lists and items' values numbered as a
// browser numbers them), "> " quotes, fenced code blocks (``` with the language of a
// "language-..." class), `inline code`, **strong**, *emphasis*, ~~struck~~ (struck text inside
// struck text adds no markers), superscripts as "^" and their word (2^10, or ^(n+1) when it is
// more than letters and digits or a letter or digit follows: ^(1)st), subscripts as
// <sub>2</sub>, [links](href), ![images](src), "---" rules and pipe tables (the foot's rows
// last). Runs of white space in text collapse to one blank, as a browser shows them; each <br>
// ends a line (inside emphasis too), several in a row leave empty lines. Text is escaped only
// where Markdown would read it as syntax (see markdown_text.hpp: "*", backticks, "~", "_" that
// could open or close emphasis, brackets that could make a link, "<" that could start HTML, block
// markers at the start of a line). Scripts, styles, the document head, elements with a hidden
// attribute, what svg does not draw (all but its text elements) and other content that is never
// shown are left out; an HTML element inside svg ends it, as in a browser. Elements nested
// deeper than a fixed limit contribute their text only, a block's on lines of its own.
//
// Tables keep each value under its header: a cell spanning columns is followed by empty cells, a
// cell spanning rows is repeated in the rows it covers. A table whose cells hold blocks (a second
// paragraph, headings, lists, quotes, code blocks, rules, tables) lays out a page rather than
// holding data: its cells are written as blocks, one after another.
//
// The page is read in one pass, without building a tree: the end tags a browser would imply
// (paragraphs ended by the next block, list items by the next item, options by the next option,
// table cells and rows by the next cell or row, ...) are implied here too, inside content that is
// not shown as well, and an end tag closes the elements opened inside its element. Formatting
// elements are not reopened in later paragraphs, and misplaced table content is written before
// its table.
//
// A conversion is held to Limits. Past the depth of open elements (formatting elements such as
// <b> or <font> left open do not count: they do not nest the page) an element is flattened: its
// text joins the element around it, so a page of unclosed elements still converts; a flattened
// block still starts and ends its lines. One budget of
// work in bytes bounds time and memory: every token read and every byte written counts against
// it (the Markdown, table cells, link texts and every other part built on the way, and
// formatting elements held open beyond a few hundred), so that the same page gets the same
// answer on any machine under any load; and a stop request. A page that would pass the budget,
// or is stopped, is refused with ConversionError, having used no more than the limits allow.
//
// Input that is not valid UTF-8 is read with each invalid sequence as U+FFFD. The functions are
// pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace html {

// The bounds of one conversion.
struct Limits {
  // Elements nested deeper than this are flattened into the one around them (browsers stop
  // nesting at 512); formatting elements do not count.
  std::size_t max_depth = 256;
  // The work of the whole conversion: each token read counts 4 bytes, each byte written
  // (in the Markdown or any part of it built on the way) one. Ordinary pages of the URL fetch
  // tool's 5 MiB cap need at most about 15 MiB.
  std::size_t max_work_bytes = 24 * 1024 * 1024;
  // A stop request ends the conversion within a few tokens.
  std::stop_token stop;
};

// A conversion refused at its work budget, or stopped; what() says which and where
// ("the page needs more than 24 MiB of work to convert (stopped at byte 1234)").
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Markdown form of `document`, without leading or trailing line breaks. Throws
// ConversionError at a limit and std::bad_alloc.
std::string to_markdown(std::string_view document, const Limits& limits = {});

// The document's title: the text of its first title element outside svg, math and template
// content (a script's text never holds one), references decoded, on one line: runs of blanks
// collapse to one and none is left at either end. "" when there is none. Linear in the
// document; throws std::bad_alloc only.
std::string title(std::string_view document);

// `text` with every character reference (named, decimal and hexadecimal, as the HTML standard
// reads them in text, including the legacy names without ";") replaced by its characters, in
// one pass. Nothing else changes. Throws std::bad_alloc only.
std::string unescape(std::string_view text);

}  // namespace html
