// Style names as the rest of the system writes them.
#include "base/tui/style.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tui::Attr;
using tui::Color;
using tui::Style;

// Parses style definitions into Style values, then checks how styles combine and how colours
// convert. Parsed results are compared with styles built directly, and the layering test builds
// its inputs with the parser, so it depends on parsing being right.
TEST(TuiStyle, ParsesTheNamesInUse) {
  struct Case {
    std::string definition;
    Style want;
  };
  // Words match in either case, but a link's target keeps its capitals. The last case sets the
  // bold bit in attrs_set without turning bold on, which differs from a style that does not
  // mention bold at all.
  const std::vector<Case> cases = {
      {"red", Style::foreground(Color::ansi(1))},
      {"green", Style::foreground(Color::ansi(2))},
      {"yellow", Style::foreground(Color::ansi(3))},
      {"blue", Style::foreground(Color::ansi(4))},
      {"white", Style::foreground(Color::ansi(7))},
      {"bright_red", Style::foreground(Color::ansi(9))},
      {"default", Style{}},
      {"none", Style{}},
      {"bold", Style::with_attr(Attr::kBold)},
      {"underline", Style::with_attr(Attr::kUnderline)},
      {"bold green", Style::with_attr(Attr::kBold) + Style::foreground(Color::ansi(2))},
      {"Bold Underline", Style::with_attr(Attr::kBold) + Style::with_attr(Attr::kUnderline)},
      {"#2f2f2f on #3F3F3F",
       Style{.fg = Color::rgb(0x2f, 0x2f, 0x2f), .bg = Color::rgb(0x3f, 0x3f, 0x3f)}},
      {"rgb(1,2,3)", Style::foreground(Color::rgb(1, 2, 3))},
      {"color(200)", Style::foreground(Color::indexed(200))},
      {"blue link https://Example.com/A",
       Style{.fg = Color::ansi(4), .link = "https://Example.com/A"}},
      {"not bold", Style{.attrs_set = static_cast<std::uint8_t>(Attr::kBold)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tui::parse_style(c.definition), c.want) << c.definition;
}

TEST(TuiStyle, UnknownWordsAreErrorsNamingTheWord) {
  // Besides unknown words, these fail for a missing operand (on, link), five hex digits, two
  // channels instead of three, and a palette index above 255.
  for (const char* definition :
       {"purple", "bold blink", "on", "link", "#12345", "rgb(1,2)", "color(300)"}) {
    EXPECT_THROW(tui::parse_style(definition), tui::StyleError) << definition;
  }
  try {
    tui::parse_style("bold purple");
    FAIL();
  } catch (const tui::StyleError& e) {
    EXPECT_NE(std::string(e.what()).find("'purple'"), std::string::npos) << e.what();
  }
}

TEST(TuiStyle, LayingOneStyleOverAnother) {
  Style under = tui::parse_style("bold red on blue");
  Style over = tui::parse_style("not bold green");
  // The right operand wins wherever it sets something: green replaces red and "not bold" clears
  // bold, while the blue background stays because the upper style sets none.
  Style both = under + over;
  EXPECT_EQ(both.fg, Color::ansi(2));
  EXPECT_EQ(both.bg, Color::ansi(4));
  EXPECT_FALSE(both.has(Attr::kBold));
  EXPECT_TRUE((under + Style{}).has(Attr::kBold));
}

TEST(TuiStyle, ColoursMapTo256AndBlend) {
  // Pure red is the colour cube's 16 + 36 * 5 = 196.
  EXPECT_EQ(Color::rgb(255, 0, 0).to_256(), 196);
  // 0x2f is 47, nearest to 48 on the grey ramp of 8 + 10 * i from index 232, so i = 4 gives 236.
  EXPECT_EQ(Color::rgb(0x2f, 0x2f, 0x2f).to_256(), 236);
  EXPECT_EQ(Color::ansi(3).to_256(), 3);
  Color half = tui::blend(Color::rgb(0, 0, 0), Color::rgb(200, 100, 50), 0.5, {});
  EXPECT_EQ(half, Color::rgb(100, 50, 25));
}

}  // namespace
