#include "base/tokenizer/tokenizer.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using tokenizer::Rank;

TEST(Tokenizer, SpecialTokensAreThoseOfO200k) {
  EXPECT_EQ(tokenizer::o200k_base().special_tokens(),
            (std::vector<std::string>{"<|endoftext|>", "<|endofprompt|>"}));
}

TEST(Tokenizer, SpecialTokenTextIsEncodedAsOrdinaryText) {
  const tokenizer::Encoding& enc = tokenizer::o200k_base();
  const std::vector<Rank> ids = enc.encode("<|endoftext|>");
  EXPECT_GT(ids.size(), 1u);
  for (const Rank id : ids)
    EXPECT_LT(id, 199999u);
  EXPECT_EQ(enc.decode(ids), "<|endoftext|>");
}

TEST(Tokenizer, RemovesSpecialTokensUntilNoneIsLeft) {
  struct Row {
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      {"plain text", "plain text"},
      {"a<|endoftext|>b<|endofprompt|>c<|endoftext|>", "abc"},
      {"<|endo<|endoftext|>ftext|>x", "x"},
      {"<|endof<|endofprompt|>text|>", ""},
      {"<|endo<|endo<|endoftext|>ftext|>ftext|>", ""},
      {"<|endoftext|", "<|endoftext|"},
      {"<|fim_prefix|><|endoftext|>>", "<|fim_prefix|>>"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tokenizer::remove_special_tokens(row.text, tokenizer::o200k_base()), row.expected)
        << row.text;
  }
}

TEST(Tokenizer, DecodesSpecialIdsAndRefusesUnknownOnes) {
  const tokenizer::Encoding& enc = tokenizer::o200k_base();
  const std::vector<Rank> ids = {200018, 199999};
  EXPECT_EQ(enc.decode(ids), "<|endofprompt|><|endoftext|>");
  for (const Rank unknown : {199998u, 200000u, 200019u}) {
    const std::vector<Rank> one = {unknown};
    EXPECT_THROW((void)enc.decode(one), std::out_of_range) << unknown;
  }
}

TEST(Tokenizer, ASliceMayDecodeToPartOfACharacter) {
  const tokenizer::Encoding& enc = tokenizer::o200k_base();
  const std::vector<Rank> ids = enc.encode("\xf0\x9f\xa6\x9c");  // one rare emoji, several tokens
  ASSERT_GT(ids.size(), 1u);
  const std::string head = enc.decode(std::span(ids).first(1));
  EXPECT_LT(head.size(), 4u);
  EXPECT_EQ(head + enc.decode(std::span(ids).subspan(1)), "\xf0\x9f\xa6\x9c");
}

TEST(Tokenizer, ThreadsShareOneEncoding) {
  const std::string text = "Threads count the same text: 数える, считать, count. ";
  const std::size_t expected = tokenizer::o200k_base().count(text);
  std::vector<std::size_t> counts(4);
  std::vector<const tokenizer::Encoding*> seen(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < counts.size(); ++t) {
      threads.emplace_back([&, t] {
        seen[t] = &tokenizer::o200k_base();
        for (int i = 0; i < 50; ++i)
          counts[t] += seen[t]->count(text);
      });
    }
  }
  for (std::size_t t = 0; t < counts.size(); ++t) {
    EXPECT_EQ(seen[t], &tokenizer::o200k_base());
    EXPECT_EQ(counts[t], 50 * expected);
  }
}

TEST(Tokenizer, DataFileComesFromTheEnvironmentFirst) {
  vilmep::testing::ScopedEnv env;
  env.set("VILMEP_TOKENIZER_DATA", "/elsewhere/ranks.bpe");
  EXPECT_EQ(tokenizer::data_file(), fs::path("/elsewhere/ranks.bpe"));
  env.unset("VILMEP_TOKENIZER_DATA");
  const fs::path found = tokenizer::data_file();
  EXPECT_TRUE(fs::is_regular_file(found)) << found;
}

TEST(Tokenizer, BadDataFilesAreRefused) {
  vilmep::testing::TempDir dir;
  const std::string good = vilmep::testing::read_file(tokenizer::data_file());
  struct Row {
    const char* name;
    std::string contents;
  };
  // The header is "VLBPE001", the token count, the special count; then the offsets and bytes.
  const auto count = static_cast<std::size_t>(static_cast<unsigned char>(good[8]) |
                                              static_cast<unsigned char>(good[9]) << 8 |
                                              static_cast<unsigned char>(good[10]) << 16);
  std::string repeated = good;
  repeated[16 + 4 * (count + 1) + 1] = repeated[16 + 4 * (count + 1)];  // token 1 spells token 0
  const Row rows[] = {
      {"empty", ""},
      {"not a rank file", "hello world, not ranks at all"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"trailing bytes", good + "x"},
      {"a token twice", repeated},
  };
  for (const Row& row : rows) {
    const fs::path file = dir / row.name;
    vilmep::testing::write_file(file, row.contents);
    EXPECT_THROW(tokenizer::Encoding{file}, tokenizer::DataError) << row.name;
  }
  EXPECT_THROW(tokenizer::Encoding{dir / "missing"}, tokenizer::DataError);
  vilmep::testing::write_file(dir / "good", good);
  EXPECT_EQ(tokenizer::Encoding{dir / "good"}.encode("hello world"),
            tokenizer::o200k_base().encode("hello world"));
}

}  // namespace
