#include "base/mcp/internal/wire.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using mcp::internal::unreadable_answer_id;

TEST(McpWire, TheIdOfAnAnswerThatCannotBeParsedIsFoundByScanning) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"result":)" + deep + R"(,"jsonrpc":"2.0","id":7})", 7},   // too deep, id last
      {R"(  {"jsonrpc":"2.0","id":-3,"result":{"content":[)", -3},   // cut off after the id
      {R"({"id":4,"result":{"x":"a \"id\":9 b"},"error":)", 4},      // "id" inside a text
      {R"({"result":{"id":5,"deep":)" + deep + "}}", std::nullopt},  // not the outermost id
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":)" + deep + "}", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"x","result":)" + deep + "}", std::nullopt},  // not ours
      {R"({"jsonrpc":"2.0","id":8.5,"result":)" + deep + "}", std::nullopt},
      {R"({"result":[)", std::nullopt},
      {"[" + deep + "]", std::nullopt},
      {"this line is not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_FALSE(mcp::internal::parse_json(c.text));
    EXPECT_EQ(unreadable_answer_id(c.text), c.id);
  }
}

TEST(McpWire, AMessageOfTooManyValuesIsUnreadableHoweverSmallItsText) {
  auto with_values = [](std::size_t count) {
    std::string text = R"({"jsonrpc":"2.0","id":3,"result":{"padding":[)";
    for (std::size_t i = 0; i < count; ++i)
      text += i == 0 ? "0" : ",0";
    return text + "]}}";
  };
  // The message itself, its result and the array are three values, the id and version two more.
  const std::size_t fits = mcp::internal::kMaxValues - 5;
  EXPECT_TRUE(mcp::internal::parse_json(with_values(fits)));
  const std::string over = with_values(fits + 1);
  EXPECT_FALSE(mcp::internal::parse_json(over));
  EXPECT_EQ(unreadable_answer_id(over), 3) << "the request it answers fails at once";
}

TEST(McpWire, NotificationsAreRecognisedWithoutAParse) {
  using mcp::internal::is_notification_text;
  struct Case {
    std::string text;
    bool notification;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"id":1}})", true},
      {R"( {"params":{"data":")" + std::string(1000, 'x') + R"("},"method":"x","jsonrpc":"2.0"})",
       true},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"cut)", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false},
      {R"({"method":"ping","jsonrpc":"2.0","id":"a"})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{"method":"x"}})", false},
      {R"({"jsonrpc":"2.0","result":{"method":"x"},"note":"\"method\":1"})", false},
      {R"(["method"])", false},
      {"this line is not json", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_notification_text(c.text), c.notification) << c.text.substr(0, 60);
}

TEST(McpWire, ANotificationFloodPausesTheReaderPastItsShareOfAWindow) {
  using std::chrono::milliseconds;
  using Zero = std::chrono::steady_clock::duration;
  mcp::internal::NotificationBudget budget;
  const std::size_t share = mcp::internal::kNotificationBytesPerWindow;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(budget.count(share / 2, start), Zero::zero());
  EXPECT_EQ(budget.count(share / 2, start + milliseconds(100)), Zero::zero());
  // Past the share: a pause to the window's end; the next window has a share of its own.
  EXPECT_EQ(budget.count(1, start + milliseconds(150)), milliseconds(100));
  EXPECT_EQ(budget.count(share, start + milliseconds(250)), Zero::zero());
  EXPECT_EQ(budget.count(share, start + milliseconds(600)), Zero::zero()) << "a quiet spell";
}

TEST(McpWire, InvalidUtf8IsReadAsReplacementCharacters) {
  std::optional<mcp::Json> message = mcp::internal::parse_json("{\"text\":\"caf\xe9\"}");
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["text"], "caf\xEF\xBF\xBD");
}

}  // namespace
