// Display widths of grapheme clusters: wide characters, emoji sequences, combining marks.
#include "base/tui/width.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// `width` is the column count expected for the whole text and `clusters` the number of callbacks
// expected from for_each_grapheme. The two part ways when a cluster is wide or takes no column:
// "a\tb\x1b" has 2 columns but 4 clusters.
struct WidthCase {
  const char* description;
  std::string text;
  int width;
  int clusters;
};

TEST(TuiWidth, CountsColumnsPerGraphemeCluster) {
  const std::vector<WidthCase> cases = {
      {"ascii", "hello", 5, 5},
      {"CJK is two columns each", "日本語", 6, 3},
      {"emoji", "\U0001F918", 2, 1},
      {"emoji after text", "a\U0001F446b", 4, 3},
      {"ZWJ family is one cluster of two", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2, 1},
      {"flag: two regional indicators", "\U0001F1EB\U0001F1F7", 2, 1},
      {"heart with emoji presentation selector", "\u2764\uFE0F", 2, 1},
      {"heart without selector", "\u2764", 1, 1},
      {"combining acute joins its base", "e\u0301", 1, 1},
      {"zero width space", "\u200B", 0, 1},
      {"controls take nothing", "a\tb\x1b", 2, 4},
      {"hangul jamo sequence", "\u1100\u1161", 2, 1},
      {"invalid byte is one column", "a\xff", 2, 2},
  };
  for (const auto& c : cases) {
    int clusters = 0;
    tui::for_each_grapheme(c.text, [&](const tui::Grapheme&) { ++clusters; });
    // The description is streamed so that a failure names its row of the table.
    EXPECT_EQ(tui::display_width(c.text), tui::Columns(c.width)) << c.description;
    EXPECT_EQ(clusters, c.clusters) << c.description;
  }
}

TEST(TuiWidth, DecodedClustersMatchTheUtf8Ones) {
  // Seven code points form five clusters: [0,1), the flag [1,3), e with its accent [3,5), the tab
  // [5,6) and the CJK character [6,7). Offsets count code points, not UTF-8 bytes.
  std::u32string s = U"a\U0001F1EB\U0001F1F7e\u0301\t\u65E5";
  std::vector<tui::ClusterSpan> spans = tui::clusters_of(s);
  // ASSERT ends the test here on a wrong count, before spans[4] could be read past the end.
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(spans[1].begin, 1u);
  EXPECT_EQ(spans[1].end, 3u);
  EXPECT_EQ(spans[1].width, 2);
  EXPECT_EQ(spans[2].end, 5u);
  EXPECT_EQ(spans[2].width, 1);
  EXPECT_TRUE(spans[3].control);
  EXPECT_EQ(spans[4].width, 2);
}

}  // namespace
