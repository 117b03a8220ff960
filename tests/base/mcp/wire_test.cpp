#include "base/mcp/internal/wire.hpp"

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

TEST(McpWire, InvalidUtf8IsReadAsReplacementCharacters) {
  std::optional<mcp::Json> message = mcp::internal::parse_json("{\"text\":\"caf\xe9\"}");
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["text"], "caf\xEF\xBF\xBD");
}

}  // namespace
