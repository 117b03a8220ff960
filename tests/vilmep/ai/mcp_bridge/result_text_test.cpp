// The text a model receives for an MCP tool call result.
#include "vilmep/ai/mcp_bridge/result_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vilmep::ai::mcp_bridge {
namespace {

using json::Json;

// Only blocks whose type is exactly "text" contribute, joined by a newline, so the image between
// "a" and "b" leaves no gap, while "Text" counts as no text at all. An empty string is still valid
// text and yields "". Either "isError" or "is_error" marks a failure, and a false value in one
// does not cancel a true value in the other.
TEST(ResultText, TextBlocksAndSentences) {
  struct Case {
    const char* result;
    std::string expected;
  };
  // The two openings differ in how a sentence closes: after the tool opening it ends with a
  // period, after the error opening it does not.
  const std::string error = "MCP server reported an error for tool 'read' on server 'fs': ";
  const std::string tool = "MCP tool 'read' on server 'fs' ";
  const std::vector<Case> cases = {
      {R"({"content": [{"type": "text", "text": "a"}, {"type": "image", "data": "x"},
                       {"type": "text", "text": "b"}]})",
       "a\nb"},
      {R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}],
           "isError": true})",
       error + "a\nb"},
      {R"({"content": [{"type": "text", "text": ""}]})", ""},
      {R"({"content": [{"type": "text", "text": null}, {"type": "text", "text": "ok"}]})",
       "ok\n" + tool + "returned malformed text content; malformed block was omitted."},
      {R"({"content": [{"type": "text"}], "is_error": 1})",
       error + "returned malformed text content"},
      {R"({"content": {"type": "text"}})",
       tool + "returned malformed content; expected a list of content blocks."},
      {R"({"content": "text"})",
       tool + "returned malformed content; expected a list of content blocks."},
      {R"({"content": []})",
       tool + "returned no text content (non-text and structured content is unsupported)."},
      {R"({"content": [{"type": "Text", "text": "x"}]})",
       tool + "returned no text content (non-text and structured content is unsupported)."},
      {R"({"content": [{"type": "text", "text": "x"}], "isError": false, "is_error": true})",
       error + "x"},
      {"null", tool + "returned no text content; result content is unavailable."},
      {R"({"isError": true})", error + "returned no text content; result content is unavailable"},
      {R"({"content": [{"type": "text", "text": "returned x"}]})", tool + "returned x."},
  };
  // The last row shows that ordinary text starting with "returned" is worded like one of the
  // bridge's own sentences, with the opening and a period added.
  for (const Case& c : cases)
    EXPECT_EQ(tool_result_text(json::parse(c.result), "fs", "read"), c.expected) << c.result;
}

// Redaction covers the names put into the sentence, so "Bearer abc" loses its "abc", while
// "token=abc" from the block reaches the model unchanged.
TEST(ResultText, NamesAreRedactedButBlockTextIsNot) {
  const Json result =
      json::parse(R"({"content": [{"type": "text", "text": "token=abc"}], "isError": true})");
  EXPECT_EQ(tool_result_text(result, "srv Bearer abc", "read"),
            "MCP server reported an error for tool 'read' on server 'srv Bearer [REDACTED]': "
            "token=abc");
}

}  // namespace
}  // namespace vilmep::ai::mcp_bridge
