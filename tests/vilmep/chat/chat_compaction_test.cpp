// Compaction of the chat's model history: block selection, tool-message removal, and whole
// passes with the real token counter and a scripted summary model.
#include "vilmep/chat/chat_compaction.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/llm.hpp"

#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/billing/billing_test_support.hpp"
#include "tests/vilmep/chat/chat_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Messages = std::vector<json::Json>;

// Messages with these roles ('s'ystem, 'u'ser, 'a'ssistant, 't'ool), each with its own content.
Messages roles(std::string_view letters) {
  // Letters other than 's', 'u' and 'a' fall through to "tool", so a mistyped letter yields a tool
  // message and no error.
  Messages out;
  for (char letter : letters) {
    const std::string role = letter == 's'   ? "system"
                             : letter == 'u' ? "user"
                             : letter == 'a' ? "assistant"
                                             : "tool";
    // The content takes the size before the push, so it ends in the message's own index: "sua"
    // gives "system 0", "user 1", "assistant 2".
    out.push_back(message(role, role + " " + std::to_string(out.size())));
  }
  return out;
}

// Pins block selection by role pattern alone, then the target count by length. Both ends of a
// block are inclusive indexes: {5, 6} in a log of 12 covers the user message at 5 and the
// assistant message at 6.
TEST(CompactionBlock, Selection) {
  struct Case {
    std::string letters;
    std::optional<CompactionBlock> block;
  };
  // The expected blocks open on a user message and close on an assistant one, which can make them
  // larger than the target: in the third case the target is 2, but {4, 7} takes four messages. A
  // log with one role besides the system message has no block. "saaaaaauauau" has none either,
  // although user and assistant pairs follow from index 7 on.
  const std::vector<Case> cases = {
      {"suauauaauauau", CompactionBlock{5, 9}},
      {"suauauauauau", CompactionBlock{5, 6}},
      {"uauauauauaua", CompactionBlock{4, 7}},
      {"suuuuuuuuuuu", std::nullopt},
      {"saaaaaaaaaaa", std::nullopt},
      {"saaaaaauauau", std::nullopt},
      {"ssssss", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Messages history = roles(c.letters);
    EXPECT_EQ(select_compaction_block(history, compaction_target_count(history.size())), c.block)
        << c.letters;
  }
  // These pairs fit a fifth of the length rounded to the nearest whole number: 12 gives 2.4 and so
  // 2, 13 gives 2.6 and so 3, 38 gives 7.6 and so 8.
  const std::vector<std::pair<std::size_t, std::size_t>> targets = {{10, 2}, {12, 2}, {13, 3},
                                                                    {38, 8}, {7, 1},  {0, 0}};
  for (const auto& [length, target] : targets) {
    EXPECT_EQ(compaction_target_count(length), target) << length;
  }
}

class ChatCompaction : public BillingTest {
 protected:
  ChatCompaction() { sign_in(std::chrono::hours(1)); }

  // Returns a reference into the session, so a test that assigns to it changes the very log that
  // compaction reads and rewrites.
  ChatState& chat() { return session().chat; }

  // `tail` behind a system message padded so that the whole log counts `total` tokens.
  Messages log_of(std::int64_t total, const Messages& tail) {
    // The tail is counted first, and each missing token is then made up with one " hello" in the
    // system message. If the tail counts 60, a total of 100001 needs 99941 repeats.
    const std::int64_t rest = run(count_chat_tokens(tail));
    std::string filler;
    for (std::int64_t i = 0; i < total - rest; ++i)
      filler += " hello";
    Messages log = {message("system", filler)};
    log.insert(log.end(), tail.begin(), tail.end());
    // The padding relies on one token per " hello" and on nothing extra for the added message.
    // This check guards that assumption, and it also reports a tail that is already larger than
    // `total`, for which the loop adds nothing.
    EXPECT_EQ(run(count_chat_tokens(log)), total);
    return log;
  }

  // Yields two messages per pair, numbered from 0: conversation(5) has 10 messages and ends with
  // "answer 4".
  static Messages conversation(int pairs) {
    Messages out;
    for (int i = 0; i < pairs; ++i) {
      out.push_back(message("user", "question " + std::to_string(i)));
      out.push_back(message("assistant", "answer " + std::to_string(i)));
    }
    return out;
  }

  // Looks for the whole line, level included, among the lines logged since the last log_.clear().
  // A change to the wording of the message has to be repeated here.
  bool compaction_logged() {
    const std::vector<std::string> lines = log_.lines();
    return std::find(lines.begin(), lines.end(),
                     "INFO Compacting chat history due to token limit exceedance.") != lines.end();
  }
};

// Removal takes the tool outputs and also the assistant message whose tool_calls list has entries.
// An empty tool_calls list does not count as a call, and an entry without a role is kept, so the
// role must not be taken for granted. The survivors keep their order.
TEST_F(ChatCompaction, RemovesToolMessages) {
  chat().chat_log = {
      message("system", "s"),
      json::Json{{"role", "assistant"}, {"content", "calls"}, {"tool_calls", {{{"id", "1"}}}}},
      message("tool", "output"),
      json::Json{{"role", "assistant"}, {"content", "kept"}, {"tool_calls", json::Json::array()}},
      json::Json{{"content", "no role"}},
      message("user", "q"),
  };
  remove_tool_messages();
  EXPECT_EQ(chat().chat_log, (Messages{message("system", "s"),
                                       json::Json{{"role", "assistant"},
                                                  {"content", "kept"},
                                                  {"tool_calls", json::Json::array()}},
                                       json::Json{{"content", "no role"}}, message("user", "q")}));
}

// Compaction first drops tool messages and summarises only if the log is still above 100000 tokens
// and long enough. With the system message and without tools, 11 messages are summarised and 10
// are not.
TEST_F(ChatCompaction, ThresholdAndMinimumMessages) {
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("- gist"); });
  struct Case {
    std::string name;
    std::int64_t total;
    Messages tail;
    std::size_t length_after;
    bool summarised;
  };
  // Ten messages plus an empty tool message plus the system message make 12. At the threshold all
  // 12 stay. One token over, the tool message goes, which leaves 11, and a block of two becomes
  // one summary, which leaves 10.
  Messages with_empty_tool = conversation(5);
  with_empty_tool.insert(with_empty_tool.begin() + 3, message("tool", ""));
  // The total is set to 100000 plus the tokens of "done", so removing this tool message lands
  // exactly on the threshold and no summary is made.
  Messages with_tool = conversation(5);
  with_tool.insert(with_tool.begin() + 3, message("tool", "done"));
  Messages nine = conversation(5);
  nine.pop_back();
  nine.push_back(message("tool", ""));
  const std::vector<Case> cases = {
      {"at the threshold", 100000, with_empty_tool, 12, false},
      {"one token over", 100001, with_empty_tool, 11 - 2 + 1, true},
      {"tools bring it under", 100000 + ai::count_tokens("done"), with_tool, 11, false},
      {"nine messages", 100001, nine, 10, false},
  };
  for (const Case& c : cases) {
    chat().chat_log = log_of(c.total, c.tail);
    // The visible log gets the tail with its tool message and must come out unchanged, since only
    // the model's history is compacted.
    chat().visible_chat_log = c.tail;
    log_.clear();
    run(compact_chat_log_if_needed());
    EXPECT_EQ(chat().chat_log.size(), c.length_after) << c.name;
    EXPECT_EQ(compaction_logged(), c.summarised) << c.name;
    EXPECT_EQ(chat().visible_chat_log, c.tail) << c.name;
    // The case at the threshold is skipped because nothing runs there and its tool message rightly
    // stays.
    if (c.total <= 100000) continue;
    for (const json::Json& m : chat().chat_log)
      EXPECT_NE(m.at("role"), "tool") << c.name;
  }
  // One set of providers serves all four cases, so a single call means that only the "one token
  // over" case reached the summary model.
  ASSERT_EQ(providers.calls().size(), 1u);
}

TEST_F(ChatCompaction, SummaryReplacesTheMiddleBlock) {
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("- gist "); });
  const Messages tail = conversation(6);  // 13 messages with the system message
  chat().chat_log = log_of(100001, tail);
  run(compact_chat_log_if_needed());

  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  // The block covers log indexes 5 to 8, which are the pairs numbered 2 and 3. Roles are written
  // in capitals and the last line has no newline after it.
  EXPECT_EQ(call.prompt,
            "Please provide a concise bulleted summary of the following conversation "
            "segment:\n\nUSER: question 2\nASSISTANT: answer 2\nUSER: question 3\nASSISTANT: "
            "answer 3");
  // The segment travels inside the prompt, so the summary call carries neither tools nor a message
  // list.
  EXPECT_EQ(call.params.tools, std::nullopt);
  EXPECT_EQ(call.params.messages, std::nullopt);
  // Indexes in the tail are one lower than in the log, because the system message comes first
  // there. The block at 5 to 8 is therefore 4 to 7 here: four messages stay before it, and the
  // rest resumes at 8.
  Messages expected(tail.begin(), tail.begin() + 4);
  expected.insert(expected.begin(), chat().chat_log.front());
  // The heading counts the replaced messages, and the summary goes in untrimmed, with the trailing
  // space of "- gist ".
  expected.push_back(
      message("assistant", "### Conversation Summary (4 messages summarized)\n\n- gist "));
  expected.insert(expected.end(), tail.begin() + 8, tail.end());
  EXPECT_EQ(chat().chat_log, expected);
}

TEST_F(ChatCompaction, FailedOrEmptySummaryKeepsTheBlock) {
  Messages tail = conversation(6);
  // The tool message shows that removal and summary are separate steps: it is gone afterwards even
  // when no summary could be made.
  tail.push_back(message("tool", ""));
  struct Case {
    std::string name;
    Responder respond;
    bool error_logged;
  };
  const std::vector<Case> cases = {
      {"failed",
       [](const ProviderCallRecord&) -> ai::ProviderReply {
         throw std::runtime_error("summary model down");
       },
       true},
      {"empty", [](const ProviderCallRecord&) { return answer(""); }, false},
  };
  for (const Case& c : cases) {
    ScriptedProviders providers(c.respond);
    chat().chat_log = log_of(100001, tail);
    Messages without_tool = chat().chat_log;
    without_tool.pop_back();
    log_.clear();
    run(compact_chat_log_if_needed());
    // A summary that throws or comes back empty must leave the block in place, as replacing it
    // would lose that part of the conversation.
    EXPECT_EQ(chat().chat_log, without_tool) << c.name;
    const std::vector<std::string> lines = log_.lines();
    const bool logged =
        std::find(lines.begin(), lines.end(),
                  "ERROR Error generating compaction summary: summary model down") != lines.end();
    EXPECT_EQ(logged, c.error_logged) << c.name;
  }
}

// An empty log has no system message and no middle, so the pass has to end without touching a
// first element.
TEST_F(ChatCompaction, EmptyLogIsLeftAlone) {
  chat().chat_log.clear();
  run(compact_chat_log_if_needed());
  EXPECT_THAT(chat().chat_log, IsEmpty());
}

}  // namespace
}  // namespace vilmep::testing
