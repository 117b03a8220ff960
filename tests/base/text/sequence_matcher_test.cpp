// Line matching: every expected value below was produced by Python 3.11's difflib.SequenceMatcher
// (no junk predicate, default autojunk).
#include "base/text/sequence_matcher.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using text::MatchBlock;
using text::Opcode;
using text::OpTag;
using text::SequenceMatcher;
using Seq = std::vector<std::string>;

Seq chars(std::string_view s) {
  Seq out;
  for (char c : s)
    out.emplace_back(1, c);
  return out;
}

Seq repeat(const std::string& s, std::size_t n) {
  return Seq(n, s);
}

Seq concat(std::initializer_list<Seq> parts) {
  Seq out;
  for (const Seq& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct OpcodeCase {
  std::string name;
  Seq a;
  Seq b;
  std::vector<Opcode> ops;
};

TEST(TextSequenceMatcher, OpcodesMatchDifflib) {
  const std::vector<OpcodeCase> cases = {
      {"both empty", {}, {}, {}},
      {"all deleted", chars("abc"), {}, {{OpTag::kDelete, 0, 3, 0, 0}}},
      {"all inserted", {}, chars("ab"), {{OpTag::kInsert, 0, 0, 0, 2}}},
      {"one replaced",
       chars("abxcd"),
       chars("abycd"),
       {{OpTag::kEqual, 0, 2, 0, 2}, {OpTag::kReplace, 2, 3, 2, 3}, {OpTag::kEqual, 3, 5, 3, 5}}},
      {"swap",
       chars("abcd"),
       chars("acbd"),
       {{OpTag::kEqual, 0, 1, 0, 1},
        {OpTag::kInsert, 1, 1, 1, 2},
        {OpTag::kEqual, 1, 2, 2, 3},
        {OpTag::kDelete, 2, 3, 3, 3},
        {OpTag::kEqual, 3, 4, 3, 4}}},
      {"moved head",
       chars("qabcz"),
       chars("abcq"),
       {{OpTag::kDelete, 0, 1, 0, 0}, {OpTag::kEqual, 1, 4, 0, 3}, {OpTag::kReplace, 4, 5, 3, 4}}},
      // 200 or more elements: "x" is too common in b to anchor a match, so the single changed
      // line in the middle takes the whole tail with it.
      {"popular lines are no anchors",
       concat({repeat("x", 100), {"a"}, repeat("x", 100)}),
       concat({repeat("x", 100), {"b"}, repeat("x", 100)}),
       {{OpTag::kEqual, 0, 100, 0, 100}, {OpTag::kReplace, 100, 201, 100, 201}}},
      {"a rare anchor lets blocks grow across popular lines",
       concat({repeat("x", 100), {"a", "c"}, repeat("x", 100)}),
       concat({repeat("x", 100), {"b", "c"}, repeat("x", 100)}),
       {{OpTag::kEqual, 0, 100, 0, 100},
        {OpTag::kReplace, 100, 101, 100, 101},
        {OpTag::kEqual, 101, 202, 101, 202}}},
  };
  for (const OpcodeCase& c : cases) {
    EXPECT_EQ(SequenceMatcher(c.a, c.b).get_opcodes(), c.ops) << c.name;
  }
}

TEST(TextSequenceMatcher, MatchingBlocksAreMergedAndEndWithASentinel) {
  EXPECT_EQ(SequenceMatcher(chars("abxcd"), chars("abycd")).get_matching_blocks(),
            (std::vector<MatchBlock>{{0, 0, 2}, {3, 3, 2}, {5, 5, 0}}));
  EXPECT_EQ(SequenceMatcher(chars("abc"), {}).get_matching_blocks(),
            (std::vector<MatchBlock>{{3, 0, 0}}));
}

}  // namespace
