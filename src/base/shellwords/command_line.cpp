/*
 * Reads the line in one left-to-right pass, building a word, then a simple command, then the list
 * of commands. Characters gather in word_ until a blank, an operator or a redirection ends it;
 * end_word() then files it under the command's words or, when pending_op_ is set, as that
 * redirection's target. Each handler called by step() moves i_ past what it consumed, or returns
 * false for an unreadable line, which read() turns into nullopt. The word's flags are set while
 * characters arrive, because quote removal loses what they depend on.
 */
#include "base/shellwords/command_line.hpp"

#include <algorithm>

namespace shellwords {

namespace {

// "&&" and "||" are read as two single operators: the second ends an empty command, which
// end_command() drops.
bool is_operator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '\n';
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether a "$" followed by `next` starts an expansion; `quoted` inside double quotes, where
// bash's $'...' and $"..." are not special.
bool starts_expansion(char next, bool quoted) {
  if (is_name_start(next) || (next >= '0' && next <= '9')) return true;
  // The view excludes the literal's terminating NUL, so the '\0' that peek() gives at the end of
  // the line is not found and a trailing "$" stays literal.
  if (std::string_view("{([@*#?-$!").find(next) != std::string_view::npos) return true;
  return !quoted && (next == '\'' || next == '"');
}

class Reader {
 public:
  explicit Reader(std::string_view line) : line_(line) {}

  std::optional<std::vector<SimpleCommand>> read() {
    while (i_ < line_.size()) {
      if (!step()) return std::nullopt;
    }
    // The line's end closes the last command as an operator would, and fails for "cat <".
    if (!end_command()) return std::nullopt;
    return std::move(commands_);
  }

 private:
  char peek(std::size_t ahead = 0) const {
    return i_ + ahead < line_.size() ? line_[i_ + ahead] : '\0';
  }
  bool at_end(std::size_t ahead = 0) const { return i_ + ahead >= line_.size(); }

  void begin_word() { in_word_ = true; }

  void append(char c, bool quoted) {
    begin_word();
    if (quoted) {
      word_.quoted = true;
    } else if (c == '*' || c == '?' || c == '[') {
      // Matches of "--name=*.py" all begin with "--name=": the same option with another value.
      const std::string& before = word_.text;
      // Only the text before the first unquoted pattern character counts, as all matches begin
      // with it: "-*" sets option_glob, "a*" and "--name=*.py" do not.
      const bool option_value = before.starts_with("--") && before.find('=') != std::string::npos;
      if (!word_.globs && !option_value &&
          (before.empty() || before.front() == '-' || before.front() == '+'))
        word_.option_glob = true;
      word_.globs = true;
    } else if (c == '{') {
      brace_open_ = true;
      brace_separator_ = false;
    } else if (c == '}' && brace_open_ && brace_separator_) {
      word_.braces = true;
    }
    // The second dot of ".." is recognised by the dot already ending the text, so this runs before
    // c is added. In {1..3} it sets the separator and "}" then sets braces; {a} has no separator
    // and stays plain.
    if (brace_open_ && (c == ',' || (c == '.' && !word_.text.empty() && word_.text.back() == '.')))
      brace_separator_ = true;
    word_.text += c;
  }

  void end_word() {
    // in_word_ decides, not the text, so '' still yields an empty word.
    if (!in_word_) return;
    if (pending_op_) {
      current_.redirections.push_back({std::move(*pending_op_), std::move(word_)});
      pending_op_.reset();
    } else {
      current_.words.push_back(std::move(word_));
    }
    word_ = Word{};
    in_word_ = false;
    brace_open_ = brace_separator_ = false;
  }

  bool end_command() {
    // Must come before the check below: in "cat <a;" the word "a" is still open and is the target.
    end_word();
    if (pending_op_) return false;  // a redirection without its target
    if (!current_.words.empty() || !current_.redirections.empty())
      commands_.push_back(std::move(current_));
    current_ = SimpleCommand{};
    return true;
  }

  bool step() {
    const char c = peek();
    if (c == '\0') return false;
    if (c == '\\') return escaped();
    if (c == '\'') return single_quoted();
    if (c == '"') return double_quoted();
    if (c == ' ' || c == '\t') {
      end_word();
      ++i_;
      return true;
    }
    if (is_operator(c)) {
      ++i_;
      return end_command();
    }
    if (c == '<' || c == '>') return redirection();
    if (c == '#' && !in_word_) return comment();
    // Only the "$" is handled here; what follows is read as usual. So "echo $(rm x)" gives
    // {"echo", "$"} and {"rm", "x"}, since the parentheses are operators.
    if (c == '$' && starts_expansion(peek(1), /*quoted=*/false)) word_.expands = true;
    if (c == '`') word_.expands = true;
    append(c, /*quoted=*/false);
    ++i_;
    return true;
  }

  // A "#" that begins a word begins a comment: the shell skips to the line break, which still
  // ends the command. A NUL byte there still makes the line unreadable.
  bool comment() {
    const std::size_t end = std::min(line_.find('\n', i_), line_.size());
    if (line_.substr(i_, end - i_).find('\0') != std::string_view::npos) return false;
    i_ = end;
    return true;
  }

  bool escaped() {
    if (at_end(1)) return false;  // a backslash at the very end
    const char next = peek(1);
    i_ += 2;
    // The word is neither begun nor ended, so a word split by a continuation stays one word.
    if (next == '\n') return true;  // line continuation: both characters vanish
    append(next, /*quoted=*/true);
    return true;
  }

  bool single_quoted() {
    const std::size_t close = line_.find('\'', i_ + 1);
    if (close == std::string_view::npos) return false;
    begin_word();
    word_.quoted = true;
    for (std::size_t k = i_ + 1; k < close; ++k) {
      if (line_[k] == '\0') return false;
      append(line_[k], /*quoted=*/true);
    }
    i_ = close + 1;
    return true;
  }

  bool double_quoted() {
    begin_word();
    word_.quoted = true;
    ++i_;
    for (;;) {
      if (at_end()) return false;
      const char d = peek();
      if (d == '\0') return false;
      if (d == '"') {
        ++i_;
        return true;
      }
      // Before other characters the backslash stays in the text. An escaped "$" or backtick skips
      // the expansion test below.
      if (d == '\\' && !at_end(1) &&
          std::string_view("$`\"\\\n").find(peek(1)) != std::string_view::npos) {
        if (peek(1) != '\n') append(peek(1), /*quoted=*/true);
        i_ += 2;
        continue;
      }
      if ((d == '$' && starts_expansion(peek(1), /*quoted=*/true)) || d == '`')
        word_.expands = true;
      append(d, /*quoted=*/true);
      ++i_;
    }
  }

  bool redirection() {
    // A word of unquoted digits right before the operator is its descriptor number.
    const bool descriptor = in_word_ && !word_.quoted && !word_.text.empty() &&
                            std::all_of(word_.text.begin(), word_.text.end(),
                                        [](char d) { return d >= '0' && d <= '9'; });
    // In "2>err" the 2 is dropped and not recorded; in "a2>err" the word "a2" is kept as an
    // argument.
    if (descriptor) {
      word_ = Word{};
      in_word_ = false;
    }
    end_word();
    if (pending_op_) return false;  // an operator where a target was due
    std::string op(1, peek());
    ++i_;
    const char next = peek();
    if (op == "<" && (next == '<' || next == '&' || next == '>')) {
      op += next;
      ++i_;
      if (op == "<<" && peek() == '-') {
        op += '-';
        ++i_;
      }
    } else if (op == ">" && (next == '>' || next == '&' || next == '|')) {
      op += next;
      ++i_;
    }
    // Set only after end_word() above, or the word before the operator would become its target.
    pending_op_ = std::move(op);
    return true;
  }

  std::string_view line_;
  std::size_t i_ = 0;
  std::vector<SimpleCommand> commands_;
  SimpleCommand current_;
  Word word_;
  bool in_word_ = false;
  bool brace_open_ = false;
  bool brace_separator_ = false;
  std::optional<std::string> pending_op_;
};

}  // namespace

// A Reader serves one pass, since read() moves its commands out.
std::optional<std::vector<SimpleCommand>> parse_command_line(std::string_view line) {
  return Reader(line).read();
}

}  // namespace shellwords
