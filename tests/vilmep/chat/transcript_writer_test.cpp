// Chat transcripts: the file text, the names and the write.
#include "vilmep/chat/transcript_writer.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/chat/chat_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A role's case is ignored: "assistant" and "vilmep" both give the program's own heading, an empty
// role gives "Message", and the rest get a capital first letter with lower case after it. The last
// pair shows this holds for a first letter outside ASCII too.
TEST(TranscriptFormat, HeadingsAndBlocks) {
  const std::vector<std::pair<std::string, std::string>> headings = {
      {"assistant", "Vilmep"}, {"ASSISTANT", "Vilmep"}, {"VILMEP", "Vilmep"}, {"user", "User"},
      {"", "Message"},         {"system", "System"},    {"tOOL", "Tool"},     {"éclair", "Éclair"},
  };
  for (const auto& [role, heading] : headings)
    EXPECT_EQ(transcript_heading(role), heading) << role;

  // Each block is a heading line, the content and one line feed, with an empty line between blocks
  // but none after the last.
  EXPECT_EQ(format_transcript({message("user", "Hi"), message("assistant", "Hello")}),
            "### User\nHi\n\n### Vilmep\nHello\n");
  EXPECT_EQ(format_transcript({}), "");
  // A missing role counts as an empty one, missing content as empty text, and further keys are
  // ignored. An empty message therefore leaves three line feeds before the next heading: its
  // heading's, its empty content's and the separator's. Content that already ends in a break keeps
  // it, so the last block ends in two.
  const std::vector<json::Json> odd = {
      json::Json{{"content", "no role"}, {"extra", 1}},
      json::Json{{"role", "user"}},
      message("user", ""),
      message("assistant", "### User\nends with a break\n"),
  };
  EXPECT_EQ(format_transcript(odd),
            "### Message\nno role\n\n### User\n\n\n### User\n\n\n### Vilmep\n### User\nends with "
            "a break\n\n");
  // An element that is no JSON object throws instead of being skipped; the writer turns such a
  // failure into a log line and a red message.
  EXPECT_THROW(format_transcript({json::Json("text")}), std::invalid_argument);

  // A model's escape sequences and control characters never reach the file.
  EXPECT_EQ(format_transcript({message("assistant\x1b]0;t\x07",
                                       "a\x1b]52;c;eA==\x07"
                                       "b\x1b[2J\r\nc\xc2\x9b"
                                       "6n\td")}),
            "### Assistant\nab\nc\td\n");
  // What reorders text is escaped as on the screen; what a script needs stays.
  EXPECT_EQ(format_transcript({message("assistant", "abc\u202edef \u200c")}),
            "### Vilmep\nabc\\u202edef \u200c\n");
}

TEST(TranscriptFormat, ExtensionRuleAndDefaultName) {
  // Only the last path component counts, and its leading dots are passed over; after them a dot
  // anywhere makes an extension, even at the end. So "a.b/c" has none, because its dot belongs to
  // the folder, while "a/.c.d" has one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"notes", false}, {"notes.md", true}, {"notes.MD", true}, {"notes.txt", true},
      {"notes.", true}, {".notes", false},  {"..x", false},     {"a..b", true},
      {"...", false},   {"a.b/c", false},   {"a/.c.d", true},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(has_extension(name), expected) << name;

  // tm_year counts from 1900 and tm_mon from 0, so 2 is March. With tm_isdst at -1, mktime works
  // out daylight saving itself; the name uses local time, so the expected text holds in whatever
  // time zone the test runs.
  std::tm when{};
  when.tm_year = 2025 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 14;
  when.tm_min = 7;
  when.tm_sec = 9;
  when.tm_isdst = -1;
  EXPECT_EQ(default_transcript_name(std::mktime(&when)), "chat_transcript_2025-03-05_14-07-09.md");
}

class TranscriptWriter : public ChatTest {};

TEST_F(TranscriptWriter, WritesUnderTheHiddenFolder) {
  // A name without an extension gets ".md"; one that has an extension stays as given. The test
  // does not make "sub" itself, so the write has to create missing folders.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"notes", "notes.md"},   {"notes.MD", "notes.MD"}, {"notes.", "notes."},
      {".notes", ".notes.md"}, {"sub/x", "sub/x.md"},
  };
  for (const auto& [given, written] : names) {
    // Emptied each round so that the comparison below proves this write printed exactly one line.
    app_.printed.clear();
    run(transcript_writer({message("user", "Hi"), message("assistant", "Hello")}, given));
    EXPECT_EQ(read_file(hidden(written)), "### User\nHi\n\n### Vilmep\nHello\n") << given;
    EXPECT_EQ(app_.printed,
              (std::vector<Printed>{
                  {"\nChat transcript saved to: " + hidden(written).string(), "green"}}));
  }

  // Without a name the default one is used, and an empty conversation still produces a file, with
  // nothing in it.
  run(transcript_writer({}, std::nullopt));
  std::vector<std::string> defaults;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / ".vilmep")) {
    if (entry.path().filename().string().starts_with("chat_transcript_")) {
      defaults.push_back(entry.path().filename().string());
    }
  }
  ASSERT_EQ(defaults.size(), 1u);
  // The moment of the write is unknown here, so only the length is compared; it is constant
  // because the date and time fields are zero-padded.
  EXPECT_EQ(defaults[0].size(), std::string("chat_transcript_2025-03-05_14-07-09.md").size());
  EXPECT_EQ(read_file(hidden(defaults[0])), "");
}

// A transcript that cannot be saved (a link or a folder where it would go, a file where a folder
// must go, a message that is no map) is logged and said in a red line; an old file stays.
TEST_F(TranscriptWriter, AFailureIsLoggedAndSaidAndKeepsTheOldFile) {
  write_file(hidden("keep.md"), "old");
  write_file(dir_ / "outside.md", "outside");
  std::filesystem::create_symlink(dir_ / "outside.md", hidden("link.md"));
  std::filesystem::create_directory(hidden("folder.md"));
  write_file(dir_ / "blocked", "a file where a folder must go");
  // In the first case a valid message comes before the bad one, so "keep.md" survives only if the
  // whole text is built before the file is touched. The last name climbs out of the hidden folder
  // to "blocked", a plain file that cannot hold "x.md".
  const std::vector<std::pair<std::vector<json::Json>, std::string>> cases = {
      {{message("user", "Hi"), json::Json(3)}, "keep"},
      {{message("user", "Hi")}, "link"},
      {{message("user", "Hi")}, "folder"},
      {{message("user", "Hi")}, "../blocked/x"},
  };
  for (const auto& [messages, name] : cases) {
    SCOPED_TRACE(name);
    app_.printed.clear();
    log_.clear();
    run(transcript_writer(messages, name));
    // Exactly one printed line and one log line: a failure must not be followed by the green
    // success message.
    ASSERT_EQ(app_.printed.size(), 1u);
    EXPECT_THAT(app_.printed[0].text,
                ::testing::StartsWith("\nThe chat transcript was not saved: "));
    EXPECT_EQ(app_.printed[0].style, "red");
    const std::vector<std::string> lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("ERROR Failed to save chat transcript"));
  }
  EXPECT_EQ(read_file(hidden("keep.md")), "old");
  // The link's target is unchanged, which shows that the write did not go through the link.
  EXPECT_EQ(read_file(dir_ / "outside.md"), "outside");
  EXPECT_TRUE(std::filesystem::is_directory(hidden("folder.md")));
}

}  // namespace
}  // namespace vilmep::testing
