// Markdown to styled rows: the constructs the system prints, at any width.
#include "base/tui/markdown.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Rows = std::vector<std::string>;

Rows plain(std::string_view md, int width) {
  Rows out;
  for (const tui::Line& l : tui::render_markdown(md)->render(tui::Columns(width))) {
    EXPECT_LE(l.width, tui::Columns(width)) << l.plain();
    out.push_back(l.plain());
  }
  return out;
}

// The style of the first span holding `needle` in the rendered rows.
std::optional<tui::Style> style_of(std::string_view md, const std::string& needle) {
  for (const tui::Line& l : tui::render_markdown(md)->render(tui::Columns(60))) {
    for (const tui::Span& s : l.spans) {
      if (s.text.find(needle) != std::string::npos) return s.style;
    }
  }
  return std::nullopt;
}

TEST(TuiMarkdown, BlocksAndTheirSpacing) {
  EXPECT_EQ(
      plain("# Plan\n\nFirst *step*.\n\n## Then\n\n- one\n- two\n  - deep\n\n3. c\n4. d\n\n---",
            20),
      (Rows{"┏━━━━━━━━━━━━━━━━━━┓", "┃       Plan       ┃", "┗━━━━━━━━━━━━━━━━━━┛", "",
            "First step.", "", "        Then        ", "", "• one", "• two", "  • deep", "", "3. c",
            "4. d", "", "────────────────────"}));
}

TEST(TuiMarkdown, QuotesCodeAndLooseLists) {
  EXPECT_EQ(plain("> said\n>\n> again\n\n- a\n\n- b\n\n```\nx = 1\n```", 12),
            (Rows{"▌ said", "▌ ", "▌ again", "", "• a", "", "• b", "", "            ",
                  " x = 1      ", "            "}));
}

TEST(TuiMarkdown, ParagraphsAndListItemsWrapWithHangingIndents) {
  EXPECT_EQ(plain("- alpha beta gamma delta\n\n10. x\n11. y", 12),
            (Rows{"• alpha beta", "  gamma", "  delta", "", "10. x", "11. y"}));
}

TEST(TuiMarkdown, TablesFitTheirColumnsIntoTheWidth) {
  std::string table = "| Name | Size |\n|:--|--:|\n| readme | 12 |\n| a much longer name | 3 |";
  EXPECT_EQ(plain(table, 40),
            (Rows{"  Name                 Size  ", " ━━━━━━━━━━━━━━━━━━━━━━━━━━━ ",
                  "  readme                 12  ", "  a much longer name      3  "}));
  Rows narrow = plain(table, 20);
  EXPECT_EQ(narrow[0], "  Name        Size  ");
  EXPECT_EQ(narrow[3], "  a much         3  ");
}

TEST(TuiMarkdown, InlineStyles) {
  EXPECT_TRUE(style_of("**strong** text", "strong")->has(tui::Attr::kBold));
  EXPECT_TRUE(style_of("*emph* text", "emph")->has(tui::Attr::kItalic));
  EXPECT_TRUE(style_of("~~gone~~ text", "gone")->has(tui::Attr::kStrike));
  EXPECT_EQ(*style_of("a `code` span", "code"), tui::parse_style("bold cyan on black"));
  EXPECT_EQ(style_of("> quoted", "quoted")->fg, tui::Color::ansi(5));
  EXPECT_TRUE(style_of("# Big", "Big")->has(tui::Attr::kBold));
}

TEST(TuiMarkdown, LinksShowTheirAddressAndAreNotHyperlinks) {
  EXPECT_EQ(plain("see [docs](https://x.y/d) or https://x.y/e", 60),
            (Rows{"see docs (https://x.y/d) or https://x.y/e"}));
  for (const tui::Line& l : tui::render_markdown("[a](https://x.y)")->render(tui::Columns(30))) {
    for (const tui::Span& s : l.spans)
      EXPECT_FALSE(s.style.link) << s.text;
  }
}

TEST(TuiMarkdown, ControlSequencesInTheSourceAreRemoved) {
  Rows rows = plain("clear\x1b[2J screen\n\n```\ncode\x1b]0;title\x07\n```", 30);
  EXPECT_EQ(rows[0], "clear screen");
  EXPECT_EQ(rows[3], " code                         ");
}

TEST(TuiMarkdown, DeepNestingStaysBounded) {
  std::string deep(20000, '>');
  deep += " bottom";
  Rows rows = plain(deep, 80);
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows.back().find("bottom"), std::string::npos);
  std::string lists;
  for (int i = 0; i < 200; ++i)
    lists += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- x\n";
  for (const std::string& row : plain(lists, 30))
    EXPECT_LE(row.size(), 200u);
}

TEST(TuiMarkdown, EveryWidthKeepsRowsInside) {
  std::string doc =
      "# A heading that is long\n\n| a | b |\n|---|---|\n| 日本語 | \U0001F918 |\n\n> - q **b**\n\n"
      "```\nsome long code line here\n```\n";
  for (int w = 1; w < 30; ++w)
    plain(doc, w);
}

}  // namespace
