// The pattern of one path element (the text between two slashes of an ignore pattern): literal
// characters, "?" (one character), "*" (any run of characters) and bracket sets in git's
// wildmatch syntax ("[a-z]", "[!x]", "[^x]", "[[:digit:]]", backslash escapes).
//
// Characters are UTF-8 code points; a byte that is not part of valid UTF-8 counts as one
// character of its own. A set whose closing bracket is missing, or that names an unknown
// "[:class:]", makes the glob match nothing, as in git. Internal to gitignore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gitignore::internal {

class Glob {
 public:
  // Compiles the text of one element; backslash escapes the next character. Answers nullopt
  // when the text ends in a lone backslash (there is nothing left to escape).
  static std::optional<Glob> compile(std::string_view text);
  // The element "*" of a pattern: any non-empty element.
  static Glob any_non_empty();

  [[nodiscard]] bool matches(std::string_view element) const;

  // Shape queries used to index patterns; all answer about the compiled form.
  [[nodiscard]] bool is_literal() const { return kind_ == Kind::kLiteral; }
  [[nodiscard]] const std::string& literal() const { return literal_; }
  // For "*" followed only by literal text: that text.
  [[nodiscard]] std::optional<std::string_view> star_suffix() const;
  // The first byte every match starts with, when the glob begins with literal text.
  [[nodiscard]] std::optional<unsigned char> first_byte() const;

 private:
  enum class Kind { kLiteral, kAnyNonEmpty, kNever, kGeneral };
  enum class TokenKind : std::uint8_t { kLiteral, kAnyChar, kStar, kSet };
  struct Token {
    TokenKind kind;
    std::uint32_t offset = 0;  // kLiteral: into literal_; kSet: index into sets_
    std::uint32_t size = 0;    // kLiteral: byte length
  };
  struct Range {
    char32_t low;
    char32_t high;
  };
  struct CharSet {
    bool negated = false;
    std::vector<Range> ranges;
    std::uint16_t classes = 0;  // bit mask of POSIX classes
    [[nodiscard]] bool contains(char32_t c) const;
  };

  struct Piece {  // a piece of literal_
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };

  [[nodiscard]] std::string_view piece(Piece p) const {
    return std::string_view(literal_).substr(p.offset, p.size);
  }
  [[nodiscard]] bool match_tokens(std::string_view text) const;

  Kind kind_ = Kind::kGeneral;
  std::string literal_;  // kLiteral: the whole text; kGeneral: the literal pieces
  std::vector<Token> tokens_;
  std::vector<CharSet> sets_;
  // kGeneral: quick tests every match passes; when `decided` the tests are the whole match
  // (a literal start and/or end around one star).
  std::uint32_t min_size_ = 0;
  Piece prefix_;
  Piece suffix_;
  Piece infix_;  // the longest literal piece between the ends
  bool decided_ = false;

  friend class GlobParser;
};

}  // namespace gitignore::internal
