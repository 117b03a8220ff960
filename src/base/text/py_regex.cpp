#include "base/text/py_regex.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/internal/pcre2_support.hpp"
#include "base/text/internal/py_regex_syntax.hpp"
#include "base/text/utf8.hpp"

namespace text {

PyRegexError::PyRegexError(const std::string& message, std::size_t position)
    : std::runtime_error(fmt::format("{} at position {}", message, position)),
      position_(position) {}

std::optional<std::string_view> PyMatch::group(int index) const {
  if (index < 0 || index >= pairs_) return std::nullopt;
  const std::size_t from = ovector_[2 * index];
  const std::size_t to = ovector_[2 * index + 1];
  if (from == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(from, to - from);
}

struct PyRegex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// PCRE2 10.42's start-of-match optimisation misses matches after a look-ahead in some patterns
// ("(?=a)b?a" finds nothing from offset 1 in "aa"): every start position is tried instead.
constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_NO_START_OPTIMIZE;

struct CompileContext {
  CompileContext() : context(pcre2_compile_context_create(nullptr)) {
    if (context == nullptr) throw std::bad_alloc();
  }
  ~CompileContext() { pcre2_compile_context_free(context); }
  CompileContext(const CompileContext&) = delete;
  CompileContext& operator=(const CompileContext&) = delete;
  pcre2_compile_context* context;
};

struct MatchContext {
  explicit MatchContext(const PyRegexLimits& limits)
      : context(pcre2_match_context_create(nullptr)) {
    if (context == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(context, limits.match_limit);
    pcre2_set_heap_limit(context, limits.heap_limit_kib);
  }
  ~MatchContext() { pcre2_match_context_free(context); }
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;
  pcre2_match_context* context;
};

[[noreturn]] void throw_match_failure(int rc) {
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    throw RegexLimitError("the pattern needs too much backtracking: " + internal::error_text(rc));
  }
  throw std::runtime_error("regular expression match failed: " + internal::error_text(rc));
}

}  // namespace

PyRegex::PyRegex(std::string_view pattern, PyRegexLimits limits)
    : code_(std::make_unique<Code>()), limits_(limits) {
  const internal::TranslatedPattern translated = internal::translate_python_pattern(pattern);
  CompileContext context;
  pcre2_set_newline(context.context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.pattern.data()),
                    translated.pattern.size(), kCompileOptions, &error, &offset, context.context);
  if (code_->code == nullptr) {
    const std::size_t position =
        offset < translated.origin.size() ? translated.origin[offset] : translated.original_length;
    throw PyRegexError(internal::error_text(error), position);
  }
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // the interpreter serves when this fails
}

PyRegex::~PyRegex() = default;
PyRegex::PyRegex(PyRegex&&) noexcept = default;
PyRegex& PyRegex::operator=(PyRegex&&) noexcept = default;

int PyRegex::group_count() const {
  uint32_t count = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  return static_cast<int>(count);
}

std::optional<int> PyRegex::group_index(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(name);
  const int number = pcre2_substring_number_from_name(
      code_->code, reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (number < 0) return std::nullopt;
  return number;
}

void PyRegex::for_each_match(std::string_view subject,
                             const std::function<bool(const PyMatch&)>& on_match) const {
  if (!is_valid_utf8(subject)) throw std::invalid_argument("the text is not valid UTF-8");
  internal::MatchData match(code_->code);
  MatchContext context(limits_);
  const auto deadline = std::chrono::steady_clock::now() + limits_.time_budget;
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::size_t position = 0;
  bool after_empty_match = false;
  while (position <= subject.size()) {
    // After an empty match the next one may start at the same place only if it is not empty.
    const uint32_t options = PCRE2_NO_UTF_CHECK | (after_empty_match ? PCRE2_NOTEMPTY_ATSTART : 0);
    const int rc = pcre2_match(code_->code, data, subject.size(), position, options, match.data,
                               context.context);
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) throw_match_failure(rc);
    const std::size_t* ovector = pcre2_get_ovector_pointer(match.data);
    const PyMatch found(subject, ovector, static_cast<int>(pcre2_get_ovector_count(match.data)));
    if (!on_match(found)) return;
    after_empty_match = found.start() == found.end();
    position = found.end();
    if (std::chrono::steady_clock::now() > deadline) {
      throw RegexLimitError("the pattern took too long to match");
    }
  }
}

SubnResult subn(const PyRegex& regex, const PyTemplate& replacement, std::string_view subject,
                std::size_t max_bytes) {
  SubnResult result;
  std::size_t copied = 0;
  const auto make_room = [&](std::size_t more) {
    if (more > max_bytes - result.text.size()) {
      throw ResultTooLargeError("the result would be longer than " + std::to_string(max_bytes) +
                                " bytes");
    }
  };
  regex.for_each_match(subject, [&](const PyMatch& match) {
    make_room(match.start() - copied + replacement.expanded_size(match));
    result.text.append(subject.substr(copied, match.start() - copied));
    replacement.expand(match, result.text);
    copied = match.end();
    ++result.count;
    return true;
  });
  make_room(subject.size() - copied);
  result.text.append(subject.substr(copied));
  return result;
}

}  // namespace text
