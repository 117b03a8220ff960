// Internal to the token counter; do not include from elsewhere.
//
// Pre-tokenisation: splits valid UTF-8 text into the pieces that byte-pair merging works on,
// with o200k_base's pattern compiled by PCRE2 (JIT when available). The compiled pattern is
// immutable and shared; each Scanner holds its own match data, so scanners of one PreSplit may
// run on many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tokenizer::internal {

// The pattern as tiktoken writes it, with "\s" and "\S" spelled out as explicit classes of
// Unicode White_Space: PCRE2's "\s" also takes U+180E, which tiktoken's does not.
std::string o200k_pattern();

class PreSplit {
 public:
  // Compiles o200k_pattern(). Throws std::runtime_error if PCRE2 refuses it.
  PreSplit();
  ~PreSplit();
  PreSplit(const PreSplit&) = delete;
  PreSplit& operator=(const PreSplit&) = delete;

  class Scanner {
   public:
    // `text` must be valid UTF-8 and outlive the scanner.
    Scanner(const PreSplit& split, std::string_view text);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The next piece, or false at the end of the text.
    bool next(std::string_view& piece);

   private:
    const PreSplit& split_;
    std::string_view text_;
    std::size_t pos_ = 0;
    struct MatchData;
    std::unique_ptr<MatchData> data_;
  };

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace tokenizer::internal
