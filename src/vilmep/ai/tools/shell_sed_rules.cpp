// The sed part of the option rules: in-place editing, script files, and a reader of sed scripts
// (GNU syntax, which BSD's is a subset of) that finds the commands writing files, reading files
// the script names, or running programs.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "vilmep/ai/tools/shell_program_rules.hpp"

namespace vilmep::ai::tools {

namespace {

using shell_options::abbreviates;
using shell_options::long_name;
using shell_options::short_letters;

constexpr std::string_view kInPlace =
    "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";
constexpr std::string_view kScript =
    "BLOCKED: The 'e', 'w' and 'W' commands and flags, and scripts that cannot be checked, are "
    "not allowed for the 'sed' command.";

// Long options that take no value or whose value is not a script.
constexpr std::string_view kPlainLongOptions[] = {
    "quiet",           "silent",     "regexp-extended", "null-data", "zero-terminated",
    "separate",        "unbuffered", "posix",           "debug",     "sandbox",
    "follow-symlinks", "help",       "version",         "binary",    "line-length"};

// Reads a sed script and says whether it is free of e, w and W and the s flags e and w. Any text
// it cannot place counts as unsafe.
class ScriptReader {
 public:
  explicit ScriptReader(std::string_view script) : s_(script) {}

  bool safe() {
    for (;;) {
      skip([](char c) { return c == ' ' || c == '\t' || c == '\n' || c == ';'; });
      if (at_end()) return true;
      if (peek() == '#') {
        skip_line();
        continue;
      }
      if (!address()) return false;
      skip_blanks();
      if (peek() == ',') {
        ++i_;
        skip_blanks();
        if (!address(/*second=*/true)) return false;
      }
      skip_blanks();
      while (peek() == '!') {
        ++i_;
        skip_blanks();
      }
      if (at_end() || !command(s_[i_++])) return false;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  template <class Pred>
  void skip(Pred pred) {
    while (!at_end() && pred(s_[i_]))
      ++i_;
  }
  void skip_blanks() {
    skip([](char c) { return c == ' ' || c == '\t'; });
  }
  void skip_digits() {
    skip([](char c) { return c >= '0' && c <= '9'; });
  }
  void skip_line() {
    skip([](char c) { return c != '\n'; });
  }
  // Labels and arguments end at ";", a blank or a line break: where GNU sed ends them at most.
  void skip_label() {
    skip([](char c) { return c != ';' && c != '\n' && c != ' ' && c != '\t'; });
  }

  // A text ended by `delim`, with backslash escapes; false at a line break or the end.
  bool delimited(char delim) {
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
        continue;
      }
      if (c == delim) return true;
      if (c == '\n') return false;
    }
    return false;
  }

  bool regex_address() {
    char delim = '/';
    if (peek() == '\\') {
      ++i_;
      delim = peek();
      if (at_end() || delim == '\n' || delim == '\\') return false;
    }
    ++i_;
    if (!delimited(delim)) return false;
    skip([](char c) { return c == 'I' || c == 'M'; });
    return true;
  }

  bool address(bool second = false) {
    const char c = peek();
    if (c >= '0' && c <= '9') {
      skip_digits();
      if (peek() == '~') {
        ++i_;
        skip_digits();
      }
      return true;
    }
    if (second && (c == '+' || c == '~')) {
      ++i_;
      skip_digits();
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') return regex_address();
    return !second;
  }

  // Text of a, i and c: to the end of the line, backslash-newline continuing it.
  void skip_text() {
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '\\' && !at_end()) {
        ++i_;
        continue;
      }
      if (c == '\n') return;
    }
  }

  bool substitution() {
    const char delim = peek();
    if (at_end() || delim == '\n' || delim == '\\') return false;
    ++i_;
    if (!delimited(delim) || !delimited(delim)) return false;
    for (;;) {
      const char flag = peek();
      if (flag == 'g' || flag == 'p' || flag == 'i' || flag == 'I' || flag == 'm' || flag == 'M' ||
          (flag >= '0' && flag <= '9')) {
        ++i_;
        continue;
      }
      return at_end() || flag == ';' || flag == '\n' || flag == ' ' || flag == '\t' ||
             flag == '}' || flag == '#';
    }
  }

  bool command(char c) {
    switch (c) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        return true;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skip_blanks();
        skip_digits();
        return true;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        skip_blanks();
        skip_label();
        return true;
      case 'a':
      case 'i':
      case 'c':
        skip_text();
        return true;
      case 's':
        return substitution();
      case 'y': {
        const char delim = peek();
        if (at_end() || delim == '\n' || delim == '\\') return false;
        ++i_;
        return delimited(delim) && delimited(delim);
      }
      default:  // e, w, W, the file reads r and R (their file is not judged) and anything unknown
        return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> check_sed_options(const Words& words) {
  // In-place editing first, wherever it stands, as the refusal names it.
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    const std::string_view word = words[i];
    if (short_letters(word).find('i') != std::string_view::npos) return std::string(kInPlace);
    const std::optional<std::string_view> name = long_name(word);
    if (name && abbreviates(*name, "in-place")) return std::string(kInPlace);
  }
  std::string script;
  bool has_script_option = false;
  std::vector<std::string_view> operands;
  bool options_end = false;
  auto add_script = [&](std::string_view text) {
    if (has_script_option) script += '\n';
    script += text;
    has_script_option = true;
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (options_end || word == "-" || word.empty() || word[0] != '-') {
      operands.push_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (const std::optional<std::string_view> name = long_name(word)) {
      const bool inline_value = word.find('=') != std::string_view::npos;
      if (abbreviates(*name, "expression")) {
        if (inline_value) {
          add_script(word.substr(word.find('=') + 1));
        } else if (i + 1 < words.size()) {
          add_script(words[++i]);
        } else {
          return std::string(kScript);
        }
        continue;
      }
      if (std::find(std::begin(kPlainLongOptions), std::end(kPlainLongOptions), *name) ==
          std::end(kPlainLongOptions))
        return option_not_allowed(word, words[0]);
      if (*name == "line-length" && !inline_value) ++i;
      continue;
    }
    const std::string_view letters = short_letters(word);
    for (std::size_t k = 0; k < letters.size(); ++k) {
      const char letter = letters[k];
      if (letter == 'e' || letter == 'l') {
        std::string_view value = letters.substr(k + 1);
        if (value.empty()) {
          if (i + 1 >= words.size()) return std::string(kScript);
          value = words[++i];
        }
        if (letter == 'e') add_script(value);
        break;
      }
      if (std::string_view("nsErzub").find(letter) == std::string_view::npos)
        return option_not_allowed(word, words[0]);
    }
  }
  if (!has_script_option && !operands.empty()) script = std::string(operands.front());
  if (!ScriptReader(script).safe()) return std::string(kScript);
  return std::nullopt;
}

}  // namespace vilmep::ai::tools
