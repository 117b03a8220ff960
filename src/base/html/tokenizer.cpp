/*
 * Splits a page into tags and text by moving one position, pos_, forward through it. next() looks
 * at the character after a "<" to choose between a tag, something to skip and plain text, and
 * loops until a helper has a token to give. A start tag may switch content_ to a raw mode and
 * store its name in raw_end_; the following call then takes everything up to the matching end tag
 * as one text and switches back, except for plaintext, which runs to the end of the page. Text
 * goes through finish_text before it is returned, and the caller's token buffers are refilled in
 * place.
 */
#include "base/html/tokenizer.hpp"

#include <cstring>

#include "base/html/entities.hpp"

namespace html::internal {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Changes ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through intact.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// An "=" does not end a name here, so "<a=b>" has the tag name "a=b"; attributes() tests for "="
// itself.
bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>';
}

}  // namespace

// Only the first attribute_count entries belong to this token; any after them are left over from
// earlier tags. `wanted` must be in lower case, as the stored names are. The pointer is good until
// the token is filled again.
const std::string* Token::attribute(std::string_view wanted) const {
  for (std::size_t i = 0; i < attribute_count; ++i) {
    if (attributes[i].name == wanted) return &attributes[i].value;
  }
  return nullptr;
}

bool Tokenizer::next(Token& token) {
  while (pos_ < page_.size()) {
    // Set on each pass, so after a skipped comment the offset is that of the token returned, not
    // of the comment. kind, name and text are not reset here: a tag keeps the old text and a text
    // token the old name.
    token.offset = pos_;
    token.self_closing = false;
    token.attribute_count = 0;
    if (content_ != Content::kData) {
      // False means no text was left, as in "<style></style>". content_ is then back at kData and
      // the next pass reads the end tag, or, for plaintext, the page is used up.
      if (raw_text(token)) return true;
      continue;
    }
    if (page_[pos_] != '<') {
      if (text_until_markup(token)) return true;
      continue;
    }
    // At "<".
    const char next = pos_ + 1 < page_.size() ? page_[pos_ + 1] : '\0';
    if (is_letter(next)) {
      ++pos_;
      if (tag(token, /*end=*/false)) return true;
      continue;
    }
    if (next == '/') {
      const char after = pos_ + 2 < page_.size() ? page_[pos_ + 2] : '\0';
      if (is_letter(after)) {
        pos_ += 2;
        if (tag(token, /*end=*/true)) return true;
        continue;
      }
      if (after == '>') {
        pos_ += 3;
        continue;
      }
      skip_until('>');  // a bogus comment
      continue;
    }
    if (next == '!') {
      if (page_.compare(pos_ + 2, 2, "--") == 0) {
        pos_ = comment_end(pos_ + 4);
        continue;
      }
      skip_until('>');  // a doctype, CDATA or bogus comment
      continue;
    }
    if (next == '?') {
      skip_until('>');
      continue;
    }
    // A "<" before anything else, as in "<3", or as the last character of the page, is kept as
    // text.
    if (text_until_markup(token)) return true;
  }
  return false;
}

std::size_t Tokenizer::comment_end(std::size_t from) const {
  // "<!-->" and "<!--->" end at once.
  if (page_.compare(from, 1, ">") == 0) return from + 1;
  if (page_.compare(from, 2, "->") == 0) return from + 2;
  // Two dashes or more, then ">" or "!>".
  for (std::size_t at = from;;) {
    // The whole run of dashes is passed before the test, so "--->" ends a comment; "-- >" does
    // not, and the search goes on behind it.
    at = page_.find("--", at);
    if (at == std::string_view::npos) return page_.size();
    while (at < page_.size() && page_[at] == '-')
      ++at;
    if (page_.compare(at, 1, ">") == 0) return at + 1;
    if (page_.compare(at, 2, "!>") == 0) return at + 2;
  }
}

// Where the end tag of the element whose raw content starts at `from` starts, or the page's end.
std::size_t Tokenizer::raw_text_end(std::size_t from) const {
  // The end tag of another element, such as "</b>" inside a style, is stepped over as content.
  for (;;) {
    const std::size_t at = page_.find("</", from);
    if (at == std::string_view::npos) return page_.size();
    if (is_raw_end_tag(at)) return at;
    from = at + 2;
  }
}

bool Tokenizer::is_raw_end_tag(std::size_t at) const {
  if (page_.compare(at, 2, "</") != 0) return false;
  return letters_match(at + 2, raw_end_);
}

bool Tokenizer::letters_match(std::size_t at, std::string_view name) const {
  std::size_t k = 0;
  while (k < name.size() && at + k < page_.size() && lower(page_[at + k]) == name[k])
    ++k;
  // The name must stop here, so "</scripts>" does not close a script. The end of the page counts
  // as a stop too.
  return k == name.size() && (at + k == page_.size() || ends_name(page_[at + k]));
}

// The script data states of the standard: inside "<!--", a "<script" starts text in which
// "</script>" does not end the element, until its own "</script" or "-->".
std::size_t Tokenizer::script_end(std::size_t from) const {
  // In "<!--<script></script>--></script>" the states run kEscaped, kDoubleEscaped, back to
  // kEscaped at the first end tag, kData at "-->", and the last "</script>" ends the element. In
  // kEscaped alone an end tag already ends it.
  enum class State { kData, kEscaped, kDoubleEscaped };
  State state = State::kData;
  int dashes = 0;  // the dashes just read inside an escape, up to two
  std::size_t at = from;
  while (at < page_.size()) {
    if (state == State::kData) {
      at = page_.find('<', at);
      if (at == std::string_view::npos) return page_.size();
      if (is_raw_end_tag(at)) return at;
      if (page_.compare(at, 4, "<!--") == 0) {
        state = State::kEscaped;
        // The dashes of "<!--" itself count, so "<!-->" opens and closes the escape at once.
        dashes = 2;
        at += 4;
        continue;
      }
      ++at;
      continue;
    }
    const std::size_t mark = page_.find_first_of("-<>", at);
    if (mark == std::string_view::npos) return page_.size();
    // Other characters in between break the run of dashes, so "--x>" does not close the escape.
    if (mark > at) dashes = 0;
    at = mark;
    const char c = page_[at];
    if (c == '-') {
      dashes = dashes < 2 ? dashes + 1 : 2;
      ++at;
      continue;
    }
    if (c == '>') {
      if (dashes == 2) state = State::kData;
      dashes = 0;
      ++at;
      continue;
    }
    dashes = 0;
    if (state == State::kEscaped) {
      if (is_raw_end_tag(at)) return at;
      if (at + 1 < page_.size() && is_letter(page_[at + 1]) && letters_match(at + 1, "script")) {
        state = State::kDoubleEscaped;
        // When the name ends the page there is no such character; `at` then lies one past the size
        // and the loop stops.
        at += 8;  // "<script" and the character after it
        continue;
      }
    } else if (page_.compare(at, 2, "</") == 0 && letters_match(at + 2, "script")) {
      state = State::kEscaped;
      at += 9;  // "</script" and the character after it
      continue;
    }
    ++at;
  }
  return page_.size();
}

// Quotes are not heeded: the first such character ends the skip, and if there is none the rest of
// the page is skipped.
void Tokenizer::skip_until(char c) {
  std::size_t end = page_.find(c, pos_);
  pos_ = end == std::string_view::npos ? page_.size() : end + 1;
}

// Text up to the next "<" that starts markup; a "<" that does not is text.
bool Tokenizer::text_until_markup(Token& token) {
  // Starting one past pos_ guarantees progress when pos_ is at a "<" that next() has judged to be
  // text.
  std::size_t end = pos_ + 1;
  for (;;) {
    end = page_.find('<', end);
    if (end == std::string_view::npos || end + 1 >= page_.size()) {
      end = page_.size();
      break;
    }
    const char next = page_[end + 1];
    if (is_letter(next) || next == '/' || next == '!' || next == '?') break;
    ++end;
  }
  token.kind = TokenKind::kText;
  token.text.clear();
  append_decoded(token.text, page_.substr(pos_, end - pos_), Context::kText);
  pos_ = end;
  finish_text(token);
  return !token.text.empty();
}

// Line breaks as LF, without NUL characters.
void Tokenizer::finish_text(Token& token) {
  std::string& s = token.text;
  // The length is given because the NUL would otherwise cut the literal short.
  if (s.find_first_of(std::string_view("\r\0", 2)) == std::string::npos) return;
  // Compacts in place: out never passes i, so no unread character is overwritten. "a\r\nb" becomes
  // "a\nb", while "\r\r" becomes two line feeds.
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\0') continue;
    if (c == '\r') {
      s[out++] = '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      continue;
    }
    s[out++] = c;
  }
  s.resize(out);
}

// The content of a raw-text element up to its end tag, which is read next.
bool Tokenizer::raw_text(Token& token) {
  std::size_t end = page_.size();
  // A script needs its own scan because of its escapes; plaintext has no end tag and keeps `end`
  // at the end of the page.
  if (content_ == Content::kRawText && raw_end_ == "script") {
    end = script_end(pos_);
  } else if (content_ != Content::kPlainText) {
    end = raw_text_end(pos_);
  }
  token.kind = TokenKind::kText;
  token.text.clear();
  const std::string_view content = page_.substr(pos_, end - pos_);
  if (content_ == Content::kEscapableRawText) {
    append_decoded(token.text, content, Context::kText);
  } else {
    token.text.append(content);
  }
  pos_ = end;
  // pos_ is now at the "</", which next() must read as ordinary markup.
  if (content_ != Content::kPlainText) content_ = Content::kData;
  finish_text(token);
  return !token.text.empty();
}

void Tokenizer::start_raw_content(const std::string& tag_name) {
  static constexpr std::string_view kRawText[] = {"script",  "style",    "xmp",     "iframe",
                                                  "noembed", "noframes", "noscript"};
  const std::string_view name = tag_name;
  // The shortest name that matters below is xmp, with three letters.
  if (name.size() < 3) return;  // the names of most elements
  // The name alone decides, as the tokenizer does not know the enclosing element: a title inside
  // svg is read the same way.
  if (name == "title" || name == "textarea") {
    content_ = Content::kEscapableRawText;
  } else if (name == "plaintext") {
    content_ = Content::kPlainText;
  } else {
    bool raw = false;
    for (std::string_view r : kRawText)
      raw = raw || name == r;
    if (!raw) return;
    content_ = Content::kRawText;
  }
  raw_end_ = name;
}

// A tag from its name on; `pos_` is at the name's first letter.
bool Tokenizer::tag(Token& token, bool end) {
  token.kind = end ? TokenKind::kEndTag : TokenKind::kStartTag;
  token.name.clear();
  while (pos_ < page_.size() && !ends_name(page_[pos_])) {
    token.name += lower(page_[pos_]);
    ++pos_;
  }
  // The attributes of an end tag are parsed too, though not kept, since a ">" inside a quoted
  // value must not end the tag.
  if (!attributes(token, !end)) return false;  // a tag cut off by the end of the page
  // A self-closed one (an SVG <title/>, <style/>) has no content to read.
  if (!end && !token.self_closing) start_raw_content(token.name);
  return true;
}

bool Tokenizer::attributes(Token& token, bool keep) {
  for (;;) {
    while (pos_ < page_.size() && (is_space(page_[pos_]) || page_[pos_] == '/')) {
      // Only a slash directly before ">" counts. In "<a href=x/>" the slash belongs to the
      // unquoted value "x/", so that tag is not self-closing.
      if (page_[pos_] == '/' && pos_ + 1 < page_.size() && page_[pos_ + 1] == '>') {
        token.self_closing = true;
      }
      ++pos_;
    }
    if (pos_ >= page_.size()) return false;
    if (page_[pos_] == '>') {
      ++pos_;
      return true;
    }
    // Taking one character unconditionally keeps the loop moving. "<p =a=b>" has an attribute "=a"
    // with the value "b".
    const std::size_t name_at = pos_;
    ++pos_;  // a first "=" belongs to the name
    while (pos_ < page_.size() && !ends_name(page_[pos_]) && page_[pos_] != '=')
      ++pos_;
    const std::string_view name = page_.substr(name_at, pos_ - name_at);
    while (pos_ < page_.size() && is_space(page_[pos_]))
      ++pos_;
    // Stays empty for an attribute without "=", as in "<input disabled>".
    std::string_view value;
    if (pos_ < page_.size() && page_[pos_] == '=') {
      ++pos_;
      while (pos_ < page_.size() && is_space(page_[pos_]))
        ++pos_;
      if (pos_ >= page_.size()) return false;
      const char quote = page_[pos_];
      if (quote == '"' || quote == '\'') {
        const std::size_t close = page_.find(quote, pos_ + 1);
        if (close == std::string_view::npos) return false;
        value = page_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
      } else {
        const std::size_t value_at = pos_;
        while (pos_ < page_.size() && !is_space(page_[pos_]) && page_[pos_] != '>')
          ++pos_;
        value = page_.substr(value_at, pos_ - value_at);
      }
    }
    // Dropping happens only after parsing, so pos_ still reaches the ">" of a tag with more than
    // 32 attributes.
    if (!keep || token.attribute_count >= kMaxAttributes) continue;
    // The vector only grows, so its strings can be reused from tag to tag; attribute_count, not
    // size(), tells which entries are current.
    if (token.attributes.size() <= token.attribute_count) token.attributes.emplace_back();
    Attribute& a = token.attributes[token.attribute_count++];
    a.name.clear();
    for (char c : name)
      a.name += lower(c);
    a.value.clear();
    append_decoded(a.value, value, Context::kAttribute);
  }
}

}  // namespace html::internal
