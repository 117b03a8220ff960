// Replacement templates as re.sub reads them: parsed once against the pattern's groups, then
// expanded for each match.
#include <fmt/format.h>

#include "base/text/internal/py_regex_syntax.hpp"
#include "base/text/py_regex.hpp"
#include "base/text/utf8.hpp"

namespace text {

namespace {

constexpr int kMaxGroups = 1 << 30;  // Python refuses group numbers from here on

using internal::is_ascii_digit;
using internal::is_ascii_letter;
using internal::is_identifier;
using internal::is_octal_digit;

char32_t simple_escape(char32_t c) {
  switch (c) {
    case 'a':
      return 0x07;
    case 'b':
      return 0x08;
    case 'f':
      return 0x0c;
    case 'n':
      return 0x0a;
    case 'r':
      return 0x0d;
    case 't':
      return 0x09;
    case 'v':
      return 0x0b;
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

class TemplateParser {
 public:
  TemplateParser(std::string_view replacement, const PyRegex& regex,
                 std::vector<std::variant<std::string, int>>& pieces)
      : t_(decode(replacement)), regex_(regex), pieces_(pieces) {}

  void run() {
    while (i_ < t_.size()) {
      if (t_[i_] != '\\') {
        literal(t_[i_]);
        ++i_;
        continue;
      }
      if (i_ + 1 >= t_.size()) fail("bad escape (end of pattern)", i_);
      const char32_t c = t_[i_ + 1];
      if (c == 'g') {
        named_reference();
      } else if (c == '0') {
        octal(i_, i_ + 1);
      } else if (is_ascii_digit(c)) {
        numbered_reference();
      } else if (const char32_t e = simple_escape(c); e != 0) {
        literal(e);
        i_ += 2;
      } else if (is_ascii_letter(c)) {
        check_lookahead(i_ + 2);
        fail("bad escape " + piece(i_, i_ + 2), i_);
      } else {
        literal('\\');
        literal(c);
        i_ += 2;
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& message, std::size_t at) const {
    throw PyRegexError(message, at);
  }
  std::string piece(std::size_t from, std::size_t to) const {
    return encode(std::u32string_view(t_).substr(from, to - from));
  }
  // Python reads one token ahead, so a lone backslash that ends the template is reported
  // before what is wrong with the token in front of it, which ends at `next`.
  void check_lookahead(std::size_t next) const {
    if (next + 1 == t_.size() && t_[next] == '\\') fail("bad escape (end of pattern)", next);
  }
  void literal(char32_t c) {
    if (pieces_.empty() || !std::holds_alternative<std::string>(pieces_.back())) {
      pieces_.emplace_back(std::string());
    }
    append_utf8(std::get<std::string>(pieces_.back()), c);
  }
  void group(long long index, std::size_t at) {
    if (index > regex_.group_count()) fail(fmt::format("invalid group reference {}", index), at);
    pieces_.emplace_back(static_cast<int>(index));
  }

  // \0, \0o, \0oo or \ooo from `first_digit`; `start` is the backslash.
  void octal(std::size_t start, std::size_t first_digit) {
    const internal::OctalValue value = internal::read_octal(t_, first_digit);
    check_lookahead(value.end);
    if (value.code > 0377) {
      fail("octal escape value " + piece(start, value.end) + " outside of range 0-0o377", start);
    }
    literal(value.code);
    i_ = value.end;
  }

  void numbered_reference() {
    const std::size_t digits = i_ + 1;
    const char32_t first = t_[digits];
    const char32_t second = digits + 1 < t_.size() ? t_[digits + 1] : 0;
    const char32_t third = digits + 2 < t_.size() ? t_[digits + 2] : 0;
    if (is_octal_digit(first) && is_octal_digit(second) && is_octal_digit(third)) {
      octal(i_, digits);
      return;
    }
    long long index = first - '0';
    std::size_t end = digits + 1;
    if (is_ascii_digit(second)) {
      index = index * 10 + (second - '0');
      ++end;
    }
    check_lookahead(end);
    group(index, digits);
    i_ = end;
  }

  // \g<name> or \g<number>.
  void named_reference() {
    const std::size_t open = i_ + 2;
    if (open >= t_.size() || t_[open] != '<') fail("missing <", open);
    const std::size_t name_start = open + 1;
    std::size_t k = name_start;
    while (k < t_.size() && t_[k] != '>')
      ++k;
    const std::u32string_view name = std::u32string_view(t_).substr(name_start, k - name_start);
    if (k < t_.size()) check_lookahead(k + 1);
    if (name.empty()) fail("missing group name", name_start);
    if (k >= t_.size()) fail("missing >, unterminated name", name_start);
    i_ = k + 1;
    if (is_identifier(name)) {
      const std::optional<int> index = regex_.group_index(encode(name));
      if (!index) throw UnknownGroupNameError(fmt::format("unknown group name '{}'", encode(name)));
      pieces_.emplace_back(*index);
      return;
    }
    long long index = 0;
    for (char32_t c : name) {
      if (!is_ascii_digit(c)) {
        fail(fmt::format("bad character in group name '{}'", encode(name)), name_start);
      }
      index = std::min<long long>(index * 10 + (c - '0'), kMaxGroups);
    }
    group(index, name_start);
  }

  std::u32string t_;
  std::size_t i_ = 0;
  const PyRegex& regex_;
  std::vector<std::variant<std::string, int>>& pieces_;
};

}  // namespace

PyTemplate::PyTemplate(std::string_view replacement, const PyRegex& regex) {
  if (!is_valid_utf8(replacement)) throw PyRegexError("template is not valid UTF-8", 0);
  TemplateParser(replacement, regex, pieces_).run();
}

void PyTemplate::expand(const PyMatch& match, std::string& out) const {
  for (const auto& piece : pieces_) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out += *text;
    } else if (const std::optional<std::string_view> group = match.group(std::get<int>(piece))) {
      out += *group;
    }
  }
}

std::size_t PyTemplate::expanded_size(const PyMatch& match) const {
  std::size_t size = 0;
  for (const auto& piece : pieces_) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      size += text->size();
    } else if (const std::optional<std::string_view> group = match.group(std::get<int>(piece))) {
      size += group->size();
    }
  }
  return size;
}

}  // namespace text
