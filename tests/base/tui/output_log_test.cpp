// The output log: following the end, scrolling back, and laying out only what shows.
#include "base/tui/output_log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks the output log through the plain text of the rows it shows. Each test writes entries into
// the fixture's own log, scrolls, and compares what this helper returns for a viewport size. The
// helper also matters when its result is dropped: scrolling calls take no size, so it is how a
// test gives the log a viewport before moving.
std::vector<std::string> rows(tui::OutputLog& log, int width, int height) {
  std::vector<std::string> out;
  for (const tui::Line& l : log.visible_lines(tui::Size{tui::Columns(width), height})) {
    out.push_back(l.plain());
  }
  return out;
}

using Rows = std::vector<std::string>;

class TuiOutputLog : public ::testing::Test {
 protected:
  void write_numbered(int n) {
    for (int i = 0; i < n; ++i)
      log_.write(tui::Text("line " + std::to_string(i)));
  }
  tui::OutputLog log_;
};

TEST_F(TuiOutputLog, EachWriteStartsANewRowAndTheViewFollowsTheEnd) {
  log_.write(tui::Text("first"));
  // The entry's own leading line feed makes the empty row; the break between the two writes adds
  // none.
  log_.write(tui::Text("\nsecond\nthird"));
  EXPECT_EQ(rows(log_, 20, 10), (Rows{"first", "", "second", "third"}));
  write_numbered(10);
  EXPECT_EQ(rows(log_, 20, 3), (Rows{"line 7", "line 8", "line 9"}));
}

TEST_F(TuiOutputLog, ScrollsBackAndReturnsToFollowing) {
  write_numbered(10);
  rows(log_, 20, 3);
  log_.scroll_up(2);
  EXPECT_FALSE(log_.at_end());
  EXPECT_EQ(rows(log_, 20, 3), (Rows{"line 5", "line 6", "line 7"}));
  log_.page_up();
  EXPECT_EQ(rows(log_, 20, 3), (Rows{"line 3", "line 4", "line 5"}));
  // Scrolling past either end stops there, and reaching the bottom again counts as being at the
  // end.
  log_.scroll_up(100);
  EXPECT_EQ(rows(log_, 20, 3), (Rows{"line 0", "line 1", "line 2"}));
  log_.scroll_down(3);
  EXPECT_EQ(rows(log_, 20, 3), (Rows{"line 3", "line 4", "line 5"}));
  log_.scroll_down(100);
  EXPECT_TRUE(log_.at_end());
  log_.scroll_up(1);
  log_.write(tui::Text("new"));  // auto-scroll: back to the end
  EXPECT_TRUE(log_.at_end());
  EXPECT_EQ(rows(log_, 20, 2), (Rows{"line 9", "new"}));
}

TEST_F(TuiOutputLog, WithoutAutoScrollAScrolledViewStaysPut) {
  write_numbered(10);
  log_.set_auto_scroll(false);
  rows(log_, 20, 2);
  log_.scroll_up(4);
  log_.write(tui::Text("more"));
  EXPECT_EQ(rows(log_, 20, 2), (Rows{"line 4", "line 5"}));
}

TEST_F(TuiOutputLog, WrapsEntriesAtTheViewportWidth) {
  log_.write(tui::Text("alpha beta gamma"));
  EXPECT_EQ(rows(log_, 10, 5), (Rows{"alpha beta", "gamma"}));
  EXPECT_EQ(rows(log_, 5, 5), (Rows{"alpha", "beta", "gamma"}));
  log_.clear();
  EXPECT_EQ(rows(log_, 5, 5), Rows{});
}

TEST_F(TuiOutputLog, AHundredThousandLinesRenderOnlyWhatIsVisible) {
  write_numbered(100000);
  EXPECT_EQ(rows(log_, 40, 20).back(), "line 99999");
  EXPECT_LE(log_.layouts(), 20u);
  std::size_t before = log_.layouts();
  log_.scroll_up(50000);
  EXPECT_EQ(rows(log_, 40, 20).front(), "line 49980");
  // The bound allows one layout for each row passed, plus the 20 shown.
  EXPECT_LE(log_.layouts() - before, 50000u + 20u);
  // A width change lays out again only what shows.
  before = log_.layouts();
  log_.scroll_end();
  EXPECT_EQ(rows(log_, 30, 20).back(), "line 99999");
  // Exactly 20, not fewer: layouts made at width 40 cannot serve width 30.
  EXPECT_EQ(log_.layouts() - before, 20u);
}

}  // namespace
