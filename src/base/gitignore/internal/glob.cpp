/*
 * Compiles the text of one path element into a flat list of tokens and tests elements against it.
 * The parser makes one pass, merging literal characters into runs of one string that tokens point
 * into by offset, so copying or moving a glob keeps them valid. At the end of the text it settles
 * the glob's kind and gathers cheap tests: a least size, a start, an end and a middle piece.
 * Matching runs these first and falls back to token-by-token backtracking only when they leave the
 * answer open.
 */
#include "base/gitignore/internal/glob.hpp"

#include <array>

#include "base/gitignore/internal/utf8.hpp"

namespace gitignore::internal {

namespace {

constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);

// POSIX classes as git's wildmatch knows them; ASCII only, as git's byte-wise ctype.
struct PosixClass {
  std::string_view name;
  bool (*test)(char32_t);
};

bool in(char32_t c, char32_t lo, char32_t hi) {
  return c >= lo && c <= hi;
}
bool is_upper(char32_t c) {
  return in(c, 'A', 'Z');
}
bool is_lower(char32_t c) {
  return in(c, 'a', 'z');
}
bool is_digit(char32_t c) {
  return in(c, '0', '9');
}
bool is_alpha(char32_t c) {
  return is_upper(c) || is_lower(c);
}
bool is_alnum(char32_t c) {
  return is_alpha(c) || is_digit(c);
}
bool is_graph(char32_t c) {
  return in(c, 0x21, 0x7E);
}
bool is_punct(char32_t c) {
  return is_graph(c) && !is_alnum(c);
}
bool is_space(char32_t c) {
  // The range '\t' to '\r' is 0x09 to 0x0D, so it takes line feed, vertical tab and form feed too.
  return c == ' ' || in(c, '\t', '\r');
}

// An entry's position is its bit in CharSet::classes: parse_set() sets bit k and contains() tests
// entry k. The mask has 16 bits, so a seventeenth class would need a wider type.
constexpr std::array<PosixClass, 12> kPosixClasses{{
    {"alnum", is_alnum},
    {"alpha", is_alpha},
    {"blank", [](char32_t c) { return c == ' ' || c == '\t'; }},
    {"cntrl", [](char32_t c) { return c < 0x20 || c == 0x7F; }},
    {"digit", is_digit},
    {"graph", is_graph},
    {"lower", is_lower},
    {"print", [](char32_t c) { return in(c, 0x20, 0x7E); }},
    {"punct", is_punct},
    {"space", is_space},
    {"upper", is_upper},
    {"xdigit", [](char32_t c) { return is_digit(c) || in(c, 'a', 'f') || in(c, 'A', 'F'); }},
}};

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

bool Glob::CharSet::contains(char32_t c) const {
  bool found = false;
  for (const Range& r : ranges) {
    if (c >= r.low && c <= r.high) {
      found = true;
      break;
    }
  }
  for (std::size_t k = 0; !found && k < kPosixClasses.size(); ++k) {
    if ((classes & (1u << k)) && kPosixClasses[k].test(c)) found = true;
  }
  // Negation applies once, to ranges and classes together: for "[!a-c]", 'b' is found and so
  // refused, 'x' is not found and so accepted.
  return found != negated;
}

// Turns element text into tokens; see glob.hpp for the syntax.
class GlobParser {
 public:
  explicit GlobParser(std::string_view text) : text_(text) {}

  std::optional<Glob> run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        // Ends the whole compilation, even after a broken set. Inside a set a final backslash
        // makes parse_set() fail instead, so "[a\" compiles to a glob that matches nothing.
        if (++pos_ == text_.size()) return std::nullopt;
        add_literal(take_char());
      } else if (c == '*') {
        ++pos_;
        // A run of stars becomes one token, so "a**b" compiles like "a*b" and can still be decided
        // by its ends alone.
        if (glob_.tokens_.empty() || glob_.tokens_.back().kind != Glob::TokenKind::kStar) {
          glob_.tokens_.push_back({Glob::TokenKind::kStar});
        }
      } else if (c == '?') {
        ++pos_;
        glob_.tokens_.push_back({Glob::TokenKind::kAnyChar});
      } else if (c == '[') {
        ++pos_;
        // Parsing goes on after a broken set, so that a lone backslash at the end of the text is
        // still reported as nullopt.
        if (!parse_set()) never_ = true;
      } else {
        add_literal(take_char());
      }
    }
    finish();
    return std::move(glob_);
  }

 private:
  std::string_view take_char() {
    const CodePoint cp = decode_utf8(text_, pos_);
    std::string_view piece = text_.substr(pos_, cp.size);
    pos_ += cp.size;
    return piece;
  }

  char32_t take_code_point() {
    const CodePoint cp = decode_utf8(text_, pos_);
    pos_ += cp.size;
    return cp.value;
  }

  // Extends the last token when it is literal, so "a\*b" becomes one token of size 3. Two literal
  // tokens are therefore never neighbours, which finish() relies on to recognise a fully literal
  // glob.
  void add_literal(std::string_view piece) {
    auto& tokens = glob_.tokens_;
    if (tokens.empty() || tokens.back().kind != Glob::TokenKind::kLiteral) {
      tokens.push_back(
          {Glob::TokenKind::kLiteral, static_cast<std::uint32_t>(glob_.literal_.size()), 0});
    }
    glob_.literal_.append(piece);
    tokens.back().size += static_cast<std::uint32_t>(piece.size());
  }

  // Reads a set after its "["; answers false when git would give up on the whole pattern
  // (no closing bracket, unknown class name). The first character may be "]" (a member).
  bool parse_set() {
    Glob::CharSet set;
    if (pos_ < text_.size() && (text_[pos_] == '!' || text_[pos_] == '^')) {
      set.negated = true;
      ++pos_;
    }
    // Lies above the last Unicode code point, 0x10FFFF.
    constexpr char32_t kNoPrevious = 0xFFFFFFFF;
    char32_t previous = kNoPrevious;  // a member a range may start from
    for (bool first = true;; first = false) {
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      if (c == '\\') {
        if (++pos_ >= text_.size()) return false;
        const char32_t member = take_code_point();
        set.ranges.push_back({member, member});
        // The member is already stored alone when a "-" follows, so "[c-a]" still holds 'c'
        // although its range is empty.
        previous = member;
      } else if (c == '-' && previous != kNoPrevious && pos_ + 1 < text_.size() &&
                 text_[pos_ + 1] != ']') {
        ++pos_;
        if (text_[pos_] == '\\' && ++pos_ >= text_.size()) return false;
        const char32_t high = take_code_point();
        set.ranges.push_back({previous, high});  // an inverted range holds nothing
        // The end of a range cannot start another: in "[a-c-e]" the second "-" is an ordinary
        // member, and so is 'e'.
        previous = kNoPrevious;
      } else if (c == '[' && pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') {
        // For "[[:digit:]]" this finds the first "]", leaving "digit:" as inner; the second "]"
        // then closes the set.
        const std::size_t close = text_.find(']', pos_ + 2);
        if (close == std::string_view::npos) return false;
        const std::string_view inner = text_.substr(pos_ + 2, close - pos_ - 2);
        if (inner.empty() || inner.back() != ':') {
          // Not a class after all: "[" is an ordinary member and reading goes on after it.
          ++pos_;
          set.ranges.push_back({'[', '['});
          previous = U'[';
          continue;
        }
        const std::string_view name = inner.substr(0, inner.size() - 1);
        std::size_t k = 0;
        while (k < kPosixClasses.size() && kPosixClasses[k].name != name)
          ++k;
        if (k == kPosixClasses.size()) return false;
        set.classes |= static_cast<std::uint16_t>(1u << k);
        pos_ = close + 1;
        previous = kNoPrevious;
      } else {
        const char32_t member = take_code_point();
        set.ranges.push_back({member, member});
        previous = member;
      }
    }
    // The index is taken before the set is stored, so it is the place the set gets on the next
    // line.
    glob_.tokens_.push_back(
        {Glob::TokenKind::kSet, static_cast<std::uint32_t>(glob_.sets_.size()), 0});
    glob_.sets_.push_back(std::move(set));
    return true;
  }

  void finish() {
    if (never_) {
      glob_ = Glob{};
      glob_.kind_ = Glob::Kind::kNever;
      return;
    }
    const auto& tokens = glob_.tokens_;
    // Empty text lands here too and matches only the empty element. It also means a compiled
    // kGeneral glob has at least one token.
    if (tokens.empty() || (tokens.size() == 1 && tokens[0].kind == Glob::TokenKind::kLiteral)) {
      glob_.kind_ = Glob::Kind::kLiteral;
      glob_.tokens_.clear();
      return;
    }
    std::size_t stars = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const Glob::Token& t = tokens[i];
      switch (t.kind) {
        case Glob::TokenKind::kLiteral: {
          glob_.min_size_ += t.size;
          const Glob::Piece piece{t.offset, t.size};
          if (i == 0) {
            glob_.prefix_ = piece;
          } else if (i + 1 == tokens.size()) {
            glob_.suffix_ = piece;
          } else if (t.size > glob_.infix_.size) {
            glob_.infix_ = piece;
          }
          break;
        }
        case Glob::TokenKind::kAnyChar:
        case Glob::TokenKind::kSet:
          // One character takes at least one byte, so the sum stays a lower bound in bytes:
          // "a?*.log" gives 1 + 1 + 4 = 6.
          ++glob_.min_size_;
          break;
        case Glob::TokenKind::kStar:
          ++stars;
          break;
      }
    }
    const std::size_t literals = (glob_.prefix_.size > 0) + (glob_.suffix_.size > 0);
    // True for "*", "a*", "*.log" and "a*b". The size test is part of the proof: "ab*ba" must
    // refuse "aba", whose start and end both fit but overlap, since 3 is less than 4.
    glob_.decided_ = stars == 1 && tokens.size() == 1 + literals;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool never_ = false;
  Glob glob_;
};

std::optional<Glob> Glob::compile(std::string_view text) {
  return GlobParser(text).run();
}

Glob Glob::any_non_empty() {
  Glob glob;
  glob.kind_ = Kind::kAnyNonEmpty;
  return glob;
}

// Gives ".log" for "*.log". The view points into this glob's own text, so it must not outlive the
// glob.
std::optional<std::string_view> Glob::star_suffix() const {
  if (kind_ != Kind::kGeneral || tokens_.size() != 2) return std::nullopt;
  if (tokens_[0].kind != TokenKind::kStar || tokens_[1].kind != TokenKind::kLiteral) {
    return std::nullopt;
  }
  return std::string_view(literal_).substr(tokens_[1].offset, tokens_[1].size);
}

// No value means the first byte is not known, not that nothing matches: "*a" and "[ab]c" give
// none.
std::optional<unsigned char> Glob::first_byte() const {
  if (kind_ == Kind::kLiteral && !literal_.empty()) {
    return static_cast<unsigned char>(literal_[0]);
  }
  if (kind_ == Kind::kGeneral && tokens_[0].kind == TokenKind::kLiteral) {
    return static_cast<unsigned char>(literal_[tokens_[0].offset]);
  }
  return std::nullopt;
}

bool Glob::matches(std::string_view element) const {
  switch (kind_) {
    case Kind::kLiteral:
      return element == literal_;
    case Kind::kAnyNonEmpty:
      return !element.empty();
    case Kind::kNever:
      return false;
    case Kind::kGeneral:
      // A missing start or end is an empty piece, which passes these tests.
      if (element.size() < min_size_ || !element.starts_with(piece(prefix_)) ||
          !element.ends_with(piece(suffix_))) {
        return false;
      }
      if (infix_.size > 0 && element.find(piece(infix_)) == std::string_view::npos) return false;
      return decided_ || match_tokens(element);
  }
  return false;
}

// Left to right with one remembered star: on a mismatch the last star takes one more
// character and matching resumes after it. Exact for globs whose other tokens each match a
// fixed text or one character.
bool Glob::match_tokens(std::string_view text) const {
  const std::size_t n = tokens_.size();
  std::size_t ti = 0;
  std::size_t pos = 0;
  std::size_t star_token = kNoStar;
  std::size_t star_pos = 0;
  for (;;) {
    bool advanced = false;
    if (ti < n) {
      const Token& token = tokens_[ti];
      switch (token.kind) {
        case TokenKind::kStar:
          // Because a trailing star returns here, a remembered star has a token after it, so
          // reading star_token + 1 below stays in range.
          if (ti + 1 == n) return true;  // a trailing star takes the rest
          star_token = ti++;
          star_pos = pos;
          continue;
        case TokenKind::kLiteral:
          if (text.substr(pos).starts_with(
                  std::string_view(literal_).substr(token.offset, token.size))) {
            pos += token.size;
            advanced = true;
          }
          break;
        case TokenKind::kAnyChar:
          if (pos < text.size()) {
            pos += decode_utf8(text, pos).size;
            advanced = true;
          }
          break;
        case TokenKind::kSet:
          if (pos < text.size()) {
            const CodePoint cp = decode_utf8(text, pos);
            if (sets_[token.offset].contains(cp.value)) {
              pos += cp.size;
              advanced = true;
            }
          }
          break;
      }
      if (advanced) {
        ++ti;
        continue;
      }
    } else if (pos == text.size()) {
      return true;
    }
    // Also reached when the tokens are used up but text is left: the star must then take more.
    if (star_token == kNoStar || star_pos >= text.size()) return false;
    star_pos += decode_utf8(text, star_pos).size;
    const Token& next = tokens_[star_token + 1];
    // A literal that begins with a continuation byte could be found in the middle of a longer
    // character, so the star then moves one character at a time.
    if (next.kind == TokenKind::kLiteral && !is_continuation(literal_[next.offset])) {
      // Only where the literal occurs can the match go on; such a place starts a character.
      star_pos = text.find(std::string_view(literal_).substr(next.offset, next.size), star_pos);
      if (star_pos == std::string_view::npos) return false;
    }
    pos = star_pos;
    ti = star_token + 1;
  }
}

}  // namespace gitignore::internal
