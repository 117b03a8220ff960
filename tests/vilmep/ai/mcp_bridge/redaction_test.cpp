// Secrets hidden from what the MCP bridge shows and logs.
#include "vilmep/ai/mcp_bridge/redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vilmep::ai::mcp_bridge {
namespace {

using json::Json;

TEST(Redaction, SensitiveArgumentNamesHideTheWholeValue) {
  const Json arguments = json::parse(R"({
    "max_tokens": 5, "Authorization": {"a": 1}, "x-api-key": [1, 2], "client_secret": null,
    "credentials": "c", "PasswordHint": "p", "mytoken": "t", "api_key_id": "i", "key": "plain",
    "items": [{"token": "x", "name": "n"}], "count": 3, "ok": true})");
  const Json expected = json::parse(R"({
    "max_tokens": "[REDACTED]", "Authorization": "[REDACTED]", "x-api-key": "[REDACTED]",
    "client_secret": "[REDACTED]", "credentials": "[REDACTED]", "PasswordHint": "[REDACTED]",
    "mytoken": "[REDACTED]", "api_key_id": "[REDACTED]", "key": "plain",
    "items": [{"token": "[REDACTED]", "name": "n"}], "count": 3, "ok": true})");
  EXPECT_EQ(sanitize_invocation_value(arguments), expected);
  EXPECT_EQ(sanitize_invocation_value(arguments).dump(), expected.dump());  // order kept
  EXPECT_EQ(sanitize_invocation_value("Bearer abc"), "Bearer [REDACTED]");  // top level kept
  EXPECT_EQ(arguments["key"], "plain");  // the input is untouched
}

TEST(Redaction, DeepNestingIsBounded) {
  Json deep = "bottom";
  for (int i = 0; i < 5000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  Json shown = sanitize_invocation_value(deep);
  int depth = 0;
  const Json* at = &shown;
  while (at->is_array()) {
    at = &(*at)[0];
    ++depth;
  }
  EXPECT_EQ(*at, "[REDACTED]");
  EXPECT_EQ(depth, kMaxRedactionDepth + 1);
}

TEST(Redaction, SecretTextPatterns) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"use bearer abc.def-123== now", "use Bearer [REDACTED] now"},
      {"Authorization: Bearer abc", "Authorization: [REDACTED] [REDACTED]"},
      {"basic dXNlcjpwdw==", "Basic [REDACTED]"},
      {"https://user:pw@host/x and http://user@host/y",
       "https://[REDACTED]@host/x and http://user@host/y"},
      {"https://h/p?a=1&api_key=SECRET&b=2", "https://h/p?a=1&api_key=[REDACTED]&b=2"},
      {"https://h/p?q=1&key=abc#frag", "https://h/p?q=1&key=[REDACTED]#frag"},
      {"https://h/p?token=abc#frag", "https://h/p?token=[REDACTED]"},
      {"mytoken=abc my_token=def", "mytoken=abc my_token=def"},
      {"access_token=abc, api-key: def", "access_token=[REDACTED], api-key: [REDACTED]"},
      {"password = 'hunter2' secret:\"s3\"", "password = '[REDACTED]' secret:\"[REDACTED]\""},
      {"key sk-abcdefgh123 and ghp_abcdefgh12 and AKIAABCDEFGHIJKLMNOP",
       "key [REDACTED] and [REDACTED] and [REDACTED]"},
      {"xoxb-1234-abcd ya29.abcdefgh github_pat_abcdefgh_1", "[REDACTED] [REDACTED] [REDACTED]"},
      {"AKIAabcdefghijklmnop stays", "AKIAabcdefghijklmnop stays"},
      {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4fw", "jwt [REDACTED]"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sanitize_secret_text(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace vilmep::ai::mcp_bridge
