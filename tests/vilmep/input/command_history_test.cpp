#include "vilmep/input/command_history.hpp"

#include <gtest/gtest.h>

#include "tests/vilmep/input/input_box_notation.hpp"

namespace vilmep {
namespace {

using testing::box_from;
using testing::marked;

TEST(CommandHistory, EmptyHistoryLeavesBothKeysToTheBox) {
  CommandHistory history;
  InputText box = box_from("ab|c");
  EXPECT_FALSE(history.navigate_up(box));
  EXPECT_FALSE(history.navigate_down(box));
  EXPECT_EQ(marked(box), "ab|c");
}

TEST(CommandHistory, UpAndDownWalkTheEntriesNewestFirst) {
  CommandHistory history;
  history.append("/goal");
  history.append("/help");
  InputText box = box_from("typed|");
  struct Step {
    bool up;
    bool taken;
    const char* shown;
  };
  const Step steps[] = {
      {true, true, "/help|"},  {true, true, "/goal|"}, {true, true, "/goal|"},
      {false, true, "/help|"}, {false, true, "|"},     {false, false, "|"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const bool taken = steps[i].up ? history.navigate_up(box) : history.navigate_down(box);
    EXPECT_EQ(taken, steps[i].taken) << "step " << i;
    EXPECT_EQ(marked(box), steps[i].shown) << "step " << i;
  }
  EXPECT_EQ(history.index(), std::nullopt);
}

TEST(CommandHistory, AppendSkipsOnlyARepeatOfTheNewestEntryIgnoringCase) {
  struct Case {
    std::vector<std::string> appended;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {{"/usage", "/usage"}, {"/usage"}},
      {{"/usage", "/Usage"}, {"/usage"}},
      {{"/usage", "/help", "/usage"}, {"/usage", "/help", "/usage"}},
      {{"/linting set a", "/LINTING SET A", "/linting set b"},
       {"/linting set a", "/linting set b"}},
  };
  for (const Case& c : cases) {
    CommandHistory history;
    for (const std::string& text : c.appended)
      history.append(text);
    EXPECT_EQ(history.entries(), c.stored) << c.appended.size();
  }
}

TEST(CommandHistory, AStoredCommandRestartsNavigationFromTheNewest) {
  CommandHistory history;
  history.append("/goal");
  history.append("/help");
  InputText box;
  history.navigate_up(box);
  history.navigate_up(box);
  ASSERT_EQ(marked(box), "/goal|");
  history.append("/usage");
  EXPECT_FALSE(history.navigate_down(box));
  EXPECT_TRUE(history.navigate_up(box));
  EXPECT_EQ(marked(box), "/usage|");
}

TEST(CommandHistory, ARecalledEntryOfSeveralLinesPutsTheCursorAtItsEnd) {
  CommandHistory history;
  history.append("/login\nline two");
  InputText box;
  ASSERT_TRUE(history.navigate_up(box));
  EXPECT_EQ(marked(box), "/login\nline two|");
  EXPECT_EQ(box.cursor, (CursorLocation{1, 8}));
}

}  // namespace
}  // namespace vilmep
