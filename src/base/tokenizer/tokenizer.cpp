#include "base/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "base/tokenizer/internal/bpe_merge.hpp"
#include "base/tokenizer/internal/piece_cache.hpp"
#include "base/tokenizer/internal/pre_split.hpp"
#include "base/tokenizer/internal/rank_table.hpp"

namespace tokenizer {
namespace {

std::string read_rank_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw DataError(fmt::format("cannot open token counter data {}", file.string()));
  std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw DataError(fmt::format("cannot read token counter data {}", file.string()));
  return contents;
}

}  // namespace

struct Encoding::Impl {
  explicit Impl(const std::filesystem::path& file) : table(read_rank_file(file), file.string()) {
    for (const auto& [text, rank] : table.specials())
      special_texts.push_back(text);
  }

  // Encodes the text, appending the tokens to `out` when it is not null; returns their number.
  std::size_t run(std::string_view text, std::vector<Rank>* out) const {
    std::string repaired;
    if (!text::is_valid_utf8(text)) {
      repaired = text::to_valid_utf8(text);
      text = repaired;
    }
    internal::Merger merger(table);
    internal::PieceCache cache(table, text.size());
    internal::PreSplit::Scanner scanner(split, text);
    std::size_t count = 0;
    std::string_view piece;
    while (scanner.next(piece)) {
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      const Rank whole = piece.size() == 1 ? table.byte_rank(p[0]) : cache.find(p, piece.size());
      if (whole != internal::kNoRank) {
        if (out != nullptr) out->push_back(whole);
        ++count;
        continue;
      }
      count += merger.merge(p, piece.size(), out);
    }
    return count;
  }

  internal::RankTable table;
  internal::PreSplit split;
  std::vector<std::string> special_texts;
};

Encoding::Encoding(const std::filesystem::path& rank_file)
    : impl_(std::make_unique<Impl>(rank_file)) {}
Encoding::~Encoding() = default;
Encoding::Encoding(Encoding&&) noexcept = default;
Encoding& Encoding::operator=(Encoding&&) noexcept = default;

std::vector<Rank> Encoding::encode(std::string_view text) const {
  std::vector<Rank> out;
  out.reserve(text.size() / 4 + 1);
  impl_->run(text, &out);
  return out;
}

std::size_t Encoding::count(std::string_view text) const {
  return impl_->run(text, nullptr);
}

std::string Encoding::decode(std::span<const Rank> tokens) const {
  const internal::RankTable& table = impl_->table;
  std::string out;
  for (const Rank rank : tokens) {
    if (rank < table.size()) {
      out += table.token(rank);
      continue;
    }
    auto special = std::find_if(table.specials().begin(), table.specials().end(),
                                [&](const auto& s) { return s.second == rank; });
    if (special == table.specials().end()) {
      throw std::out_of_range(fmt::format("unknown token id {}", rank));
    }
    out += special->first;
  }
  return out;
}

const std::vector<std::string>& Encoding::special_tokens() const {
  return impl_->special_texts;
}

const Encoding& o200k_base() {
  static const Encoding encoding(data_file());
  return encoding;
}

std::string remove_special_tokens(std::string_view text, const Encoding& encoding) {
  // One pass with the output as a stack: after each byte, a special token that now ends the
  // output is dropped. The output never holds a special token, and a token that removing
  // another one spells (as in "<|endo<|endoftext|>ftext|>") is caught when its last byte comes,
  // so the result is that of removing them again and again, in linear time.
  const std::vector<std::string>& specials = encoding.special_tokens();
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out.push_back(c);
    for (const std::string& special : specials) {
      if (special.back() == c && std::string_view(out).ends_with(special)) {
        out.resize(out.size() - special.size());
        break;
      }
    }
  }
  return out;
}

}  // namespace tokenizer
