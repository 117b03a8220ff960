#include "vilmep/input/command_completion.hpp"

#include <gtest/gtest.h>

#include "tests/vilmep/input/input_box_notation.hpp"

namespace vilmep {
namespace {

using testing::box_from;
using testing::marked;

// Presses of "tab" (false) and "shift+tab" (true) on a box, and the boxes they leave.
struct Presses {
  const char* start;
  InputMode mode;
  std::vector<bool> backwards;
  std::vector<std::string> shown;  // after each press; empty: the first press is declined
};

void check(const Presses& c) {
  CommandCompletion commands;
  InputText box = box_from(c.start);
  if (c.shown.empty()) {
    EXPECT_FALSE(commands.handle_tab(box, c.mode, false)) << c.start;
    EXPECT_EQ(marked(box), c.start);
    EXPECT_FALSE(commands.active()) << c.start;
    return;
  }
  for (std::size_t i = 0; i < c.backwards.size(); ++i) {
    EXPECT_TRUE(commands.handle_tab(box, c.mode, c.backwards[i])) << c.start << " press " << i;
    EXPECT_EQ(marked(box), c.shown[i]) << c.start << " press " << i;
  }
}

TEST(CommandCompletion, TabAndShiftTabCycleThroughCommandsAndTheirWords) {
  const Presses cases[] = {
      {"/go|",
       InputMode::COMMAND,
       {false, false, false},
       {"/goal |", "/goal continue |", "/goal |"}},
      {"/go|", InputMode::COMMAND, {true, true}, {"/goal continue |", "/goal |"}},
      {"/GO|", InputMode::COMMAND, {false}, {"/goal |"}},
      {"/goal c|", InputMode::COMMAND, {false, false}, {"/goal continue |", "/goal continue |"}},
      {"   /he|", InputMode::COMMAND, {false}, {"/help |"}},
      {"/mcp |",
       InputMode::COMMAND,
       {false, false, false},
       {"/mcp |", "/mcp list |", "/mcp reload |"}},
      {"/bu|",
       InputMode::COMMAND,
       {false, false, false, false, false, false, false},
       {"/building |", "/building clear |", "/building off |", "/building on |", "/building set |",
        "/building status |", "/building |"}},
      {"/zzz|", InputMode::COMMAND, {}, {}},
      {"hello|", InputMode::COMMAND, {}, {}},
      {"|", InputMode::COMMAND, {}, {}},
      {"/h|e", InputMode::COMMAND, {}, {}},
      {"/help\nx|", InputMode::COMMAND, {}, {}},
      {"/he|", InputMode::WAITING_FOR_GOAL, {}, {}},
      {"/he|", InputMode::MULTI_LINE, {}, {}},
      {"/thinking|", InputMode::COMMAND, {}, {}},
      {"/th|",
       InputMode::CHAT,
       {false, false, false, false, false, false},
       {"/thinking |", "/thinking default |", "/thinking fast |", "/thinking max |",
        "/thinking more |", "/thinking |"}},
      {"/goal|", InputMode::CHAT, {}, {}},
  };
  for (const Presses& c : cases)
    check(c);
}

TEST(CommandCompletion, CandidatesAreSortedWithACommandBeforeItsWords) {
  EXPECT_EQ(
      compute_command_candidates("/a", false),
      (std::vector<std::string>{"/add-funds", "/auto-charge", "/auto-charge off", "/auto-charge on",
                                "/auto-charge status", "/auto-commit", "/auto-commit off",
                                "/auto-commit on", "/auto-commit status"}));
  EXPECT_EQ(compute_command_candidates("/", false).size(), 25u + 3 + 3 + 5 + 5 + 5 + 3 + 1 + 1 + 2);
}

TEST(CommandCompletion, ChatModeOffersTheChatCommands) {
  EXPECT_EQ(compute_command_candidates("/", true),
            (std::vector<std::string>{"/end", "/exit", "/help", "/load", "/quit", "/save",
                                      "/thinking", "/thinking default", "/thinking fast",
                                      "/thinking max", "/thinking more"}));
}

TEST(CommandCompletion, AnActiveSessionCyclesWhateverTheTextNowHolds) {
  CommandCompletion commands;
  InputText box = box_from("/go|");
  ASSERT_TRUE(commands.handle_tab(box, InputMode::COMMAND, false));
  box = box_from("/usage|");  // replaced without a resetting key
  ASSERT_TRUE(commands.handle_tab(box, InputMode::COMMAND, false));
  EXPECT_EQ(marked(box), "/goal continue |");
  // A declined press leaves the session as it was.
  box = box_from("plain|");
  EXPECT_FALSE(commands.handle_tab(box, InputMode::COMMAND, false));
  EXPECT_TRUE(commands.active());
  commands.reset();
  box = box_from("/usa|");
  ASSERT_TRUE(commands.handle_tab(box, InputMode::COMMAND, false));
  EXPECT_EQ(marked(box), "/usage |");
}

}  // namespace
}  // namespace vilmep
