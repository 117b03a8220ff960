// /load: resolving the name under .vilmep, reading and parsing the transcript, replacing the
// conversation; and a save then load round trip.
#include "vilmep/chat/chat_load_cmd.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text/regex.hpp"

#include "vilmep/chat/chat_cmd_router.hpp"
#include "vilmep/chat/chat_session.hpp"

#include "tests/vilmep/chat/chat_test_support.hpp"

namespace vilmep::testing {
namespace {

using chat::chat_load_cmd;
using chat::dispatch_chat_command;
using chat::parse_transcript;
using ::testing::Contains;
using ::testing::HasSubstr;

using Messages = std::vector<json::Json>;

TEST(ParseTranscript, ReadingRules) {
  struct Case {
    std::string text;
    Messages messages;
  };
  // Only User, Vilmep and Assistant open a message, in any letter case, and the last two both give
  // the assistant role. "###" must start its line, but a newline may stand between it and the
  // name. Other headings, deeper levels, indented ones and "### User: w" stay in the text. Text
  // before the first heading is dropped, and so is a message that is blank after trimming.
  // Trimming touches the ends only, so "  a\n b  " becomes "a\n b".
  const std::vector<Case> cases = {
      {"### User\nHi\n\n### Vilmep\nHello\n",
       {message("user", "Hi"), message("assistant", "Hello")}},
      {"preamble\n###  uSeR \t\n  a\n b  \n### ASSISTANT\nc",
       {message("user", "a\n b"), message("assistant", "c")}},
      {"###\nUser\nsplit heading", {message("user", "split heading")}},
      {"### User\n\n   \n### Vilmep\nonly this", {message("assistant", "only this")}},
      {"### User\nq\n### System\ns\n### Tool\nt\n#### User\nu\n ### User\nv\n### User: w",
       {message("user", "q\n### System\ns\n### Tool\nt\n#### User\nu\n ### User\nv\n### User: w")}},
      {"### Message\nlost\n### User\nkept", {message("user", "kept")}},
      {"no heading at all", {}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_transcript(c.text), c.messages) << c.text;
}

// A long transcript is read in one pass: its text is prepared for matching once, however many
// messages it holds (a search per heading over the whole text grew with the square of them).
TEST(ParseTranscript, OnePassOverALongTranscript) {
  std::string text;
  for (int i = 0; i < 16000; ++i)
    text +=
        (i % 2 == 0 ? "### User\nquestion " : "### Vilmep\nanswer ") + std::to_string(i) + "\n\n";
  // The counter keeps running across parses, so the test compares a difference and not its
  // absolute value.
  const std::size_t before = text::Regex::prepared_subjects();
  const Messages messages = parse_transcript(text);
  EXPECT_EQ(text::Regex::prepared_subjects() - before, 1u);
  ASSERT_EQ(messages.size(), 16000u);
  // The last index, 15999, is odd and so falls under a Vilmep heading. The blank line written
  // after it is trimmed away.
  EXPECT_EQ(messages.back(), message("assistant", "answer 15999"));
}

class ChatLoad : public ChatTest {
 protected:
  // Calls the command directly, which lets a test pass a missing name. Tests that need argument
  // splitting or the chat task go through dispatch_chat_command instead.
  void load(std::optional<std::string> name) { run(chat_load_cmd(std::move(name))); }

  std::string system_message() { return aio::run(build_chat_system_message()); }

  // Fills both logs with the same messages and puts a system message "old" in front of the model's
  // history. A load that builds a new system message can then be told apart from one that changes
  // nothing.
  void start_with(Messages visible) {
    chat().visible_chat_log = visible;
    chat().chat_log = {message("system", "old")};
    chat().chat_log.insert(chat().chat_log.end(), visible.begin(), visible.end());
  }
};

TEST_F(ChatLoad, SaveThenLoadRoundTripsByteForByte) {
  // Set before the load because the system message lists the project's files. The check for "a.py"
  // further down depends on it.
  session_.store.project.project_files = {"src/a.py", "README.md"};
  // The user message holds a "###" line inside a code fence. It survives the round trip because
  // its text is not one of the names that open a message.
  const Messages conversation = {
      message("assistant", "How can I help?"),
      message("user", "What does `a.py` do?\n\n```\n### not a heading\n```"),
      message("assistant", "It parses **input**.\n- one\n- two"),
  };
  start_with(conversation);
  run_sync([] { dispatch_chat_command("/save first"); });
  const std::string saved = read_file(hidden("first.md"));
  // The assistant is saved under the heading "Vilmep". One blank line separates messages, and the
  // file ends in a single newline.
  EXPECT_EQ(saved,
            "### Vilmep\nHow can I help?\n\n### User\nWhat does `a.py` do?\n\n```\n### not a "
            "heading\n```\n\n### Vilmep\nIt parses **input**.\n- one\n- two\n");

  // Replaces the conversation first, so that the load has to bring the saved one back.
  start_with({message("user", "something else")});
  app_.printed.clear();
  // Only the first word after the command names the file, so "extra" is ignored.
  run_sync([] { dispatch_chat_command("/load first extra"); });
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nSuccessfully loaded 3 messages from first.md.", "green"}}));
  EXPECT_EQ(chat().visible_chat_log, conversation);
  // The loaded history starts with a newly built system message in place of "old", since a
  // transcript holds only user and assistant messages.
  Messages expected_log = {message("system", system_message())};
  expected_log.insert(expected_log.end(), conversation.begin(), conversation.end());
  EXPECT_EQ(chat().chat_log, expected_log);
  EXPECT_THAT(chat().chat_log[0]["content"].get<std::string>(), HasSubstr("a.py"));

  // Saving the loaded conversation must give the same bytes again, which also covers the
  // whitespace that the parser trims.
  run_sync([] { dispatch_chat_command("/save second"); });
  EXPECT_EQ(read_file(hidden("second.md")), saved);
}

// A bare name that is not a regular file is tried again with ".md" added, so "folder" skips the
// directory and reads folder.md. A name that already contains a dot is not extended: "chat.txt"
// and "dot." fail even though chat.txt.md and dot..md exist. The error shows the path without the
// added ending.
TEST_F(ChatLoad, ResolvesNames) {
  write_file(hidden("chat.md"), "### User\nfrom chat.md");
  write_file(hidden("chat.txt.md"), "### User\nnever read");
  write_file(hidden("dot..md"), "### User\nnever read");
  write_file(hidden("folder.md"), "### User\nfrom folder.md");
  std::filesystem::create_directories(hidden("folder"));
  struct Case {
    std::string name;
    Printed shown;
    std::string content;  // the loaded message, "" when nothing was loaded
  };
  const std::vector<Case> cases = {
      {"chat", {"\nSuccessfully loaded 1 messages from chat.md.", "green"}, "from chat.md"},
      {"chat.md", {"\nSuccessfully loaded 1 messages from chat.md.", "green"}, "from chat.md"},
      {"chat.txt", {"\nFile not found: " + hidden("chat.txt").string(), "red"}, ""},
      {"dot.", {"\nFile not found: " + hidden("dot.").string(), "red"}, ""},
      {"folder", {"\nSuccessfully loaded 1 messages from folder.md.", "green"}, "from folder.md"},
      {"missing", {"\nFile not found: " + hidden("missing").string(), "red"}, ""},
      {"pipe.md",
       {"\nFailed to load chat transcript: " + hidden("pipe.md").string() +
            " is not a regular file",
        "red"},
       ""},
      {"box.md",
       {"\nFailed to load chat transcript: " + hidden("box.md").string() + " is not a regular file",
        "red"},
       ""},
  };
  // Opening a pipe for reading blocks until something opens it for writing, so a load that did not
  // check the file type first would hang here.
  ASSERT_EQ(::mkfifo(hidden("pipe.md").c_str(), 0600), 0);
  std::filesystem::create_directories(hidden("box.md"));
  for (const Case& c : cases) {
    // The starting message has empty content, the same as `content` in the cases that load
    // nothing. One comparison below can therefore check both a successful load and an unchanged
    // conversation.
    start_with({message("user", "")});
    app_.printed.clear();
    load(c.name);
    EXPECT_EQ(app_.printed, std::vector<Printed>{c.shown}) << c.name;
    EXPECT_EQ(chat().visible_chat_log, (Messages{message("user", c.content)})) << c.name;
  }

  // Written after the loop because an exact match wins over the added ".md": with this file
  // present, the first case would no longer read chat.md.
  write_file(hidden("chat"), "### Vilmep\nfrom chat");
  load("chat");
  EXPECT_EQ(chat().visible_chat_log, (Messages{message("assistant", "from chat")}));

  app_.printed.clear();
  // A missing name and an empty one are treated alike, and both print the usage line.
  load(std::nullopt);
  load("");
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nUsage: /load <filename>", "yellow"},
                                                {"\nUsage: /load <filename>", "yellow"}}));
}

// /load keeps to the project as /load-goals does; the load is the chat's task, which the reset
// key stops.
TEST_F(ChatLoad, PathsOutsideTheProjectAreRefused) {
  // The file lies in the project root, one level above the directory that names are resolved
  // against. It is refused by its absolute path although it is inside the project, and accepted as
  // "../inside.md".
  write_file(dir_.path() / "inside.md", "### User\ninside the project");
  const Messages before = {message("user", "keep me")};
  start_with(before);
  load("../../outside.md");
  load(dir_.path().string() + "/inside.md");
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{
          {"\nFailed to load chat transcript: the path must remain within the project root", "red"},
          {"\nFailed to load chat transcript: absolute paths are not permitted", "red"}}));
  EXPECT_EQ(chat().visible_chat_log, before);

  // This one goes through the dispatcher, which is what stores the load as the current chat task.
  // The task is still set after the load has finished.
  run_sync([] { dispatch_chat_command("/load ../inside.md"); });
  EXPECT_TRUE(chat().current_chat_task.valid());
  EXPECT_EQ(chat().visible_chat_log, (Messages{message("user", "inside the project")}));
}

TEST_F(ChatLoad, BadTranscriptsChangeNothing) {
  // The heading line takes 9 bytes and "Hi " takes 3, so the bad byte sits at position 12 counted
  // from zero, as the message says.
  write_file(hidden("bad.md"), "### User\nHi \xFF there\n");
  // "### System" opens no message, so its text counts as coming before the first heading, and the
  // other two messages are blank. Nothing is left to load.
  write_file(hidden("empty.md"), "### System\nbefore any heading\n### User\n \n### Vilmep\n\t\n");
  const Messages before = {message("user", "keep me")};
  start_with(before);
  // Both logs are compared afterwards, since a load that cleared one before parsing would lose the
  // conversation on failure.
  const Messages log_before = chat().chat_log;

  load("bad");
  load("empty");
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\nFailed to load chat transcript: 'utf-8' codec can't decode byte 0xff in "
                 "position 12: invalid UTF-8",
                 "red"},
                {"\nFailed to parse any messages from the transcript.", "red"}}));
  EXPECT_EQ(chat().visible_chat_log, before);
  EXPECT_EQ(chat().chat_log, log_before);
  EXPECT_THAT(log_.lines().front(), HasSubstr("ERROR Error loading chat transcript from bad.md"));
}

TEST_F(ChatLoad, ByteOrderMarkAndLineEndings) {
  // The mark must be dropped before parsing, otherwise the first "###" would not start its line
  // and "first" would be lost. The text also mixes two line endings, and the lone carriage return
  // after "Vilmep" has to end that heading.
  write_file(hidden("bom.md"), "\xEF\xBB\xBF### User\r\nfirst\r\n\r\n### Vilmep\rsecond\r\n");
  load("bom");
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nSuccessfully loaded 2 messages from bom.md.", "green"}}));
  EXPECT_EQ(chat().visible_chat_log,
            (Messages{message("user", "first"), message("assistant", "second")}));
}

}  // namespace
}  // namespace vilmep::testing
