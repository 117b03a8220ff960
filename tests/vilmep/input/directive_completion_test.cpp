#include "vilmep/input/directive_completion.hpp"

#include <gtest/gtest.h>

#include "tests/vilmep/input/input_box_notation.hpp"

namespace vilmep {
namespace {

using testing::box_from;
using testing::marked;

TEST(DirectiveCompletion, TabCompletesAndCyclesDirectiveNames) {
  struct Case {
    const char* start;
    std::vector<bool> backwards;     // one entry per press: shift+tab when true
    std::vector<std::string> shown;  // empty: the first press is declined
  };
  const Case cases[] = {
      {"#|", {false}, {"#build |"}},
      {"#|", {true}, {"#yolo |"}},
      {"#fu|", {false, false}, {"#full-auto |", "#full-auto |"}},
      {"#f|",
       {false, false, false, true},
       {"#focus(|", "#full-auto |", "#focus(|", "#full-auto |"}},
      {"#no-|",
       {false, false, false, false, false},
       {"#no-build |", "#no-clarify |", "#no-commit |", "#no-test |", "#no-build |"}},
      {"#TH|", {false}, {"#thinking(|"}},
      {"#build|", {false, false}, {"#build |", "#build |"}},
      {"abc #cl|", {false}, {"abc #clarify |"}},
      {"goal\n#te|", {false}, {"goal\n#test |"}},
      {"#fu| rest", {false}, {"#full-auto | rest"}},
      {"abc#cl|", {}, {}},
      {"#foo#fu|", {}, {}},
      {"#fu|ll", {}, {}},
      {"#xyz|", {}, {}},
      {"#focus(@ap|", {}, {}},
      {"plain text|", {}, {}},
  };
  for (const Case& c : cases) {
    DirectiveCompletion directives;
    InputText box = box_from(c.start);
    if (c.shown.empty()) {
      EXPECT_FALSE(directives.handle_tab(box, false)) << c.start;
      EXPECT_EQ(marked(box), c.start);
      continue;
    }
    for (std::size_t i = 0; i < c.backwards.size(); ++i) {
      EXPECT_TRUE(directives.handle_tab(box, c.backwards[i])) << c.start << " press " << i;
      EXPECT_EQ(marked(box), c.shown[i]) << c.start << " press " << i;
    }
  }
}

TEST(DirectiveCompletion, TheEmptyPrefixOffersAllFourteenNamesInOrder) {
  EXPECT_EQ(compute_directive_candidates(U""),
            (std::vector<std::string>{"build", "clarify", "commit", "focus", "full-auto", "ignore",
                                      "llm-family", "no-build", "no-clarify", "no-commit",
                                      "no-test", "test", "thinking", "yolo"}));
  EXPECT_EQ(compute_directive_candidates(U"build"), (std::vector<std::string>{"build"}));
}

TEST(DirectiveCompletion, AnEditingKeyEndsTheSessionUnlessTheTokenStillFits) {
  DirectiveCompletion directives;
  InputText box = box_from("#f|");
  ASSERT_TRUE(directives.handle_tab(box, false));
  ASSERT_EQ(marked(box), "#focus(|");
  directives.maybe_reset(box);  // "backspace" now: the token is "focus(", not "f"
  EXPECT_FALSE(directives.active());
  box = box_from("#focus|");
  ASSERT_TRUE(directives.handle_tab(box, false));
  EXPECT_EQ(marked(box), "#focus(|");

  DirectiveCompletion kept;
  box = box_from("#f|");
  ASSERT_TRUE(kept.handle_tab(box, false));
  kept.maybe_reset(box_from("#f|"));  // the text at the cursor still has the prefix "f"
  EXPECT_TRUE(kept.active());
}

}  // namespace
}  // namespace vilmep
