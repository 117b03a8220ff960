// Markdown to styled rows: the constructs the system prints, at any width.
#include "base/tui/markdown.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/pystr.hpp"
#include "base/tui/app.hpp"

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

TEST(TuiMarkdown, EveryTableCellStaysReadableAtAnyWidth) {
  struct Table {
    std::string markdown;
    std::vector<std::string> words;  // every word of every cell
  };
  std::vector<Table> tables;
  Table wide;  // eight columns
  wide.markdown = "|Col1|Col2|Col3|Col4|Col5|Col6|Col7|Col8|\n|-|-|-|-|-|-|-|-|\n";
  wide.words = {"Col1", "Col2", "Col3", "Col4", "Col5", "Col6", "Col7", "Col8"};
  for (std::string row : {"alpha bravo charly delta echo foxtrot golf hotel",
                          "india juliet kilo lima mike novem oscar papa"}) {
    wide.markdown += "|";
    for (const std::string& w : text::split(row)) {
      wide.markdown += w + "|";
      wide.words.push_back(w);
    }
    wide.markdown += "\n";
  }
  tables.push_back(wide);
  tables.push_back(
      {"| Key | Text | N |\n|--|--|--:|\n| one | the quick brown fox jumps over | 42 |",
       {"Key", "Text", "N", "one", "the", "quick", "brown", "fox", "jumps", "over", "42"}});
  for (const Table& table : tables) {
    for (int width : {14, 30, 50, 80, 120}) {
      tui::MemoryScreen screen(tui::Size{tui::Columns(width), 80});
      tui::App app(screen);
      app.log().write(tui::render_markdown(table.markdown));
      app.render_now();
      for (const std::string& word : table.words) {
        EXPECT_TRUE(screen.contains(word)) << word << " at width " << width;
      }
    }
  }
}

TEST(TuiMarkdown, ATableTooWideShowsOneRecordAfterAnother) {
  EXPECT_EQ(plain("| a | b | c |\n|-|-|-|\n| 1 | 2 | 3 |\n| 4 | 5 | 6 |", 12),
            (Rows{"a: 1", "b: 2", "c: 3", "────────────", "a: 4", "b: 5", "c: 6"}));
  EXPECT_EQ(plain("| head one | two |\n|-|-|", 8), (Rows{"head one", "two"}));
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
