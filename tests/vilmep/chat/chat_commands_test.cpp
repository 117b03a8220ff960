// The chat commands, each through the dispatcher as the chat loop calls it, with their real
// effects: the chat state, the transcript files under .vilmep and what is printed.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/chat/chat_cmd_router.hpp"
#include "vilmep/chat/chat_end_cmd.hpp"
#include "vilmep/chat/chat_help_cmd.hpp"
#include "vilmep/chat/chat_save_cmd.hpp"
#include "vilmep/chat/chat_thinking_cmd.hpp"

#include "tests/vilmep/chat/chat_test_support.hpp"

namespace vilmep::testing {
namespace {

using chat::CHAT_COMMANDS;
using chat::chat_end_cmd;
using chat::chat_help_cmd;
using chat::dispatch_chat_command;
using chat::is_valid_filename;
using ::testing::IsEmpty;

class ChatCommands : public ChatTest {
 protected:
  // The result says whether the line was taken as a command, not whether it worked: a wrong
  // argument still gives true.
  bool dispatch(const std::string& line) {
    bool handled = false;
    run_sync([&] { handled = dispatch_chat_command(line); });
    return handled;
  }
};

TEST_F(ChatCommands, TableAndLinesThatAreNoCommand) {
  std::vector<std::string_view> words;
  for (const auto& command : CHAT_COMMANDS)
    words.push_back(command.word);
  // The order of the table is part of the check.
  EXPECT_EQ(words, (std::vector<std::string_view>{"/save", "/load", "/thinking", "/end", "/quit",
                                                  "/exit", "/help"}));
  // The slash is required and the whole word must match, so "save" and "/saves" are left alone, as
  // are blank lines and commands of other modes.
  for (const std::string line : {"", " \t\n ", "/goal x", "hello", "save", "/saves"}) {
    EXPECT_FALSE(dispatch(line)) << line;
  }
  // A line that is no command must leave the screen to the caller, and this covers all the lines
  // above.
  EXPECT_THAT(app_.printed, IsEmpty());
}

TEST_F(ChatCommands, ThinkingShowsAndSetsTheLevel) {
  struct Case {
    std::string line;
    ThinkingLevel level;
    Printed shown;
  };
  // The rows run in order on one chat state, and level is what holds after the row. That is why
  // the two refused rows still expect FAST, set by the row before them. Case is ignored, a tab
  // separates as well as a space, and just the first word after the command counts. The refused
  // word is shown in lower case, so "High" appears as "high".
  const std::vector<Case> cases = {
      {"/thinking", ThinkingLevel::DEFAULT, {"\nCurrent thinking level: DEFAULT", "green"}},
      {"/THINKING MoRe", ThinkingLevel::MORE, {"\nThinking level set to: MORE", "green"}},
      {"/thinking fast please", ThinkingLevel::FAST, {"\nThinking level set to: FAST", "green"}},
      {"/thinking 2",
       ThinkingLevel::FAST,
       {"\nInvalid thinking level: 2. Available: ['default', 'more', 'fast', 'max']", "red"}},
      {"/thinking High",
       ThinkingLevel::FAST,
       {"\nInvalid thinking level: high. Available: ['default', 'more', 'fast', 'max']", "red"}},
      {"/thinking\tmax now", ThinkingLevel::MAX, {"\nThinking level set to: MAX", "green"}},
      {"/thinking", ThinkingLevel::MAX, {"\nCurrent thinking level: MAX", "green"}},
  };
  for (const Case& c : cases) {
    app_.printed.clear();
    EXPECT_TRUE(dispatch(c.line));
    EXPECT_EQ(chat().thinking_level, c.level) << c.line;
    EXPECT_EQ(app_.printed, std::vector<Printed>{c.shown}) << c.line;
  }
}

TEST_F(ChatCommands, EndLeavesChatModeOnce) {
  for (const std::string line : {"/end", "  /QUIT now ", "/exit"}) {
    // Each pass has to enter chat mode again, because the pass before it ended the session.
    session_.store.workflow.input_mode = InputMode::CHAT;
    chat().thinking_level = ThinkingLevel::MAX;
    chat().visible_chat_log = {message("user", "Hi")};
    app_.printed.clear();
    app_.calls.clear();
    EXPECT_TRUE(dispatch(line));
    EXPECT_EQ(session_.store.workflow.input_mode, InputMode::COMMAND) << line;
    EXPECT_EQ(chat().thinking_level, ThinkingLevel::DEFAULT);
    EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nChat session ended.", "yellow"}}));
    EXPECT_EQ(app_.calls, (std::vector<Call>{{"enable_input", ""}}));
    // Ending the chat resets the level but keeps the visible transcript.
    EXPECT_EQ(chat().visible_chat_log, (std::vector<json::Json>{message("user", "Hi")}));
  }
  chat().thinking_level = ThinkingLevel::MAX;
  app_.printed.clear();
  // Calls the command directly while the mode is already COMMAND from the last pass. It must then
  // do nothing, so the level stays MAX and no second message appears.
  run_sync(chat_end_cmd);
  EXPECT_EQ(chat().thinking_level, ThinkingLevel::MAX);
  EXPECT_THAT(app_.printed, IsEmpty());
}

TEST_F(ChatCommands, HelpPrintsEightEntries) {
  EXPECT_TRUE(dispatch("  /help with words "));
  // Builds the expected print of a two-colour row: its plain text is both segments joined, and the
  // style of the whole is empty.
  const auto row = [](std::string command, std::string description) {
    StyledText segments{{command, "green"}, {description, "white"}};
    return Printed{command + description, "", segments};
  };
  // Words after /help are ignored. The heading, five command rows and two closing hints make up
  // the eight entries.
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{
          {"\nAvailable Chat Commands:", "bold"},
          row("  /thinking [level]", " - to set thinking level (default, fast, more, max)"),
          row("  /save [filename]", " - to save the chat transcript"),
          row("  /load <filename>", " - to restore a previously saved chat transcript"),
          row("  /end, /quit, /exit", " - to end the chat session"),
          row("  /help", " - to list all chat commands"),
          {"\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to end the chat. macOS users may use Cmd.",
           "white"},
          {"\nTIP: To make changes discussed in the chat, ask Vilmep to launch a goal", "white"},
      }));
}

TEST_F(ChatCommands, SaveChecksTheName) {
  // Letters, digits, '_', '-' and '.' are allowed, but not the names "." and "..", which mean
  // folders. More dots are fine, as in "..." and "a..b". A line break at the end is refused as
  // well.
  const std::vector<std::pair<std::string, bool>> names = {
      {".", false},   {"..", false},      {"a/b", false},      {"\xC3\xA9", false}, {"a b", false},
      {"a:b", false}, {"a\\b", false},    {"notes\n", false},  {".hidden", true},   {"a..b", true},
      {"...", true},  {"notes.md", true}, {"my_chat-2", true}, {"", false},
  };
  for (const auto& [name, valid] : names)
    EXPECT_EQ(is_valid_filename(name), valid) << name;

  // There is something to save, so the refusals below can only come from the name.
  chat().visible_chat_log = {message("user", "Hi")};
  for (const std::string line : {"/save .", "/save ..", "/save a/b", "/save \xC3\xA9"}) {
    app_.printed.clear();
    EXPECT_TRUE(dispatch(line));
    EXPECT_EQ(app_.printed,
              (std::vector<Printed>{
                  {"\nInvalid filename. Use only letters, numbers, '_', '-' and '.'.", "red"}}))
        << line;
  }
  // Shows that the name is checked before the folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".vilmep"));

  app_.printed.clear();
  // Two words are a usage error, not an invalid file name, even though "a b" would fail the name
  // check too.
  EXPECT_TRUE(dispatch("/SAVE a b"));
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nUsage: /save [filename]", "red"}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".vilmep"));

  chat().visible_chat_log.clear();
  // A system message in chat_log does not count as history; the visible log decides, and it is
  // empty.
  chat().chat_log = {message("system", "s")};
  app_.printed.clear();
  EXPECT_TRUE(dispatch("/save notes"));
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nNo chat history to save.", "yellow"}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".vilmep"));
}

TEST_F(ChatCommands, SaveSnapshotsTheVisibleLog) {
  chat().visible_chat_log = {message("assistant", "How can I help?"), message("user", "Hi")};
  // This text must not reach the file, which is written from the visible log alone.
  chat().chat_log = {message("system", "secret instructions")};
  // The log changes within the same run, right after the command returns. The first file must not
  // contain the added message, so the command has to take its copy of the log when called, not
  // when the file is written.
  run_sync([this] {
    chat::chat_save_cmd(std::string(".hidden"));
    chat().visible_chat_log.push_back(message("assistant", "added after the command"));
  });
  // The leading dot does not count as an extension, so ".hidden" gets ".md" added, while "a..b"
  // below is kept as it is.
  EXPECT_EQ(read_file(hidden(".hidden.md")), "### Vilmep\nHow can I help?\n\n### User\nHi\n");
  // A second save takes the log as it now stands, including the message added above.
  EXPECT_TRUE(dispatch("/save\ta..b"));
  EXPECT_EQ(read_file(hidden("a..b")),
            "### Vilmep\nHow can I help?\n\n### User\nHi\n\n### Vilmep\nadded after the "
            "command\n");
}

}  // namespace
}  // namespace vilmep::testing
