// Internal to the token counter; do not include from elsewhere.
//
// Byte-pair merging of one piece that is not a token as a whole: starting from single bytes,
// the adjacent pair whose joined bytes have the lowest rank is merged, the leftmost on a tie,
// until no adjacent pair is a token. Short pieces take a scan over a small array (quadratic in
// the piece, quick below a hundred bytes); long ones a tournament tree over blocks of the
// piece's bytes, so a megabyte-long piece merges in O(n log n). Both give the same tokens.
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
  // Returns the number of tokens. Throws std::length_error for a piece of 4 GiB or more.
  std::size_t merge(const unsigned char* p, std::size_t n, std::vector<Rank>* out);

  // Pieces longer than this use the tournament tree.
  static constexpr std::size_t kShortPiece = 128;
  // Start bytes per leaf of the tournament tree.
  static constexpr std::size_t kBlock = 16;

 private:
  std::size_t merge_short(const unsigned char* p, std::size_t n, std::vector<Rank>* out);
  std::size_t merge_long(const unsigned char* p, std::size_t n, std::vector<Rank>* out);

  const RankTable& table_;
  // Working memory of merge_long: one node per byte where a part may start.
  struct Node {
    std::uint32_t next;  // where the next part starts
    std::uint32_t prev;
    Rank rank;  // of the part
    Rank pair;  // of the part joined with the next one; kNoRank for none
  };
  std::vector<Node> nodes_;
  std::vector<std::uint64_t> tree_;
};

}  // namespace tokenizer::internal
