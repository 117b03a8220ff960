// Internal to the token counter; do not include from elsewhere.
//
// The ranks of one byte-pair encoding: token bytes by rank in one contiguous arena, and an
// open-addressing hash table from byte spans to ranks that lookups probe without allocating.
// A slot holds a token's first bytes, so a token of up to 8 bytes is found without reading the
// arena.
// Immutable after construction, so one table serves every thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizer::internal {

using Rank = std::uint32_t;
inline constexpr Rank kNoRank = UINT32_MAX;

// A span's key: its bytes packed into 64 bits, enough together with its length to tell apart
// any two spans of up to 8 bytes; longer spans key on their first 8 bytes.
inline std::uint64_t span_key(const unsigned char* p, std::size_t n) {
  auto load32 = [](const unsigned char* q) {
    std::uint32_t v;
    std::memcpy(&v, q, 4);
    return std::uint64_t{v};
  };
  if (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  if (n >= 4) return load32(p) | load32(p + n - 4) << 32;
  return std::uint64_t{p[0]} | std::uint64_t{p[n / 2]} << 8 | std::uint64_t{p[n - 1]} << 16;
}

// A 64-bit hash of a span with the given key.
inline std::uint64_t span_hash(std::uint64_t key, const unsigned char* p, std::size_t n) {
  auto mix = [](std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
  };
  std::uint64_t h = key ^ (std::uint64_t{n} << 56);
  for (std::size_t i = 8; i < n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + std::min(i, n - 8), 8);
    h = mix(h) ^ w;
  }
  return mix(h);
}

class RankTable {
 public:
  // Parses the rank file's contents (format: scripts/setup.d/tokenizer_convert.mjs). Throws
  // tokenizer::DataError naming `origin` when the contents are malformed.
  RankTable(std::string_view contents, const std::string& origin);

  // The rank of the token spelled by the bytes, or kNoRank.
  Rank find(const unsigned char* p, std::size_t n) const {
    const std::uint64_t key = span_key(p, n);
    for (std::size_t i = span_hash(key, p, n) & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.rank == kNoRank) return kNoRank;
      if (slot.key != key || slot.length != n) continue;
      if (n <= 8 || std::memcmp(bytes_.data() + offsets_[slot.rank] + 8, p + 8, n - 8) == 0) {
        return slot.rank;
      }
    }
  }
  Rank byte_rank(unsigned char b) const { return byte_ranks_[b]; }

  // The bytes of an ordinary token (rank < size()).
  std::string_view token(Rank rank) const {
    return std::string_view(bytes_).substr(offsets_[rank], offsets_[rank + 1] - offsets_[rank]);
  }
  std::size_t size() const { return count_; }
  // The special tokens' texts and ranks, by rank.
  const std::vector<std::pair<std::string, Rank>>& specials() const { return specials_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    Rank rank = kNoRank;
    std::uint32_t length = 0;
  };

  std::size_t count_ = 0;
  std::vector<std::uint32_t> offsets_;  // token i is bytes_[offsets_[i], offsets_[i + 1])
  std::string bytes_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  Rank byte_ranks_[256] = {};
  std::vector<std::pair<std::string, Rank>> specials_;
};

}  // namespace tokenizer::internal
