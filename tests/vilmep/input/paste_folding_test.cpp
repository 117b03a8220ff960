/*
 * Checks how a long paste is swapped for a short marker and how the marker is turned back into the
 * text. fold() returns the marker and keeps the paste, or returns nothing and keeps nothing.
 * restore() expands the markers found in a text, clear_if_modified() drops pastes whose marker is
 * no longer whole, and reset() starts the numbering again.
 */
#include "vilmep/input/paste_folding.hpp"

#include <gtest/gtest.h>

namespace vilmep {
namespace {

// The break stands between lines and ends the text only with `final_break`, so the text has
// `count` lines either way.
std::string lines_of(int count, const std::string& ending = "\n", bool final_break = false) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) text += ending;
    text += "line " + std::to_string(i);
  }
  if (final_break) text += ending;
  return text;
}

TEST(PasteFolding, PastesOfMoreThanTwentyLinesOrManyCharactersAreFolded) {
  struct Case {
    std::string pasted;
    std::optional<std::string> marker;
  };
  // A break at the very end opens no further line, which keeps twenty ended lines unfolded. "\r\n"
  // counts as one break. The 21-line texts are far below 4,000 characters, so the line count alone
  // folds them; 1 << 20 plus a break and "end" is 1,048,580 characters on two lines, folded by
  // size.
  const Case cases[] = {
      {"", std::nullopt},
      {lines_of(20), std::nullopt},
      {lines_of(20, "\n", true), std::nullopt},
      {lines_of(20, "\r\n", true), std::nullopt},
      {lines_of(21), "[paste #1, 21 lines]"},
      {lines_of(21, "\r"), "[paste #1, 21 lines]"},
      {lines_of(25, "\r\n"), "[paste #1, 25 lines]"},
      {lines_of(21, "\u2028"), "[paste #1, 21 lines]"},
      // Few lines but many characters: folded by size.
      {std::string(4000, 'x'), std::nullopt},
      {std::string(4001, 'x'), "[paste #1, 4,001 characters]"},
      {std::string(1 << 20, 'x') + "\n" + "end", "[paste #1, 1,048,580 characters]"},
      {std::string(3000, 'x') + std::string(1001, 'x'), "[paste #1, 4,001 characters]"},
  };
  for (const Case& c : cases) {
    // A new object for each case keeps the expected number at #1.
    PasteFolding pastes;
    EXPECT_EQ(pastes.fold(c.pasted), c.marker) << c.pasted.size() << " bytes";
    EXPECT_EQ(pastes.pastes().size(), c.marker ? 1u : 0u);
  }
}

TEST(PasteFolding, MarkersAreNumberedPerInputAndExpandedOnRestore) {
  PasteFolding pastes;
  const std::string first = lines_of(25);
  const std::string second = lines_of(300);
  ASSERT_EQ(pastes.fold(first), "[paste #1, 25 lines]");
  ASSERT_EQ(pastes.fold(second), "[paste #2, 300 lines]");
  EXPECT_EQ(
      pastes.restore("/goal [paste #1, 25 lines] and [paste #2, 300 lines] [paste #1, 25 lines]"),
      "/goal " + first + " and " + second + " " + first);
  // One missing letter is enough: only an exact marker is expanded, other text passes through.
  EXPECT_EQ(pastes.restore("[paste #1, 25 line]"), "[paste #1, 25 line]");
  pastes.reset();
  EXPECT_EQ(pastes.restore("[paste #1, 25 lines]"), "[paste #1, 25 lines]");
  EXPECT_EQ(pastes.fold(lines_of(22)), "[paste #1, 22 lines]");
}

TEST(PasteFolding, AnEditedMarkerIsDroppedAndItsNumberNotReused) {
  PasteFolding pastes;
  pastes.fold(lines_of(21));
  pastes.fold(lines_of(30));
  // The second marker lacks its last two characters, so its paste goes while the first stays.
  pastes.clear_if_modified("x [paste #1, 21 lines] [paste #2, 30 line");
  ASSERT_EQ(pastes.pastes().size(), 1u);
  EXPECT_EQ(pastes.pastes()[0].first, "[paste #1, 21 lines]");
  // One paste is left, yet the next number is 3: numbers don't follow the size of the list, so a
  // new marker can't be mistaken for a dropped one.
  EXPECT_EQ(pastes.fold(lines_of(21)), "[paste #3, 21 lines]");
}

TEST(PasteFolding, ExpansionFollowsPasteOrder) {
  PasteFolding pastes;
  // 21 lines and the marker's own line make the 22 that the first marker states.
  const std::string holds_later = lines_of(21) + "\n[paste #2, 22 lines]";
  const std::string later = lines_of(22);
  ASSERT_EQ(pastes.fold(holds_later), "[paste #1, 22 lines]");
  ASSERT_EQ(pastes.fold(later), "[paste #2, 22 lines]");
  // The first paste's text holds the second marker, which is expanded as well.
  EXPECT_EQ(pastes.restore("[paste #1, 22 lines]"), lines_of(21) + "\n" + later);
}

}  // namespace
}  // namespace vilmep
