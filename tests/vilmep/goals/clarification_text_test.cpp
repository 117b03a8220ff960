/*
 * Pins the Markdown of a clarification list: no entries give an empty string, and one blank line
 * separates neighbouring question-and-answer pairs.
 */
#include "vilmep/goals/clarification_text.hpp"

#include <gtest/gtest.h>

namespace vilmep {
namespace {

TEST(PrintClarification, QuestionsAndAnswersAsMarkdown) {
  EXPECT_EQ(print_clarification({}), "");
  EXPECT_EQ(
      print_clarification({{"Which DB?", "SQLite"}, {"Tests?", "No"}}),
      "**Question:** Which DB?\n**Answer:** SQLite\n\n**Question:** Tests?\n**Answer:** No\n");
}

}  // namespace
}  // namespace vilmep
