/*
 * Loads a rank file into the arena and hash table that RankTable's lookups use. A bounds-checked
 * Reader takes the fields in file order: magic, token count, special count, offsets, token bytes,
 * special tokens. The constructor checks them as it goes, then fills the slots by rank, and any
 * failed check throws DataError through Reader::fail().
 */
#include "base/tokenizer/internal/rank_table.hpp"

#include <bit>

#include <fmt/format.h>

#include "base/tokenizer/tokenizer.hpp"

namespace tokenizer::internal {
namespace {

constexpr std::string_view kMagic = "VLBPE001";

// Reads the little-endian fields of the rank file in order.
class Reader {
 public:
  Reader(std::string_view data, const std::string& origin) : data_(data), origin_(origin) {}

  std::string_view take(std::size_t n, const char* what) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n might on a huge
    // length.
    if (n > data_.size() - pos_) fail(fmt::format("{} cut short", what));
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint32_t u32(const char* what) {
    std::string_view b = take(4, what);
    return std::uint32_t{static_cast<unsigned char>(b[0])} |
           std::uint32_t{static_cast<unsigned char>(b[1])} << 8 |
           std::uint32_t{static_cast<unsigned char>(b[2])} << 16 |
           std::uint32_t{static_cast<unsigned char>(b[3])} << 24;
  }
  bool at_end() const { return pos_ == data_.size(); }
  [[noreturn]] void fail(const std::string& problem) const {
    throw DataError(fmt::format("token counter data {}: {}", origin_, problem));
  }

 private:
  std::string_view data_;
  const std::string& origin_;
  std::size_t pos_ = 0;
};

}  // namespace

RankTable::RankTable(std::string_view contents, const std::string& origin) {
  Reader in(contents, origin);
  if (in.take(kMagic.size(), "header") != kMagic) in.fail("not a rank file");
  count_ = in.u32("header");
  const std::uint32_t special_count = in.u32("header");
  if (count_ < 256 || count_ >= kNoRank / 2) in.fail(fmt::format("bad token count {}", count_));

  offsets_.resize(count_ + 1);
  for (std::uint32_t& offset : offsets_)
    offset = in.u32("offsets");
  // Strictly rising offsets that start at 0 keep every token non-empty and inside the arena, which
  // token() and find() rely on without checking.
  for (std::size_t i = 0; i < count_; ++i) {
    if (offsets_[i] >= offsets_[i + 1]) in.fail(fmt::format("token {} is empty", i));
  }
  if (offsets_[0] != 0) in.fail("offsets do not start at 0");
  bytes_ = std::string(in.take(offsets_[count_], "token bytes"));
  for (std::uint32_t i = 0; i < special_count; ++i) {
    const Rank rank = in.u32("special tokens");
    std::string_view text = in.take(in.u32("special tokens"), "special tokens");
    // decode() tells ordinary tokens from special ones by rank < size(), and
    // remove_special_tokens() calls back() on each text, so neither rule may be loosened.
    if (rank < count_ || text.empty()) in.fail("bad special token");
    specials_.emplace_back(std::string(text), rank);
  }
  if (!in.at_end()) in.fail("trailing bytes");

  // A power of two lets mask_ replace a modulo. The table stays under half full, so find() always
  // meets an empty slot and stops: 200000 tokens ask for 500000 slots and get 524288.
  slots_.resize(std::bit_ceil(count_ * 2 + count_ / 2));
  mask_ = slots_.size() - 1;
  for (Rank rank = 0; rank < count_; ++rank) {
    std::string_view bytes = token(rank);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (find(p, bytes.size()) != kNoRank)
      in.fail(fmt::format("token {} repeats an earlier one", rank));
    const std::uint64_t key = span_key(p, bytes.size());
    std::size_t i = span_hash(key, p, bytes.size()) & mask_;
    // Must probe exactly as find() does, or the token would be stored where lookups do not reach
    // it.
    while (slots_[i].rank != kNoRank)
      i = (i + 1) & mask_;
    slots_[i] = {key, rank, static_cast<std::uint32_t>(bytes.size())};
  }
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    // With every byte present, byte_rank() never returns kNoRank.
    byte_ranks_[b] = find(&byte, 1);
    if (byte_ranks_[b] == kNoRank) in.fail(fmt::format("no token for byte {}", b));
  }
}

}  // namespace tokenizer::internal
