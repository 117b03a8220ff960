// Internal to the token counter; do not include from elsewhere.
//
// Byte-pair merging of one piece that is not a token as a whole: starting from single bytes,
// the adjacent pair whose joined bytes have the lowest rank is merged, the leftmost on a tie,
// until no adjacent pair is a token. Short pieces take a scan over a small array (quadratic in
// the piece, quick below a hundred bytes); long ones a binary heap with lazy deletion, so a
// megabyte-long piece merges in O(n log n). Both give the same tokens.
//
// A Merger keeps its working memory between pieces; use one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/tokenizer/internal/rank_table.hpp"

namespace tokenizer::internal {

class Merger {
 public:
  explicit Merger(const RankTable& table) : table_(table) {}

  // Merges the piece (n >= 1 bytes) and appends its tokens to `out` when it is not null.
  // Returns the number of tokens.
  std::size_t merge(const unsigned char* p, std::size_t n, std::vector<Rank>* out);

  // Pieces longer than this use the heap.
  static constexpr std::size_t kShortPiece = 128;

 private:
  std::size_t merge_short(const unsigned char* p, std::size_t n, std::vector<Rank>* out);
  std::size_t merge_long(const unsigned char* p, std::size_t n, std::vector<Rank>* out);

  const RankTable& table_;
  // Working memory of merge_long, indexed by the byte where a part starts.
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> prev_;
  std::vector<Rank> part_rank_;  // kNoRank once the part was merged into the one before
  std::vector<Rank> pair_rank_;  // rank of the part joined with the next one
  std::vector<std::uint64_t> heap_;
};

}  // namespace tokenizer::internal
