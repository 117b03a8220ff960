// Rewrites Python `re` syntax into PCRE2 syntax: a single left-to-right pass that knows whether
// it is inside a character class, so that escapes, "[" and "(?" are read as Python reads them.
#include "base/text/internal/py_regex_syntax.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/text/py_regex.hpp"
#include "base/text/utf8.hpp"

namespace text::internal {

namespace {

bool is_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Translator {
 public:
  explicit Translator(std::string_view pattern) : p_(decode(pattern)) {
    out_.original_length = p_.size();
  }

  TranslatedPattern run() {
    while (i_ < p_.size()) {
      const char32_t c = p_[i_];
      token_at_start_ = only_flags_so_far_;
      if (!(verbose_ && (c == ' ' || c == '\t' || c == '\n'))) only_flags_so_far_ = false;
      if (c == '\\') {
        escape();
      } else if (in_class_) {
        class_character(c);
      } else if (c == '[') {
        open_class();
      } else if (c == '(') {
        open_group();
      } else if (c == ')') {
        if (!open_.empty()) open_.pop_back();
        emit(")", i_);
        ++i_;
      } else if (c == '{' && repeat_without_minimum()) {
        continue;
      } else {
        emit_cp(c, i_);
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(const std::string& message, std::size_t at) const {
    throw PyRegexError(message, at);
  }
  bool at(std::size_t k, char32_t c) const { return k < p_.size() && p_[k] == c; }
  char32_t peek(std::size_t k) const { return k < p_.size() ? p_[k] : 0; }

  void emit(std::string_view s, std::size_t from) {
    out_.pattern += s;
    out_.origin.insert(out_.origin.end(), s.size(), from);
  }
  void emit_cp(char32_t c, std::size_t from) {
    std::string s;
    append_utf8(s, c);
    emit(s, from);
  }
  void emit_char_code(std::uint32_t code, std::size_t from) {
    emit(fmt::format("\\x{{{:x}}}", code), from);
  }
  std::string original(std::size_t from, std::size_t to) const {
    return encode(std::u32string_view(p_).substr(from, to - from));
  }

  void class_character(char32_t c) {
    if (c == '[') {
      emit("\\[", i_);  // Python has no POSIX classes: "[:" is two characters
    } else if (c == ']' && i_ != class_body_start_) {
      in_class_ = false;
      emit("]", i_);
    } else {
      emit_cp(c, i_);
    }
    ++i_;
  }

  void open_class() {
    emit("[", i_);
    ++i_;
    if (at(i_, '^')) {
      emit("^", i_);
      ++i_;
    }
    in_class_ = true;
    class_body_start_ = i_;
  }

  // "{,n}" and "{,}": Python reads a missing minimum as 0.
  bool repeat_without_minimum() {
    if (!at(i_ + 1, ',')) return false;
    std::size_t k = i_ + 2;
    while (k < p_.size() && is_ascii_digit(p_[k]))
      ++k;
    if (!at(k, '}')) return false;
    emit("{0," + original(i_ + 2, k) + "}", i_);
    i_ = k + 1;
    return true;
  }

  std::u32string_view read_name(std::size_t from, char32_t terminator, std::size_t& end) const {
    std::size_t k = from;
    while (k < p_.size() && p_[k] != terminator)
      ++k;
    if (k >= p_.size()) {
      fail(terminator == '>' ? "missing >, unterminated name" : "missing ), unterminated name",
           from);
    }
    const std::u32string_view name = std::u32string_view(p_).substr(from, k - from);
    if (name.empty()) fail("missing group name", from);
    if (!is_identifier(name)) {
      fail(fmt::format("bad character in group name '{}'", encode(name)), from);
    }
    end = k;
    return name;
  }

  void open_group() {
    const std::size_t start = i_;
    if (!at(i_ + 1, '?')) {
      if (at(i_ + 1, '*')) fail("nothing to repeat", i_ + 1);
      open_.push_back(++groups_);
      emit("(", i_);
      ++i_;
      return;
    }
    const char32_t kind = peek(i_ + 2);
    switch (kind) {
      case ':':
      case '=':
      case '!':
      case '>':
        open_.push_back(0);
        emit(original(i_, i_ + 3), start);
        i_ += 3;
        return;
      case '(':
        condition(start);
        return;
      case '<':
        if (at(i_ + 3, '=') || at(i_ + 3, '!')) {
          open_.push_back(0);
          emit(original(i_, i_ + 4), start);
          i_ += 4;
          return;
        }
        fail("unknown extension ?<" + original(i_ + 3, std::min(i_ + 4, p_.size())), i_ + 1);
      case '#': {
        std::size_t k = i_ + 3;
        while (k < p_.size() && p_[k] != ')')
          ++k;
        if (k >= p_.size()) fail("missing ), unterminated comment", start);
        i_ = k + 1;  // a comment adds nothing
        return;
      }
      case 'P':
        named_group(start);
        return;
      default:
        inline_flags(start);
    }
  }

  void named_group(std::size_t start) {
    std::size_t end = 0;
    if (at(i_ + 3, '<')) {
      const std::u32string_view name = read_name(i_ + 4, '>', end);
      if (names_.contains(std::u32string(name))) {
        fail(fmt::format("redefinition of group name '{}' as group {}; was group {}", encode(name),
                         groups_ + 1, names_.at(std::u32string(name))),
             i_ + 4);
      }
      names_.emplace(name, ++groups_);
      open_.push_back(groups_);
      emit("(?P<" + encode(name) + ">", start);
    } else if (at(i_ + 3, '=')) {
      const std::u32string_view name = read_name(i_ + 4, ')', end);
      const auto it = names_.find(std::u32string(name));
      if (it == names_.end()) fail(fmt::format("unknown group name '{}'", encode(name)), i_ + 4);
      if (is_open(it->second)) fail("cannot refer to an open group", i_ + 4);
      emit("(?P=" + encode(name) + ")", start);
    } else {
      fail("unknown extension ?P" + original(i_ + 3, std::min(i_ + 4, p_.size())), i_ + 1);
    }
    i_ = end + 1;
  }

  // "(?imsx-imsx:" or "(?imsx)"; "u" is what str patterns do anyway.
  void inline_flags(std::size_t start) {
    std::size_t k = i_ + 2;
    std::string flags;
    while (k < p_.size() && (is_ascii_letter(p_[k]) || p_[k] == '-')) {
      const char32_t f = p_[k];
      if (f == 'a') fail("the ASCII-only flag (?a) is not supported", k);
      if (f == 'L') fail("bad inline flag: cannot use 'L' flag with a str pattern", k);
      if (f != 'i' && f != 'm' && f != 's' && f != 'x' && f != 'u' && f != '-') {
        fail("unknown flag", k);
      }
      if (f != 'u') flags += static_cast<char>(f);
      ++k;
    }
    if (k == i_ + 2) {
      fail(k < p_.size() ? "unknown extension ?" + original(k, k + 1) : "unexpected end of pattern",
           i_ + 1);
    }
    if (!at(k, ')') && !at(k, ':')) fail("missing -, : or )", k);
    if (at(k, ')')) {
      if (!token_at_start_) fail("global flags not at the start of the expression", start);
      only_flags_so_far_ = true;
      if (flags.find('x') != std::string::npos) verbose_ = true;
      i_ = k + 1;
      if (!flags.empty()) emit("(?" + flags + ")", start);
      return;
    }
    open_.push_back(0);
    emit("(?" + flags + ":", start);
    i_ = k + 1;
  }

  bool is_open(int group) const {
    return std::find(open_.begin(), open_.end(), group) != open_.end();
  }

  // "(?(" condition ")": the condition is copied as written, PCRE2 checks it.
  void condition(std::size_t start) {
    std::size_t k = i_ + 3;
    while (k < p_.size() && p_[k] != ')')
      ++k;
    if (k >= p_.size()) fail("missing ), unterminated name", i_ + 3);
    open_.push_back(0);
    emit(original(i_, k + 1), start);
    i_ = k + 1;
  }

  // \x, \u and \U with exactly `digits` hex digits.
  void hex_escape(std::size_t digits) {
    const std::size_t start = i_;
    std::uint32_t code = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char32_t h = peek(i_ + 2 + k);
      if (!is_hex_digit(h)) {
        fail("incomplete escape " + original(start, std::min(i_ + 2 + k, p_.size())), start);
      }
      code = code * 16 +
             static_cast<std::uint32_t>(is_ascii_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (code > 0x10FFFF) fail("bad escape " + original(start, i_ + 2 + digits), start);
    emit_char_code(code, start);
    i_ += 2 + digits;
  }

  // Up to three octal digits from i_ + 1 as one character.
  void octal_escape() {
    const std::size_t start = i_;
    const OctalValue value = read_octal(p_, i_ + 1);
    if (value.code > 0377) {
      fail("octal escape value " + original(start, value.end) + " outside of range 0-0o377", start);
    }
    emit_char_code(value.code, start);
    i_ = value.end;
  }

  void digit_escape(char32_t d) {
    const std::size_t start = i_;
    if (in_class_) {
      if (!is_octal_digit(d)) fail("bad escape " + original(start, start + 2), start);
      octal_escape();
      return;
    }
    if (d == '0') {
      octal_escape();
      return;
    }
    const char32_t second = peek(i_ + 2);
    if (is_octal_digit(d) && is_octal_digit(second) && is_octal_digit(peek(i_ + 3))) {
      octal_escape();
      return;
    }
    const std::size_t length = is_ascii_digit(second) ? 2 : 1;
    const int group = static_cast<int>(d - '0') * (length == 2 ? 10 : 1) +
                      (length == 2 ? static_cast<int>(second - '0') : 0);
    if (group > groups_) fail(fmt::format("invalid group reference {}", group), i_ + 1);
    if (is_open(group)) fail("cannot refer to an open group", start);
    // \g{N}: PCRE2 would read some two-digit references as octal.
    emit("\\g{" + original(i_ + 1, i_ + 1 + length) + "}", start);
    i_ += 1 + length;
  }

  void escape() {
    const std::size_t start = i_;
    if (i_ + 1 >= p_.size()) fail("bad escape (end of pattern)", start);
    const char32_t d = p_[i_ + 1];
    if (is_ascii_digit(d)) {
      digit_escape(d);
      return;
    }
    if (!is_ascii_letter(d)) {
      if (d < 0x80) emit("\\", start);
      emit_cp(d, start);
      i_ += 2;
      return;
    }
    switch (d) {
      case 'x':
        hex_escape(2);
        return;
      case 'u':
        hex_escape(4);
        return;
      case 'U':
        hex_escape(8);
        return;
      case 'a':
        emit_char_code(0x07, start);
        break;
      case 'v':
        emit_char_code(0x0b, start);
        break;
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
        emit(original(start, start + 2), start);
        break;
      case 'b':
        if (in_class_) {
          emit_char_code(0x08, start);
        } else {
          emit("\\b", start);
        }
        break;
      case 'A':
      case 'B':
      case 'Z':
        if (in_class_) fail("bad escape " + original(start, start + 2), start);
        emit(d == 'Z' ? "\\z" : original(start, start + 2), start);
        break;
      case 'N':
        fail("bad escape \\N: named characters are not supported", start);
      default:
        fail("bad escape " + original(start, start + 2), start);
    }
    i_ += 2;
  }

  std::u32string p_;
  std::size_t i_ = 0;
  bool in_class_ = false;
  std::size_t class_body_start_ = 0;
  int groups_ = 0;                       // capturing groups opened so far
  std::vector<int> open_;                // the groups not yet closed (0: not capturing)
  std::map<std::u32string, int> names_;  // group names defined so far
  bool only_flags_so_far_ = true;        // nothing but global flag groups read yet
  bool token_at_start_ = true;           // ... before the current token
  bool verbose_ = false;                 // a global "x" flag was set
  TranslatedPattern out_;
};

}  // namespace

bool is_identifier(std::u32string_view name) {
  if (name.empty() || is_ascii_digit(name[0])) return false;
  for (char32_t c : name) {
    if (c < 0x80 && !is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

OctalValue read_octal(std::u32string_view text, std::size_t from) {
  OctalValue value{0, from};
  while (value.end < text.size() && value.end < from + 3 && is_octal_digit(text[value.end])) {
    value.code = value.code * 8 + static_cast<std::uint32_t>(text[value.end] - '0');
    ++value.end;
  }
  return value;
}

TranslatedPattern translate_python_pattern(std::string_view pattern) {
  if (!is_valid_utf8(pattern)) throw PyRegexError("pattern is not valid UTF-8", 0);
  return Translator(pattern).run();
}

}  // namespace text::internal
