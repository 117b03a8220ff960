/*
 * Turns a version string into a Version and puts two of them in order. parse moves a single Reader
 * through the text, and each read function either consumes its part or leaves the position as it
 * was; whatever remains at the end makes the version invalid. Numbers stay strings of digits, so
 * their size has no limit and comparing them cannot overflow. operator<=> goes from epoch to
 * release, pre-release, post-release, development release and local label, and the first
 * difference decides.
 */
#include "base/version/version.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace version {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_separator(char c) {
  return c == '-' || c == '_' || c == '.';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string without_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // "007" becomes "7", and a run of zeros keeps a single "0".
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger, so "10" is above "9"; at equal length
  // the order of the text is the order of the values.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// A reader over the lower-cased text.
class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}

  bool at_end() const { return pos_ == s_.size(); }
  char peek(std::size_t ahead = 0) const {
    // The null character past the end is no digit, letter or separator, so the reading loops stop
    // there without a check of their own.
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool take_separator() {
    if (!is_separator(peek())) return false;
    ++pos_;
    return true;
  }
  bool take_word(std::string_view word) {
    // The position moves only past matched characters and so never exceeds the length, beyond
    // which compare would throw. A remainder shorter than the word just fails to match.
    if (s_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }
  std::optional<std::string> take_digits() {
    const std::size_t start = pos_;
    while (is_digit(peek()))
      ++pos_;
    if (pos_ == start) return std::nullopt;
    return without_leading_zeros(std::string_view(s_).substr(start, pos_ - start));
  }
  std::string take_alnum() {
    const std::size_t start = pos_;
    while (std::isalnum(static_cast<unsigned char>(peek())))
      ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// The spellings of the pre-release letters, longest first so that "preview" wins over "pre".
struct PreSpelling {
  std::string_view word;
  std::string_view normal;
};
constexpr std::array<PreSpelling, 8> kPreSpellings{{{"preview", "rc"},
                                                    {"alpha", "a"},
                                                    {"beta", "b"},
                                                    {"pre", "rc"},
                                                    {"rc", "rc"},
                                                    {"a", "a"},
                                                    {"b", "b"},
                                                    {"c", "rc"}}};

std::optional<std::pair<std::string, std::string>> read_pre(Reader& r) {
  const std::size_t start = r.pos();
  r.take_separator();
  for (const PreSpelling& p : kPreSpellings) {
    if (!r.take_word(p.word)) continue;
    r.take_separator();
    // The spelling is normalised and a missing number counts as 0: "-beta_2" gives "b" and "2",
    // "c" gives "rc" and "0".
    return std::pair{std::string(p.normal), r.take_digits().value_or("0")};
  }
  // The separator has to be given back: in "1.0-1" read_post needs the "-" to see a post-release,
  // and a stray one at the end must still be refused.
  r.reset(start);
  return std::nullopt;
}

std::optional<std::string> read_post(Reader& r) {
  const std::size_t start = r.pos();
  // A bare "-" and a number is a post-release too, so "1.0-1" has post "1".
  if (r.peek() == '-' && is_digit(r.peek(1))) {
    r.take('-');
    return r.take_digits();
  }
  r.take_separator();
  // "rev" has to come before "r", which would otherwise match first and leave "ev" unread.
  for (std::string_view word : {"post", "rev", "r"}) {
    if (!r.take_word(word)) continue;
    r.take_separator();
    return r.take_digits().value_or("0");
  }
  r.reset(start);
  return std::nullopt;
}

std::optional<std::string> read_dev(Reader& r) {
  const std::size_t start = r.pos();
  r.take_separator();
  if (!r.take_word("dev")) {
    r.reset(start);
    return std::nullopt;
  }
  r.take_separator();
  return r.take_digits().value_or("0");
}

// "+" followed by alphanumeric parts joined by separators; false when malformed.
bool read_local(Reader& r, std::vector<std::string>& parts) {
  if (!r.take('+')) return true;
  do {
    std::string part = r.take_alnum();
    // A part must follow the "+" and each separator, so "1.0+" and "1.0+a." are malformed.
    if (part.empty()) return false;
    parts.push_back(std::move(part));
  } while (r.take_separator());
  return true;
}

bool all_digits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Local labels: numeric parts above alphanumeric ones, numbers by value, others by text.
std::strong_ordering compare_local_part(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num != b_num) return a_num ? std::strong_ordering::greater : std::strong_ordering::less;
  // Local parts are stored as written, so zeros are removed only here and "01" equals "1".
  if (a_num) return compare_numbers(without_leading_zeros(a), without_leading_zeros(b));
  return a.compare(b) <=> 0;
}

// -1 stands below every value, +1 above, 0 for a present value compared by `cmp`.
template <class T, class Cmp>
std::strong_ordering compare_optional(const std::optional<T>& a, int a_missing,
                                      const std::optional<T>& b, int b_missing, Cmp cmp) {
  const int a_rank = a ? 0 : a_missing;
  const int b_rank = b ? 0 : b_missing;
  if (a_rank != b_rank) return a_rank <=> b_rank;
  // Equal ranks with a missing first value mean that the second is missing too, since only a
  // present value ranks 0.
  if (!a) return std::strong_ordering::equal;
  return cmp(*a, *b);
}

// The pre-release key: a development release without pre- or post-release sorts before every
// pre-release; a final release after them.
int pre_missing_rank(const Version& v) {
  // This gives 1.0.dev1 before 1.0a1 before 1.0. With a post-release, as in 1.0.post1.dev1, the
  // missing pre-release ranks above again.
  return !v.pre && !v.post && v.dev ? -1 : 1;
}

}  // namespace

Version parse(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && is_space(trimmed.front()))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back()))
    trimmed.remove_suffix(1);
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  // The message quotes the text as given, before trimming and lower-casing.
  const InvalidVersion invalid("Invalid version: '" + std::string(text) + "'");
  Reader r(std::move(lower));
  Version v;
  r.take('v');
  std::optional<std::string> first = r.take_digits();
  if (!first) throw invalid;
  // The first number is the epoch only when "!" follows, as in "1!2.0"; otherwise it already
  // belongs to the release.
  if (r.take('!')) {
    v.epoch = *first;
    first = r.take_digits();
    if (!first) throw invalid;
  }
  v.release.push_back(*first);
  // Looking past the dot leaves ".dev1" in "1.0.dev1" for the readers below and guarantees that
  // take_digits finds a digit.
  while (r.peek() == '.' && is_digit(r.peek(1))) {
    r.take('.');
    v.release.push_back(*r.take_digits());
  }
  // The order matters: read_post accepts a plain "r" and would take the first letter of "rc1" if
  // it ran before read_pre.
  v.pre = read_pre(r);
  v.post = read_post(r);
  v.dev = read_dev(r);
  if (!read_local(r, v.local) || !r.at_end()) throw invalid;
  return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_numbers(a.epoch, b.epoch); c != 0) return c;

  std::vector<std::string> ra = a.release;
  std::vector<std::string> rb = b.release;
  // Trailing zeros don't count, so 1.0.0 equals 1. One number is always kept, which leaves a
  // release of 0 intact.
  while (ra.size() > 1 && ra.back() == "0")
    ra.pop_back();
  while (rb.size() > 1 && rb.back() == "0")
    rb.pop_back();
  for (std::size_t i = 0; i < std::min(ra.size(), rb.size()); ++i) {
    if (auto c = compare_numbers(ra[i], rb[i]); c != 0) return c;
  }
  // With the shared numbers equal, the longer release ends in a number other than 0 and is
  // therefore higher: 1.0.1 is above 1.
  if (ra.size() != rb.size()) return ra.size() <=> rb.size();

  auto by_letter_then_number = [](const auto& x, const auto& y) {
    // The normal spellings "a", "b" and "rc" already sort as text in the order of their stages.
    if (auto c = x.first.compare(y.first) <=> 0; c != 0) return c;
    return compare_numbers(x.second, y.second);
  };
  if (auto c = compare_optional(a.pre, pre_missing_rank(a), b.pre, pre_missing_rank(b),
                                by_letter_then_number);
      c != 0) {
    return c;
  }
  // A missing post-release sorts below any present one, a missing development release above: 1.0
  // is before 1.0.post1, but 1.0a1.dev1 is before 1.0a1.
  if (auto c = compare_optional(a.post, -1, b.post, -1, compare_numbers); c != 0) return c;
  if (auto c = compare_optional(a.dev, 1, b.dev, 1, compare_numbers); c != 0) return c;

  if (a.local.empty() != b.local.empty()) {
    return a.local.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  for (std::size_t i = 0; i < std::min(a.local.size(), b.local.size()); ++i) {
    if (auto c = compare_local_part(a.local[i], b.local[i]); c != 0) return c;
  }
  // When one label continues the other, the longer is higher: 1.0+a is before 1.0+a.1.
  return a.local.size() <=> b.local.size();
}

}  // namespace version
