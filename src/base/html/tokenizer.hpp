// The tokens of an HTML page, read left to right in one pass: start tags (with their
// attributes), end tags and text, with character references decoded, line breaks normalised to
// LF and NUL characters dropped. Comments (ended by "-->" or "--!>"), doctypes and processing
// instructions are skipped. The content of script, style, title, textarea and the other raw-text
// elements is read as text up to their end tag, as a browser reads it: a script's "<!--" and
// "<script" inside it hide a "</script>" written into a string. No position is looked at twice
// (apart from the few bytes of a tag name), so the work is linear in the page whatever it holds.
//
//   Tokenizer tokens("<p class=x>a &amp; b</p>");
//   Token t;
//   while (tokens.next(t)) ...   // start "p" {class=x}, text "a & b", end "p"
//
// Internal to src/base/html.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace html::internal {

enum class TokenKind { kStartTag, kEndTag, kText };

struct Attribute {
  std::string name;   // lower case
  std::string value;  // references decoded
};

// One token. Its buffers are reused by the next call of Tokenizer::next.
struct Token {
  TokenKind kind = TokenKind::kText;
  std::string name;                   // tags: the name in lower case
  std::string text;                   // text
  std::vector<Attribute> attributes;  // start tags: the first kMaxAttributes, in page order
  std::size_t attribute_count = 0;    // how many of `attributes` this token holds
  bool self_closing = false;          // a start tag ending in "/>"
  std::size_t offset = 0;             // where the token starts in the page, in bytes

  // The value of the first attribute called `name`, or nullptr.
  const std::string* attribute(std::string_view name) const;
};

class Tokenizer {
 public:
  // Attributes beyond this many on one tag are read and dropped.
  static constexpr std::size_t kMaxAttributes = 32;

  // `page` must outlive the tokenizer.
  explicit Tokenizer(std::string_view page) : page_(page) {}

  // The next token, or false at the end of the page.
  bool next(Token& token);

 private:
  enum class Content { kData, kRawText, kEscapableRawText, kPlainText };

  // The position after the comment whose text starts at `from` (after "<!--"): its "-->" or
  // "--!>", or the page's end.
  std::size_t comment_end(std::size_t from) const;
  std::size_t raw_text_end(std::size_t from) const;
  std::size_t script_end(std::size_t from) const;
  // Whether "</" and the name of the element whose raw content is read start at `at`.
  bool is_raw_end_tag(std::size_t at) const;
  // Whether `name` (lower case) is written at `at` in any case, and ends there.
  bool letters_match(std::size_t at, std::string_view name) const;
  bool text_until_markup(Token& token);
  bool raw_text(Token& token);
  bool tag(Token& token, bool end);
  void skip_until(char c);
  // Reads the attributes of a tag up to its ">"; false when the page ends first.
  bool attributes(Token& token, bool keep);
  void start_raw_content(const std::string& name);
  void finish_text(Token& token);

  std::string_view page_;
  std::size_t pos_ = 0;
  Content content_ = Content::kData;
  std::string raw_end_;  // the element whose raw content is being read
};

}  // namespace html::internal
