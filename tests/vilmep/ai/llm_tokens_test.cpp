// Token counts, request time-outs, provider sanitisers and the session's usage totals.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tokenizer/tokenizer.hpp"

#include "vilmep/ai/llm.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using ai::count_input_tokens;
using ai::count_tokens;

// The expected count comes from the tokenizer itself, so the test holds no number of its own and
// checks only what is removed before counting.
TEST(TokenCounts, SpecialTokensAreRemovedBeforeCountingWhateverTheModelName) {
  const std::size_t plain = tokenizer::o200k_base().count("hello world");
  EXPECT_EQ(count_tokens(""), 0);
  EXPECT_EQ(count_tokens("hello world"), static_cast<std::int64_t>(plain));
  EXPECT_EQ(count_tokens("hello<|endoftext|> world", "gpt-4o"), static_cast<std::int64_t>(plain));
  // An unknown model name gives the same count as no name, so the name does not choose another
  // encoding here.
  EXPECT_EQ(count_tokens("hello world", "claude-opus-9"), static_cast<std::int64_t>(plain));
  // A special token spelt again by the removal of another is removed too.
  EXPECT_EQ(count_tokens("hello<|endo<|endoftext|>ftext|> world"),
            static_cast<std::int64_t>(plain));
  // Cutting out the inner token joins the text on its two sides into the same token again. A
  // single pass would leave that token in front of the x, so the removal has to go on until none
  // is left.
  EXPECT_EQ(ai::sanitise_text_for_openai("<|endo<|endoftext|>ftext|>x"), "x");
}

TEST(TokenCounts, PayloadsCountOnlyTheirTextParts) {
  const std::int64_t hi = count_tokens("hi there");
  struct Case {
    const char* payload;
    std::int64_t tokens;
  };
  // Strings in a list are added up, and in an object the values under content and text both count,
  // hence 2 * hi for the fourth row. Roles, names, function calls, null and bare numbers or
  // booleans add nothing and raise no error.
  const std::vector<Case> cases = {
      {R"("hi there")", hi},
      {R"(["hi there", "hi there"])", 2 * hi},
      {R"([{"role": "user", "content": "hi there"}])", hi},
      {R"({"content": "hi there", "text": "hi there", "role": "hi there"})", 2 * hi},
      {R"({"parts": [{"text": "hi there"}, {"function_call": {"name": "x"}}]})", hi},
      {R"({"content": null})", 0},
      {R"({"name": "hi there"})", 0},
      {"[]", 0},
      {"null", 0},
      {"42", 0},
      {"true", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_input_tokens(json::parse(c.payload)), c.tokens) << c.payload;
  }
}

TEST(TokenCounts, FilesAreReadAsTextWithUniversalNewlines) {
  TempDir dir;
  // Both the CR LF pair and the lone CR have to count as one line feed.
  write_file(dir.path() / "crlf.txt", "one\r\ntwo\rthree\n");
  // The two bytes are not valid UTF-8. The count must equal that of the text without them, so they
  // are dropped and not replaced by a substitute character.
  write_file(dir.path() / "bad.txt", "a\xff\xfe b");
  write_file(dir.path() / "empty.txt", "");
  LogCapture log;
  EXPECT_EQ(ai::count_file_tokens(dir.path() / "crlf.txt"), count_tokens("one\ntwo\nthree\n"));
  EXPECT_EQ(ai::count_file_tokens(dir.path() / "bad.txt"), count_tokens("a b"));
  EXPECT_EQ(ai::count_file_tokens(dir.path() / "empty.txt"), 0);
  // Checked before the missing file is tried, so a warning about one of the three readable files
  // would show here.
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
  EXPECT_EQ(ai::count_file_tokens(dir.path() / "missing.txt"), 0);
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("WARNING File not found for token counting: " +
                                                  (dir.path() / "missing.txt").string()));
  // Only a missing file is turned into a count of 0 with a warning; a path that exists but cannot
  // be read as a file throws.
  EXPECT_THROW(ai::count_file_tokens(dir.path()), std::system_error);
}

TEST(TokenCounts, TimeOutsGrowWithTheTokenCount) {
  // Each step starts exactly at its bound: 49999.5 still gets 600 seconds and 50000 gets 900.
  // Negative counts fall into the lowest step, and from 500000 on the limit stays at 1800.
  const std::vector<std::pair<double, int>> cases = {
      {-5, 600},      {0, 600},       {49999, 600},   {49999.5, 600}, {50000, 900}, {99999, 900},
      {100000, 1200}, {200000, 1500}, {499999, 1500}, {500000, 1800}, {1e12, 1800}};
  for (const auto& [tokens, seconds] : cases) {
    EXPECT_EQ(ai::get_timeout_for_tokens(tokens), seconds) << tokens;
  }
}

TEST(Sanitisers, GeminiLosesEveryNul) {
  // The length is given because a string built from the bare literal would end at its first NUL,
  // here at once, and the test would sanitise an empty string.
  EXPECT_EQ(ai::sanitise_text_for_gemini(std::string("\0a\0\0b\0", 6)), "ab");
  EXPECT_EQ(ai::sanitise_text_for_gemini("plain"), "plain");
}

TEST(Sanitisers, ClaudeLosesRoleTagsAndOneLineTags) {
  // An ordinary tag takes the line feed before it along, a role tag leaves it, and a tag broken
  // over two lines is no tag. In the last two rows the inner tag goes with its line feed and joins
  // what surrounds it: the slash in brackets is then removed as well, while the empty brackets
  // stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<Human>b</HUMAN>c<assistant>d</System>e", "abcde"},
      {"x <b>bold</b> y", "x bold y"},
      {"line\n<tag>rest", "linerest"},
      {"line\n<human>rest", "line\nrest"},
      {"a < b", "a < b"},
      {"a <\nb>", "a <\nb>"},
      {"end</\n<x>>", "end"},
      {"open<\n<x>>", "open<>"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(ai::sanitise_text_for_claude(in), out) << in;
}

TEST(SessionUsage, RepliesAddUpAndIncompleteRecordsAddNothing) {
  TempDir dir;
  // The update function receives only the usage record and finds the session itself, so the
  // fixture has to exist before the first call.
  SessionFixture session(dir.path());
  LogCapture log;
  ai::update_usage_if_available(
      json::parse(R"({"input_tokens": 10, "output_tokens": 3, "cost": 0.01})"));
  ai::update_usage_if_available(
      json::parse(R"({"input_tokens": 5, "output_tokens": 4, "cost": 0.02})"));
  // A null record is a normal case that only warns. The log must hold exactly this one line, so
  // the two complete records before it logged nothing.
  ai::update_usage_if_available(nullptr);
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre("WARNING LLM call succeeded but returned no usage info."));
  // The third record has valid token counts and fails only at its cost. All members must be
  // checked before the first is added, or the totals below would be 22 and 8 in place of 15 and 7.
  for (const char* bad : {R"({"input_tokens": 7})", "{}",
                          R"({"input_tokens": 7, "output_tokens": 1, "cost": "x"})", "[]"}) {
    EXPECT_THROW(ai::update_usage_if_available(json::parse(bad)), std::invalid_argument) << bad;
  }
  EXPECT_EQ(session.store.usage.input_tokens, 15);
  EXPECT_EQ(session.store.usage.output_tokens, 7);
  EXPECT_DOUBLE_EQ(session.store.usage.session_cost, 0.01 + 0.02);
}

}  // namespace
}  // namespace vilmep::testing
