// Chat mode of the built program on a real terminal, signed in, with models behind the backend
// stand-in answering plain texts: a Markdown reply rendered, the history compacted once it is
// over the token budget, transcripts saved and loaded, the thinking level reaching the request,
// and /end handing back the command prompt.
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/env.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/program_in_tmux.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using test_support::TmuxSession;
using testing::read_file;
using testing::write_file;

constexpr const char* kChatPlaceholder = "Enter your chat message here";

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class ChatTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    program_.sign_in(25.0);
  }

  TmuxSession& tmux() { return program_.tmux(); }
  fs::path hidden(const std::string& name) const { return program_.project() / ".vilmep" / name; }

  // Starts the program with the models' texts already scripted and opens a chat.
  void start_chat() {
    program_.start("", 160, 45);
    ASSERT_TRUE(tmux().wait_for("successfully logged in")) << tmux().screen();
    command("/chat");
    ASSERT_TRUE(tmux().wait_for("How can I help?")) << tmux().screen();
    ASSERT_TRUE(tmux().wait_for(kChatPlaceholder)) << tmux().screen();
  }

  // A line submitted with Enter (slash commands) or Ctrl+S (chat messages).
  void command(const std::string& line) {
    tmux().type(line);
    tmux().keys("Enter");
  }
  void say(const std::string& line) {
    tmux().type(line);
    tmux().keys("C-s");
  }

  // Waits until the screen shows `needle` at least `count` times.
  ::testing::AssertionResult wait_for_count(const std::string& needle, std::size_t count) {
    return test_support::eventually([&] { return occurrences(tmux().screen(), needle) >= count; },
                                    {.every = std::chrono::milliseconds(100)});
  }

  // The names of the files in the hidden folder, apart from the program's logs.
  std::set<std::string> hidden_files() const {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(hidden("")))
      names.insert(entry.path().filename().string());
    for (const char* log : {"vilmep.log", "tool_call.log"})
      names.erase(log);
    return names;
  }

  // The relay requests made so far, each as its JSON text.
  std::vector<std::string> request_texts() const {
    std::vector<std::string> texts;
    for (const json::Json& request : program_.models->requests())
      texts.push_back(request.dump());
    return texts;
  }

  testing::ProgramInTmux program_;
};

TEST_F(ChatTmux, AMarkdownReplyIsRenderedWithoutItsMarkers) {
  program_.models->texts = {
      "# Release Plan\n\n"
      "- first **bold step** here\n"
      "- second `inline_code` item\n\n"
      "Closing words."};
  ASSERT_NO_FATAL_FAILURE(start_chat());
  say("Summarise the plan");
  ASSERT_TRUE(tmux().wait_for("Closing words.")) << tmux().screen();

  const std::string screen = tmux().screen();
  EXPECT_TRUE(contains(screen, "Release Plan")) << screen;
  EXPECT_TRUE(contains(screen, "• first bold step here")) << screen;
  EXPECT_TRUE(contains(screen, "• second inline_code item")) << screen;
  for (const char* marker : {"**", "# Release", "`", "- first"}) {
    EXPECT_FALSE(contains(screen, marker)) << marker << "\n" << screen;
  }
  const std::string styled = tmux().styled_screen();
  EXPECT_TRUE(
      std::regex_search(styled, std::regex("\x1b\\[(?:[0-9;]*;)?1m(?:\x1b\\[[0-9;]*m)*bold step")))
      << styled;
  EXPECT_FALSE(
      std::regex_search(styled, std::regex("\x1b\\[(?:[0-9;]*;)?1m(?:\x1b\\[[0-9;]*m)*first")))
      << styled;

  const std::vector<std::string> requests = request_texts();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(contains(requests.back(), "==VIL==CHAT_INSTRUCTIONS==MEP=="));
  EXPECT_TRUE(contains(requests.back(), "Summarise the plan"));
  EXPECT_FALSE(contains(requests.back(), "submit_result"));
}

// Twelve messages, user and assistant in turn, of about 10000 tokens each; message i begins with
// the tag "m<i>:" (1-based).
std::string long_transcript() {
  std::string filler;
  for (int i = 0; i < 2500; ++i)
    filler += " alpha beta gamma delta";
  std::string text;
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) text += "\n";
    text += std::string(i % 2 == 1 ? "### User\n" : "### Vilmep\n") + "m" + std::to_string(i) +
            ":" + filler + "\n";
  }
  return text;
}

TEST_F(ChatTmux, AHistoryOverTheBudgetIsCompactedAndTheChatGoesOn) {
  program_.env().set("VILMEP_DEV_ENV", "true");
  program_.models->texts = {"- They counted Greek letters.", "Answer after compaction."};
  const std::string transcript = long_transcript();
  ASSERT_GT(ai::count_tokens(transcript), CHAT_TOKEN_THRESHOLD);
  write_file(hidden("long.md"), transcript);
  ASSERT_NO_FATAL_FAILURE(start_chat());
  command("/load long");
  ASSERT_TRUE(tmux().wait_for("Successfully loaded 12 messages from long.md.")) << tmux().screen();
  const std::size_t before = program_.models->requests().size();

  say("What did we count?");
  ASSERT_TRUE(tmux().wait_for("Answer after compaction.")) << tmux().screen();
  const std::vector<std::string> requests = request_texts();
  ASSERT_EQ(requests.size(), before + 2);
  // The summary request holds the block from the middle of the history: messages 5 to 8.
  const std::string& summary = requests[before];
  EXPECT_TRUE(contains(summary, "Please provide a concise bulleted summary"))
      << summary.substr(0, 400);
  for (const char* tag : {"USER: m5:", "ASSISTANT: m6:", "USER: m7:", "ASSISTANT: m8:"}) {
    EXPECT_TRUE(contains(summary, tag)) << tag;
  }
  EXPECT_FALSE(contains(summary, "m4:"));
  EXPECT_FALSE(contains(summary, "m9:"));
  // The reply's request has the summary in the block's place.
  const std::string& reply = requests[before + 1];
  EXPECT_TRUE(contains(reply, "### Conversation Summary (4 messages summarized)"));
  EXPECT_TRUE(contains(reply, "- They counted Greek letters."));
  for (const char* kept : {"m1:", "m4:", "m9:", "m12:", "What did we count?"}) {
    EXPECT_TRUE(contains(reply, kept)) << kept;
  }
  for (const char* gone : {"m5:", "m6:", "m7:", "m8:"}) {
    EXPECT_FALSE(contains(reply, gone)) << gone;
  }
  EXPECT_TRUE(contains(read_file(hidden("vilmep.log")),
                       "Compacting chat history due to token limit exceedance."));

  // The conversation as the user saw it keeps every message.
  command("/save seen");
  ASSERT_TRUE(tmux().wait_for("Chat transcript saved to:")) << tmux().screen();
  const std::string saved = read_file(hidden("seen.md"));
  for (const char* tag : {"m5:", "m8:", "What did we count?", "Answer after compaction."}) {
    EXPECT_TRUE(contains(saved, tag)) << tag;
  }
}

TEST_F(ChatTmux, SaveAndLoadRoundTripTheTranscript) {
  program_.models->texts = {"First answer.", "Second answer."};
  ASSERT_NO_FATAL_FAILURE(start_chat());
  say("hello there");
  ASSERT_TRUE(tmux().wait_for("First answer.")) << tmux().screen();
  say("and again");
  ASSERT_TRUE(tmux().wait_for("Second answer.")) << tmux().screen();

  command("/save notes");
  ASSERT_TRUE(tmux().wait_for("Chat transcript saved to: " + hidden("notes.md").string()))
      << tmux().screen();
  const std::string expected =
      "### Vilmep\nHow can I help?\n\n### User\nhello there\n\n### Vilmep\nFirst answer.\n\n"
      "### User\nand again\n\n### Vilmep\nSecond answer.\n";
  EXPECT_EQ(read_file(hidden("notes.md")), expected);

  command("/load notes");
  ASSERT_TRUE(tmux().wait_for("Successfully loaded 5 messages from notes.md.")) << tmux().screen();
  command("/save again.md");
  ASSERT_TRUE(tmux().wait_for("Chat transcript saved to: " + hidden("again.md").string()))
      << tmux().screen();
  EXPECT_EQ(read_file(hidden("again.md")), expected);

  const std::string refusal = "Invalid filename. Use only letters, numbers, '_', '-' and '.'.";
  const std::set<std::string> files = hidden_files();
  std::size_t refused = 0;
  for (const char* name : {".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    command(std::string("/save ") + name);
    ASSERT_TRUE(wait_for_count(refusal, ++refused)) << tmux().screen();
  }
  EXPECT_EQ(hidden_files(), files);
  EXPECT_FALSE(fs::exists(hidden("a")));
}

// A model's answer with escape sequences (a clipboard write and query, a link, a cursor report
// query, a title, a clear screen): the saved transcript holds its text without them, and the
// developer log holds none either, so that showing either file on a terminal replays nothing.
TEST_F(ChatTmux, TheTranscriptAndTheLogHoldNoEscapeSequence) {
  program_.env().set("VILMEP_DEV_ENV", "true");
  program_.models->texts = {
      "Copied\x1b]52;c;cm0gLXJmIH4=\x07 asked\x1b]52;c;?\x07 "
      "\x1b]8;;https://example.com/x\x1b\\the link\x1b]8;;\x1b\\ where\x1b[6n "
      "titled\x1b]0;owned\x07 cleared\x1b[2J\x1b[H end."};
  ASSERT_NO_FATAL_FAILURE(start_chat());
  say("show me");
  ASSERT_TRUE(tmux().wait_for("cleared end.")) << tmux().screen();
  command("/save seq");
  ASSERT_TRUE(tmux().wait_for("Chat transcript saved to:")) << tmux().screen();
  const std::string saved = read_file(hidden("seq.md"));
  EXPECT_TRUE(contains(saved, "Copied asked the link where titled cleared end.")) << saved;
  const std::string log = read_file(hidden("vilmep.log"));
  for (const std::string& file : {saved, log}) {
    for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\xc2\x9d"})
      EXPECT_FALSE(contains(file, control)) << file;
  }
}

TEST_F(ChatTmux, TheThinkingLevelReachesTheRequestAndEndResetsIt) {
  program_.models->texts = {"Default answer.", "Deep answer."};
  ASSERT_NO_FATAL_FAILURE(start_chat());
  say("one");
  ASSERT_TRUE(tmux().wait_for("Default answer.")) << tmux().screen();
  command("/thinking max");
  ASSERT_TRUE(tmux().wait_for("Thinking level set to: MAX")) << tmux().screen();
  say("two");
  ASSERT_TRUE(tmux().wait_for("Deep answer.")) << tmux().screen();

  const std::vector<json::Json> requests = program_.models->requests();
  ASSERT_GE(requests.size(), 2u);
  const json::Json& first = requests[requests.size() - 2];
  const json::Json& second = requests.back();
  EXPECT_EQ(first.value("model", ""), "gpt-6-luna");
  EXPECT_EQ(first["reasoning"]["effort"], "medium");
  EXPECT_EQ(second.value("model", ""), "gpt-6.1-sol");
  EXPECT_EQ(second["reasoning"]["effort"], "xhigh");

  command("  /END  ");
  ASSERT_TRUE(tmux().wait_for("Chat session ended.")) << tmux().screen();
  ASSERT_TRUE(tmux().wait_for(kChatPlaceholder, /*present=*/false)) << tmux().screen();
  // Back in command mode, a continued chat keeps its conversation at the default level.
  command("/chat continue");
  ASSERT_TRUE(tmux().wait_for("Continuing previous chat conversation.")) << tmux().screen();
  ASSERT_TRUE(tmux().wait_for(kChatPlaceholder)) << tmux().screen();
  command("/thinking");
  ASSERT_TRUE(tmux().wait_for("Current thinking level: DEFAULT")) << tmux().screen();
}

}  // namespace
}  // namespace vilmep
