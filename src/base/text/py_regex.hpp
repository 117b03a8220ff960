// Regular expressions written the way Python's `re` module reads them, for patterns and
// replacement templates that come from outside the program (an agent's substitution tool).
//
//   const text::PyRegex pattern(R"((?P<word>\w+)\s*=)");          // throws PyRegexError
//   const text::PyTemplate replacement(R"(\g<word> :=)", pattern);  // throws PyRegexError
//   text::SubnResult r = text::subn(pattern, replacement, source);  // r.text, r.count
//   text::subn(pattern, replacement, source, 1 << 20);  // ResultTooLargeError past 1 MiB
//
// Patterns: PCRE2 with Unicode classes (\d, \w, \s, \b), "." not matching LF, "^" only at the
// start and "$" at the end or before a final LF. The pattern is first checked and rewritten
// from Python's syntax: unknown escapes of ASCII letters are errors ("bad escape \q"), \v is the
// vertical tab, \Z the very end, \x takes two hex digits, \u four and \U eight, "{,n}" is
// "{0,n}", "[" inside a class is literal, only Python's "(?" extensions are accepted, global
// flags only at the start, and a back reference only to a group that is already closed.
// Not supported (an error): the ASCII flag "(?a)" and named characters "\N{...}". Where Python
// 3.11 differs from newer versions, the newer behaviour holds: "\B" matches in an empty text.
//
// Matching follows re.sub: matches left to right without overlap, an empty match allowed right
// after a non-empty one but never twice at one place. Each search gives up with RegexLimitError
// after `match_limit` backtracking steps or `heap_limit_kib` of backtracking memory, and a whole
// substitution after `time_budget`, so that a pathological pattern ends with an error instead
// of holding its thread.
//
// Templates follow re.sub's: \1 to \99, \g<n> and \g<name> insert a group (nothing for a group
// that did not take part), \a \b \f \n \r \t \v \\ and octal escapes (\0, \0oo, \ooo up to
// \377) stand for their characters, a backslash before another ASCII letter is an error, and
// before any other character it is kept as written.
//
// Errors read as Python's do ("invalid group reference 1 at position 1"); positions count code
// points. PCRE2's own compile messages keep its wording. Compiled objects are immutable and may
// be shared by threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace text {

// An invalid pattern or template: what() is "<message> at position <position>".
class PyRegexError : public std::runtime_error {
 public:
  PyRegexError(const std::string& message, std::size_t position);
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

// A template reference to a group name the pattern does not define (Python's IndexError):
// what() is "unknown group name 'x'".
class UnknownGroupNameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A substitution whose result would be longer than the limit it was given.
class ResultTooLargeError : public std::length_error {
 public:
  using std::length_error::length_error;
};

// Matching stopped at a limit of PyRegexLimits.
class RegexLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PyRegexLimits {
  std::uint32_t match_limit = 10'000'000;
  std::uint32_t heap_limit_kib = 256 * 1024;
  std::chrono::steady_clock::duration time_budget = std::chrono::seconds(60);
};

// One match: the byte spans of its groups in the subject.
class PyMatch {
 public:
  // Group `index` (0: the whole match); none when the group took no part.
  std::optional<std::string_view> group(int index) const;
  std::size_t start() const { return ovector_[0]; }
  std::size_t end() const { return ovector_[1]; }

 private:
  friend class PyRegex;
  PyMatch(std::string_view subject, const std::size_t* ovector, int pairs)
      : subject_(subject), ovector_(ovector), pairs_(pairs) {}
  std::string_view subject_;
  const std::size_t* ovector_;
  int pairs_;
};

class PyRegex {
 public:
  // Throws PyRegexError for a pattern Python or PCRE2 refuses.
  explicit PyRegex(std::string_view pattern, PyRegexLimits limits = {});
  ~PyRegex();
  PyRegex(PyRegex&&) noexcept;
  PyRegex& operator=(PyRegex&&) noexcept;

  // The number of capturing groups.
  int group_count() const;
  // The number of the group called `name`.
  std::optional<int> group_index(std::string_view name) const;

  // Calls `on_match` for every match, in re.sub's order; stops early when it returns false.
  // Throws std::invalid_argument when `subject` is not valid UTF-8 and RegexLimitError at a
  // limit (matches already reported stay reported).
  void for_each_match(std::string_view subject,
                      const std::function<bool(const PyMatch&)>& on_match) const;

 private:
  struct Code;

  std::unique_ptr<Code> code_;
  PyRegexLimits limits_;
};

// A parsed replacement template, checked against the groups of one pattern.
class PyTemplate {
 public:
  // Throws PyRegexError for a malformed template or a group number the pattern lacks, and
  // UnknownGroupNameError for a group name it lacks.
  PyTemplate(std::string_view replacement, const PyRegex& regex);

  // Appends the replacement for `match` to `out`.
  void expand(const PyMatch& match, std::string& out) const;
  // The number of bytes expand() would append for `match`.
  std::size_t expanded_size(const PyMatch& match) const;

 private:
  std::vector<std::variant<std::string, int>> pieces_;  // literal text or a group number
};

struct SubnResult {
  std::string text;
  std::size_t count = 0;
};

// re.subn(pattern, replacement, subject): every match replaced, and how many there were.
// Throws what PyRegex::for_each_match throws, and ResultTooLargeError as soon as the result
// would exceed `max_bytes` (each piece is measured before it is built).
SubnResult subn(const PyRegex& regex, const PyTemplate& replacement, std::string_view subject,
                std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace text
