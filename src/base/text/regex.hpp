// A compiled regular expression with Python's `re` syntax (PCRE2, Unicode-aware, JIT when
// available): search and substitute-all, for patterns fixed when the program is written.
//
//   const text::Regex bearer(R"((?i)bearer\s+[a-z0-9._~+/-]+=*)");
//   std::string shown = bearer.replace_all(line, "Bearer [REDACTED]");
//   bool hit = text::Regex("token", text::Regex::kCaseless).search("X-Token");
//
// `\s`, `\d`, `\w` and `\b` have their Unicode meaning. Replacements use "$1" for the first
// group (Python writes "\1") and otherwise are literal text. Subjects holding invalid UTF-8 are
// matched after each invalid sequence has been replaced by U+FFFD. Compiling a bad pattern throws
// std::invalid_argument naming the offset. A Regex may be used from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

class Regex {
 public:
  static constexpr unsigned kCaseless = 1;

  explicit Regex(std::string_view pattern, unsigned flags = 0);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Whether the pattern matches anywhere in `subject`.
  bool search(std::string_view subject) const;

  // One match: its byte span and the text of each capture group (none for a group that did not
  // take part). Offsets count bytes of the subject after invalid UTF-8 has been replaced, which
  // for valid text is the subject itself.
  struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::string>> groups;
  };

  // The first match at or after byte `start`. Each call prepares the whole subject: to walk a
  // long text match by match, use find_all.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;

  // Every non-overlapping match, left to right (after an empty match the search moves on by one
  // character), the subject prepared once: time linear in the subject and the matches.
  std::vector<Match> find_all(std::string_view subject) const;

  // How many subjects this process has prepared for matching (each one pass over the text and
  // one copy of it), so that a scan meant to be linear can be checked to prepare its text once.
  static std::size_t prepared_subjects();

  // `subject` with every non-overlapping match, left to right, replaced by `replacement`.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  // find on a subject already prepared.
  std::optional<Match> find_prepared(const std::string& valid, std::size_t start) const;

  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace text
