// Token counting with OpenAI's o200k_base byte-pair encoding, giving the same token ids as the
// tiktoken library for valid UTF-8 text.
//
//   const tokenizer::Encoding& enc = tokenizer::o200k_base();
//   std::size_t n = enc.count(text);
//   std::vector<tokenizer::Rank> ids = enc.encode(text);
//   std::string bytes = enc.decode(ids);  // == text for valid UTF-8
//
// Text is split into pieces by the encoding's pre-tokenisation pattern (PCRE2, JIT-compiled);
// each piece is looked up whole, else merged pair by pair, lowest rank first. Special tokens are
// never produced: a text that spells "<|endoftext|>" is encoded as ordinary text. Callers that
// must not pass special-token texts on strip them with remove_special_tokens().
//
// Invalid UTF-8: each ill-formed sequence (a maximal subpart, as in text/utf8.hpp) is read as
// U+FFFD before encoding, which is what a JavaScript or Python caller of tiktoken gets after
// decoding the same bytes with replacement.
//
// Unicode classes come from the system's PCRE2 tables; characters assigned in Unicode versions
// newer than PCRE2's may be split differently from tiktoken.
//
// The rank data is the file that scripts/setup.d/tokenizer.sh builds from the npm package
// tiktoken. data_file() says where it is looked for. An Encoding is immutable: one instance
// serves any number of threads at once.
//
// Speed: tens of MB/s on ordinary text; a piece that is not a token merges in O(n log n), so a
// megabyte without a space (one piece) takes a fraction of a second, not hours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizer {

using Rank = std::uint32_t;

// The rank data is missing, unreadable or malformed.
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Encoding {
 public:
  // Loads the rank file. Throws DataError.
  explicit Encoding(const std::filesystem::path& rank_file);
  ~Encoding();
  Encoding(Encoding&&) noexcept;
  Encoding& operator=(Encoding&&) noexcept;

  // The token ids of the text, all ordinary tokens.
  [[nodiscard]] std::vector<Rank> encode(std::string_view text) const;
  // encode(text).size(), without building the list.
  [[nodiscard]] std::size_t count(std::string_view text) const;
  // The bytes the tokens stand for; a special token gives its text. A token may end inside a
  // UTF-8 character, so a slice of a token list may decode to invalid UTF-8. Throws
  // std::out_of_range for an id the encoding does not have.
  [[nodiscard]] std::string decode(std::span<const Rank> tokens) const;
  // The texts of the special tokens ("<|endoftext|>", ...).
  [[nodiscard]] const std::vector<std::string>& special_tokens() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The o200k_base encoding, loaded from data_file() on first use and kept for the life of the
// process. Thread-safe. Throws DataError when the data cannot be loaded (the next call tries
// again).
const Encoding& o200k_base();

// Where the o200k_base rank file is: the path in VILMEP_TOKENIZER_DATA when that is set and not
// empty; else share/vilmep/tokenizer/o200k_base.bpe beside the executable's folder (an installed
// program); else data/tokenizer/o200k_base.bpe under the source tree this program was built from
// (make run, the tests, the benchmarks). Throws DataError naming the places tried when none
// holds the file.
std::filesystem::path data_file();

// The text with every special-token text of the encoding removed, repeated until none is left
// (removing "<|endoftext|>" from "<|endo<|endoftext|>ftext|>" spells it again).
std::string remove_special_tokens(std::string_view text, const Encoding& encoding);

}  // namespace tokenizer
