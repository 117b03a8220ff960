#include "base/tokenizer/internal/bpe_merge.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace tokenizer::internal {

std::size_t Merger::merge(const unsigned char* p, std::size_t n, std::vector<Rank>* out) {
  // Parts are addressed by 32-bit offsets.
  if (n >= UINT32_MAX) throw std::length_error("token counter: a piece of 4 GiB or more");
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
  for (std::size_t i = 0; i < n; ++i)
    parts[i] = {std::uint32_t(i), table_.byte_rank(p[i]), kNoRank};
  parts[n] = {std::uint32_t(n), kNoRank, kNoRank};
  auto pair_rank = [&](std::size_t i) {
    if (i + 2 >= m) return kNoRank;
    return table_.find(p + parts[i].start, parts[i + 2].start - parts[i].start);
  };
  for (std::size_t i = 0; i + 2 < m; ++i)
    parts[i].pair = pair_rank(i);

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
    for (std::size_t i = 0; i + 1 < m; ++i)
      out->push_back(parts[i].rank);
  }
  return m - 1;
}

std::size_t Merger::merge_long(const unsigned char* p, std::size_t n, std::vector<Rank>* out) {
  const auto end = static_cast<std::uint32_t>(n);
  nodes_.resize(n);
  auto pair_rank = [&](std::uint32_t i) {
    const std::uint32_t j = nodes_[i].next;
    if (j == end) return kNoRank;
    return table_.find(p + i, nodes_[j].next - i);
  };
  for (std::uint32_t i = 0; i < end; ++i) {
    // prev wraps to UINT32_MAX for the first part
    nodes_[i] = {.next = i + 1, .prev = i - 1, .rank = table_.byte_rank(p[i]), .pair = kNoRank};
  }
  for (std::uint32_t i = 0; i < end; ++i)
    nodes_[i].pair = pair_rank(i);

  // The lowest pair, the leftmost on a tie, comes from a tournament tree over blocks of
  // kBlock parts: a leaf holds its block's least pair as rank << 32 | start (all ones for
  // none), each node the least of its two children. Most changes leave their block's least
  // pair as it was and stop there; the tree is small enough to stay in cache.
  auto value = [](Rank rank, std::uint32_t i) {
    return rank == kNoRank ? UINT64_MAX : std::uint64_t{rank} << 32 | i;
  };
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const std::size_t leaves = std::bit_ceil(blocks);
  tree_.assign(2 * leaves, UINT64_MAX);
  auto block_least = [&](std::size_t block) {
    std::uint64_t least = UINT64_MAX;
    const std::size_t last = std::min(n, (block + 1) * kBlock);
    for (std::size_t i = block * kBlock; i < last; ++i) {
      least = std::min(least, value(nodes_[i].pair, static_cast<std::uint32_t>(i)));
    }
    return least;
  };
  for (std::size_t b = 0; b < blocks; ++b)
    tree_[leaves + b] = block_least(b);
  for (std::size_t k = leaves - 1; k >= 1; --k)
    tree_[k] = std::min(tree_[2 * k], tree_[2 * k + 1]);
  auto set_pair = [&](std::uint32_t i, Rank rank) {
    const std::uint64_t before = value(nodes_[i].pair, i);
    const std::uint64_t after = value(rank, i);
    nodes_[i].pair = rank;
    std::size_t k = leaves + i / kBlock;
    if (after < tree_[k]) {
      tree_[k] = after;
    } else if (before == tree_[k] && after != before) {
      tree_[k] = block_least(i / kBlock);
    } else {
      return;
    }
    for (k /= 2; k >= 1; k /= 2) {
      const std::uint64_t least = std::min(tree_[2 * k], tree_[2 * k + 1]);
      if (tree_[k] == least) break;
      tree_[k] = least;
    }
  };

  std::size_t parts = n;
  while (tree_[1] != UINT64_MAX) {
    const auto rank = static_cast<Rank>(tree_[1] >> 32);
    const auto i = static_cast<std::uint32_t>(tree_[1]);
    Node& merged = nodes_[i];
    const std::uint32_t j = merged.next;
    merged.rank = rank;
    merged.next = nodes_[j].next;
    if (merged.next != end) nodes_[merged.next].prev = i;
    --parts;
    set_pair(j, kNoRank);
    set_pair(i, pair_rank(i));
    if (merged.prev != UINT32_MAX) set_pair(merged.prev, pair_rank(merged.prev));
  }
  if (out != nullptr) {
    for (std::uint32_t i = 0; i != end; i = nodes_[i].next)
      out->push_back(nodes_[i].rank);
  }
  return parts;
}

}  // namespace tokenizer::internal
