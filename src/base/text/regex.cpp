#include "base/text/regex.hpp"

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/text/internal/pcre2_support.hpp"
#include "base/text/utf8.hpp"

namespace text {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

using internal::error_text;
using internal::MatchData;

namespace {

std::atomic<std::size_t> prepared_subject_count{0};

// The subject as the matcher reads it: invalid UTF-8 replaced. One pass and one copy.
std::string prepare_subject(std::string_view subject) {
  prepared_subject_count.fetch_add(1, std::memory_order_relaxed);
  return to_valid_utf8(subject);
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : code_(std::make_unique<Code>()) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if ((flags & kCaseless) != 0) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error, &offset, nullptr);
  if (code_->code == nullptr) {
    throw std::invalid_argument("invalid regular expression at offset " + std::to_string(offset) +
                                ": " + error_text(error));
  }
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
  const std::string valid = prepare_subject(subject);
  MatchData match(code_->code);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), 0,
                       PCRE2_NO_UTF_CHECK, match.data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw std::runtime_error("regular expression match failed: " + error_text(rc));
  return true;
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t start) const {
  return find_prepared(prepare_subject(subject), start);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  const std::string valid = prepare_subject(subject);
  std::vector<Match> out;
  std::size_t pos = 0;
  while (pos <= valid.size()) {
    std::optional<Match> m = find_prepared(valid, pos);
    if (!m) break;
    pos = m->end;
    if (m->end == m->begin) {  // an empty match: move on by one character
      ++pos;
      while (pos < valid.size() && (static_cast<unsigned char>(valid[pos]) & 0xC0) == 0x80)
        ++pos;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::size_t Regex::prepared_subjects() {
  return prepared_subject_count.load(std::memory_order_relaxed);
}

std::optional<Regex::Match> Regex::find_prepared(const std::string& valid,
                                                 std::size_t start) const {
  if (start > valid.size()) return std::nullopt;
  MatchData match(code_->code);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), start,
                       PCRE2_NO_UTF_CHECK, match.data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw std::runtime_error("regular expression match failed: " + error_text(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
  Match out{ovector[0], ovector[1], {}};
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  for (uint32_t i = 1; i <= groups; ++i) {
    if (static_cast<int>(i) >= rc || ovector[2 * i] == PCRE2_UNSET) {
      out.groups.emplace_back();
    } else {
      out.groups.emplace_back(valid.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  const std::string valid = prepare_subject(subject);
  const uint32_t options =
      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
  std::vector<PCRE2_UCHAR> out(valid.size() + replacement.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    MatchData match(code_->code);
    int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(),
                              0, options, match.data, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              out.data(), &length);
    if (rc >= 0) return std::string(reinterpret_cast<const char*>(out.data()), length);
    if (rc != PCRE2_ERROR_NOMEMORY) {
      throw std::runtime_error("regular expression substitution failed: " + error_text(rc));
    }
    out.resize(length + 1);
  }
  throw std::runtime_error("regular expression substitution failed: output size");
}

}  // namespace text
