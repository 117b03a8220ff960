// Frames and their escape sequences: wide characters in cells, blanking a frame in place, changed
// rows only, colours, hyperlinks, and no control character of anyone else's reaching the terminal.
#include "base/tui/ansi_renderer.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/tui/frame.hpp"

namespace {

using tui::Columns;

tui::Frame frame_with(const std::vector<std::string>& rows, int width = 10) {
  tui::Frame f(tui::Size{Columns(width), static_cast<int>(rows.size())}, {});
  for (std::size_t r = 0; r < rows.size(); ++r) {
    f.draw(static_cast<int>(r), Columns(0), tui::make_line(rows[r]), Columns(width));
  }
  return f;
}

// The bytes with our own escape sequences taken out: only what a row shows remains.
std::size_t count(const std::string& s, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1))
    ++n;
  return n;
}

TEST(TuiFrame, WideCharactersTakeTwoCellsAndAreRepairedWhenOverwritten) {
  tui::Frame f = frame_with({"a日b"});
  EXPECT_EQ(f.at(0, Columns(1)).glyph, "日");
  EXPECT_EQ(f.at(0, Columns(2)).glyph, "");
  EXPECT_EQ(f.row_text(0), "a日b      ");
  f.draw(0, Columns(2), tui::make_line("x"), Columns(1));  // over the right half
  EXPECT_EQ(f.row_text(0), "a xb      ");
  tui::Frame g = frame_with({"abcd"}, 4);
  g.draw(0, Columns(3), tui::make_line("日"), Columns(5));  // does not fit at the edge
  EXPECT_EQ(g.row_text(0), "abc ");
}

TEST(TuiFrame, ControlCharactersNeverEnterACell) {
  tui::Line raw;
  raw.spans.push_back(tui::Span{"a\x1b[2Jb\x07", {}});
  tui::Frame f(tui::Size{Columns(10), 1}, {});
  f.draw(0, Columns(0), raw, Columns(10));
  EXPECT_EQ(f.row_text(0), "a[2Jb     ");
}

struct ResetCase {
  const char* name;
  tui::Size before;
  tui::Size after;
};

TEST(TuiFrame, ResetBlanksEveryCellAndKeepsTheStorageThatFits) {
  const tui::Style fill = tui::parse_style("on #3f3f3f");
  const ResetCase cases[] = {
      {"same size", {Columns(6), 2}, {Columns(6), 2}},
      {"bigger", {Columns(4), 2}, {Columns(7), 3}},
      {"narrower", {Columns(6), 2}, {Columns(3), 2}},
      {"fewer cells in more rows", {Columns(6), 2}, {Columns(2), 5}},
      {"empty", {Columns(6), 2}, {Columns(0), 0}},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.name);
    tui::Frame f(c.before, tui::parse_style("red"));
    tui::Line wide;
    wide.append("日本", tui::parse_style("bold link https://example.com/"));
    for (int r = 0; r < c.before.rows; ++r)  // wide characters at odd columns too
      f.draw(r, Columns(r % 2), wide, c.before.cols);
    const tui::Cell* storage = &f.at(0, Columns(0));
    f.reset(c.after, fill);
    const tui::Frame fresh(c.after, fill);
    ASSERT_EQ(f.size(), fresh.size());
    for (int r = 0; r < c.after.rows; ++r)
      EXPECT_TRUE(f.same_row(fresh, r)) << r << ": " << f.row_text(r);
    if (c.after.rows * c.after.cols.value() > 0 &&
        c.after.rows * c.after.cols.value() <= c.before.rows * c.before.cols.value()) {
      EXPECT_EQ(&f.at(0, Columns(0)), storage);
    }
  }
}

TEST(TuiAnsiRenderer, SendsOnlyTheRowsThatChanged) {
  tui::AnsiRenderer r(tui::ColorMode::kTrueColor);
  std::string first = r.render(frame_with({"one", "two", "three"}), std::nullopt);
  EXPECT_NE(first.find("one"), std::string::npos);
  EXPECT_NE(first.find("three"), std::string::npos);
  EXPECT_EQ(r.render(frame_with({"one", "two", "three"}), std::nullopt), "");
  std::string second = r.render(frame_with({"one", "TWO", "three"}), std::nullopt);
  EXPECT_NE(second.find("\x1b[2;1H"), std::string::npos);
  EXPECT_NE(second.find("TWO"), std::string::npos);
  EXPECT_EQ(second.find("one"), std::string::npos);
  EXPECT_EQ(second.find("three"), std::string::npos);
  std::string moved = r.render(frame_with({"one", "TWO", "three"}), tui::CellPos{2, Columns(4)});
  EXPECT_NE(moved.find("\x1b[3;5H\x1b[?25h"), std::string::npos);
  EXPECT_EQ(moved.find("TWO"), std::string::npos);
}

TEST(TuiAnsiRenderer, WritesTrueColourOr256Colours) {
  tui::Frame f(tui::Size{Columns(2), 1}, {});
  tui::Line line;
  line.append("x", tui::parse_style("bold #ff0000 on #2f2f2f"));
  line.append("y", tui::parse_style("green"));
  f.draw(0, Columns(0), line, Columns(2));
  std::string truecolor = tui::AnsiRenderer(tui::ColorMode::kTrueColor).render(f, std::nullopt);
  EXPECT_NE(truecolor.find("\x1b[0;1;38;2;255;0;0;48;2;47;47;47mx"), std::string::npos);
  EXPECT_NE(truecolor.find("\x1b[0;32my"), std::string::npos);
  std::string fallback = tui::AnsiRenderer(tui::ColorMode::k256).render(f, std::nullopt);
  EXPECT_NE(fallback.find("\x1b[0;1;38;5;196;48;5;236mx"), std::string::npos);
  EXPECT_EQ(tui::color_mode_from_env("truecolor"), tui::ColorMode::kTrueColor);
  EXPECT_EQ(tui::color_mode_from_env("24bit"), tui::ColorMode::kTrueColor);
  EXPECT_EQ(tui::color_mode_from_env(nullptr), tui::ColorMode::k256);
}

TEST(TuiAnsiRenderer, HyperlinksOnlyForCleanAddresses) {
  tui::Frame f(tui::Size{Columns(12), 2}, {});
  tui::Line good;
  good.append("site", tui::parse_style("blue link https://example.com/a?b=1"));
  good.append(" after", {});
  f.draw(0, Columns(0), good, Columns(12));
  tui::Line bad;
  bad.append("evil", tui::Style{.link = "https://x\x1b]8;;\x07y"});
  f.draw(1, Columns(0), bad, Columns(12));
  std::string out = tui::AnsiRenderer(tui::ColorMode::kTrueColor).render(f, std::nullopt);
  EXPECT_NE(out.find("\x1b]8;;https://example.com/a?b=1\x1b\\\x1b[0;34msite\x1b]8;;\x1b\\"),
            std::string::npos);
  EXPECT_EQ(count(out, "\x1b]8;;"), 2u);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

}  // namespace
