/*
 * Finds a page's title by running the tokenizer only as far as the first title element that
 * counts, then collapsing the blanks in its text.
 */
#include <string>

#include "base/html/markdown.hpp"
#include "base/html/markdown_blocks.hpp"
#include "base/html/tokenizer.hpp"
#include "base/text/utf8.hpp"

namespace html {

namespace {

using namespace internal;

// The text of the first title element outside svg, math and template content.
std::string first_title(std::string_view page) {
  Tokenizer tokens(page);
  Token token;
  int foreign = 0;
  int templates = 0;
  while (tokens.next(token)) {
    // A text token still carries the name of the tag before it, so it is passed over before names
    // are compared.
    if (token.kind == TokenKind::kText) continue;
    const bool start = token.kind == TokenKind::kStartTag;
    if (token.name == "svg" || token.name == "math") {
      if (start && !token.self_closing) ++foreign;
      if (!start && foreign > 0) --foreign;
    } else if (token.name == "template") {
      // Unlike svg, a self-closed template is counted, since HTML ignores the slash there.
      if (start) ++templates;
      if (!start && templates > 0) --templates;
    } else if (start && token.name == "title" && foreign == 0 && templates == 0) {
      // An empty title is followed by its end tag, not text: the result is empty and no later
      // title is tried.
      if (token.self_closing || !tokens.next(token) || token.kind != TokenKind::kText) return {};
      return std::move(token.text);
    }
  }
  return {};
}

}  // namespace

std::string title(std::string_view document) {
  std::string text = text::is_valid_utf8(document) ? first_title(document)
                                                   : first_title(text::to_valid_utf8(document));
  collapse_blanks_in_place(text);
  return text;
}

}  // namespace html
