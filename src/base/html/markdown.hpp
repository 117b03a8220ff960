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
// pure and may be called from any thread. They throw std::bad_alloc only.
#pragma once

#include <string>
#include <string_view>

namespace html {

// The Markdown form of `document`, without leading or trailing line breaks.
std::string to_markdown(std::string_view document);

// `text` with every character reference (named, decimal and hexadecimal, as the HTML standard
// reads them in text, including the legacy names without ";") replaced by its characters. CR and
// NUL are kept as they are; nothing else changes.
std::string unescape(std::string_view text);

}  // namespace html
