// Internal to the token counter; do not include from elsewhere.
//
// A small direct-mapped cache of the ranks of short pieces, kept for one long text. Text
// repeats its words, and the rank table is larger than the processor's caches, so most lookups
// of a long text are answered here. Short texts skip it (filling it would cost more than it
// saves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/tokenizer/internal/rank_table.hpp"

namespace tokenizer::internal {

class PieceCache {
 public:
  PieceCache(const RankTable& table, std::size_t text_size)
      : table_(table), entries_(text_size >= kMinText ? std::size_t{1} << kBits : 0) {}

  // table.find(p, n), for n >= 1.
  Rank find(const unsigned char* p, std::size_t n) {
    if (n > 8 || entries_.empty()) return table_.find(p, n);
    const std::uint64_t key = span_key(p, n);
    Entry& entry = entries_[((key ^ n) * 0x9e3779b97f4a7c15ULL) >> (64 - kBits)];
    if (entry.key == key && entry.length == n) return entry.rank;
    entry = {key, table_.find(p, n), static_cast<std::uint32_t>(n)};
    return entry.rank;
  }

 private:
  static constexpr int kBits = 12;
  static constexpr std::size_t kMinText = 16 * 1024;

  struct Entry {
    std::uint64_t key = 0;
    Rank rank = kNoRank;
    std::uint32_t length = 0;  // 0: empty
  };

  const RankTable& table_;
  std::vector<Entry> entries_;
};

}  // namespace tokenizer::internal
