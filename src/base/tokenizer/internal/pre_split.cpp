/*
 * Splits text into token pieces with a PCRE2 pattern compiled once per PreSplit. The constructor
 * takes the pattern from o200k_pattern(), which rewrites the whitespace escapes, then compiles it
 * and tries to add JIT code. A Scanner borrows that compiled code and walks one text from front to
 * back. Each next() matches from where the last piece ended and hands out a view into the text.
 */
#include "base/tokenizer/internal/pre_split.hpp"

// pcre2.h reads this macro to choose the 8-bit functions and types, so it must be defined before
// that include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <stdexcept>

#include <fmt/format.h>
#include <pcre2.h>

namespace tokenizer::internal {
namespace {

// o200k_base's pre-tokenisation pattern, byte for byte as the tiktoken package ships it.
constexpr std::string_view kTiktokenPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The Unicode White_Space characters, as the inside of a character class.
constexpr std::string_view kWhiteSpace =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

}  // namespace

std::string o200k_pattern() {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < kTiktokenPattern.size(); ++i) {
    const char c = kTiktokenPattern[i];
    // An escape is consumed as a pair, so its second character never reaches the bracket checks
    // below. For "\p{L}" the pair "\p" is copied here and "{L}" follows as ordinary characters.
    if (c == '\\' && i + 1 < kTiktokenPattern.size()) {
      const char e = kTiktokenPattern[++i];
      if (e == 's') {
        // Inside a class the ranges join the class already open; outside, they need brackets of
        // their own.
        out += in_class ? std::string(kWhiteSpace) : fmt::format("[{}]", kWhiteSpace);
      } else if (e == 'S' && !in_class) {
        out += fmt::format("[^{}]", kWhiteSpace);
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

struct PreSplit::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  // PCRE2 ignores a null pointer here, which is what the destructor meets when compilation failed
  // and PreSplit's constructor threw.
  ~Code() { pcre2_code_free(code); }
};

struct PreSplit::Scanner::MatchData {
  pcre2_match_data* data = nullptr;
  ~MatchData() { pcre2_match_data_free(data); }
};

PreSplit::PreSplit() : code_(std::make_unique<Code>()) {
  const std::string pattern = o200k_pattern();
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::runtime_error(fmt::format("token pattern does not compile at offset {}: {}", offset,
                                         reinterpret_cast<const char*>(message)));
  }
  // Without JIT support PCRE2 interprets the pattern: slower, same pieces.
  code_->jit = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE) == 0;
}

PreSplit::~PreSplit() = default;

PreSplit::Scanner::Scanner(const PreSplit& split, std::string_view text)
    : split_(split), text_(text), data_(std::make_unique<MatchData>()) {
  // One offset pair is enough: the pattern's groups do not capture, so only the bounds of the
  // whole match are read.
  data_->data = pcre2_match_data_create(1, nullptr);
  if (data_->data == nullptr) throw std::bad_alloc();
}

PreSplit::Scanner::~Scanner() = default;

bool PreSplit::Scanner::next(std::string_view& piece) {
  if (pos_ >= text_.size()) return false;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text_.data());
  const Code& code = *split_.code_;
  // The text is valid UTF-8 (checked once by the caller); the JIT entry point skips the checks.
  const int rc =
      code.jit ? pcre2_jit_match(code.code, subject, text_.size(), pos_, 0, data_->data, nullptr)
               : pcre2_match(code.code, subject, text_.size(), pos_, PCRE2_NO_UTF_CHECK,
                             data_->data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) {
    // Moving to the end makes later calls return false without matching again.
    pos_ = text_.size();
    return false;
  }
  // Other errors, such as an exhausted match limit, must not look like the end of the text, or the
  // remaining tokens would go uncounted.
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(fmt::format("token pattern failed at byte {}: {}", pos_,
                                         reinterpret_cast<const char*>(message)));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_->data);
  // Every branch of the pattern takes at least one character, so the scan always advances.
  piece = text_.substr(ovector[0], ovector[1] - ovector[0]);
  // For "Hi 2024" the pieces are "Hi", " ", "202" and "4", leaving pos_ at 2, 3, 6 and 7.
  pos_ = ovector[1];
  return true;
}

}  // namespace tokenizer::internal
