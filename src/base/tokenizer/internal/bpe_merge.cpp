#include "base/tokenizer/internal/bpe_merge.hpp"

#include <algorithm>
#include <functional>

namespace tokenizer::internal {

std::size_t Merger::merge(const unsigned char* p, std::size_t n, std::vector<Rank>* out) {
  return n <= kShortPiece ? merge_short(p, n, out) : merge_long(p, n, out);
}

std::size_t Merger::merge_short(const unsigned char* p, std::size_t n, std::vector<Rank>* out) {
  struct Part {
    std::uint32_t start;
    Rank rank;  // of the bytes from this part's start to the next part's
    Rank pair;  // of the bytes from this part's start to the part after next
  };
  Part parts[kShortPiece + 1];
  std::size_t m = n + 1;  // parts[n] marks the end
  for (std::size_t i = 0; i < n; ++i) parts[i] = {std::uint32_t(i), table_.byte_rank(p[i]), kNoRank};
  parts[n] = {std::uint32_t(n), kNoRank, kNoRank};
  auto pair_rank = [&](std::size_t i) {
    if (i + 2 >= m) return kNoRank;
    return table_.find(p + parts[i].start, parts[i + 2].start - parts[i].start);
  };
  for (std::size_t i = 0; i + 2 < m; ++i) parts[i].pair = pair_rank(i);

  for (;;) {
    std::size_t best = 0;
    Rank best_rank = kNoRank;
    for (std::size_t i = 0; i + 2 < m; ++i) {
      if (parts[i].pair < best_rank) {
        best_rank = parts[i].pair;
        best = i;
      }
    }
    if (best_rank == kNoRank) break;
    parts[best].rank = best_rank;
    std::copy(parts + best + 2, parts + m, parts + best + 1);
    --m;
    parts[best].pair = pair_rank(best);
    if (best > 0) parts[best - 1].pair = pair_rank(best - 1);
  }
  if (out != nullptr) {
    for (std::size_t i = 0; i + 1 < m; ++i) out->push_back(parts[i].rank);
  }
  return m - 1;
}

std::size_t Merger::merge_long(const unsigned char* p, std::size_t n, std::vector<Rank>* out) {
  const auto end = static_cast<std::uint32_t>(n);
  next_.resize(n);
  prev_.resize(n);
  part_rank_.resize(n);
  pair_rank_.resize(n);
  heap_.clear();
  // Heap entries order by rank, then by start: the leftmost of the lowest pairs comes first.
  auto entry = [](Rank rank, std::uint32_t start) { return std::uint64_t{rank} << 32 | start; };
  auto pair_rank = [&](std::uint32_t i) {
    const std::uint32_t j = next_[i];
    if (j == end) return kNoRank;
    const std::uint32_t k = next_[j];
    return table_.find(p + i, k - i);
  };
  for (std::uint32_t i = 0; i < end; ++i) {
    next_[i] = i + 1;
    prev_[i] = i - 1;  // wraps to UINT32_MAX for the first part
    part_rank_[i] = table_.byte_rank(p[i]);
  }
  for (std::uint32_t i = 0; i < end; ++i) {
    pair_rank_[i] = pair_rank(i);
    if (pair_rank_[i] != kNoRank) heap_.push_back(entry(pair_rank_[i], i));
  }
  std::make_heap(heap_.begin(), heap_.end(), std::greater<>());

  std::size_t parts = n;
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const std::uint64_t top = heap_.back();
    heap_.pop_back();
    const auto rank = static_cast<Rank>(top >> 32);
    const auto i = static_cast<std::uint32_t>(top);
    // A stale entry: the part was merged away, or its pair changed since.
    if (part_rank_[i] == kNoRank || pair_rank_[i] != rank) continue;

    const std::uint32_t j = next_[i];
    part_rank_[i] = rank;
    part_rank_[j] = kNoRank;
    next_[i] = next_[j];
    if (next_[j] != end) prev_[next_[j]] = i;
    --parts;

    pair_rank_[i] = pair_rank(i);
    if (pair_rank_[i] != kNoRank) {
      heap_.push_back(entry(pair_rank_[i], i));
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    const std::uint32_t before = prev_[i];
    if (before != UINT32_MAX) {
      pair_rank_[before] = pair_rank(before);
      if (pair_rank_[before] != kNoRank) {
        heap_.push_back(entry(pair_rank_[before], before));
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
      }
    }
  }
  if (out != nullptr) {
    for (std::uint32_t i = 0; i != end; i = next_[i]) out->push_back(part_rank_[i]);
  }
  return parts;
}

}  // namespace tokenizer::internal
