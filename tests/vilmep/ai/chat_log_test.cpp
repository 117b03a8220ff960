/*
 * Checks how build_provider_history turns a chat history plus the prompt "go" into a list of role
 * and content messages that ends in that prompt, and how it refuses a malformed history. Both
 * behaviours are tested from tables whose row label goes into the failure trace. A separate test
 * changes a copied history and its source in turn to show that they share no data.
 */
#include "vilmep/ai/chat_log.hpp"

#include <gtest/gtest.h>

namespace vilmep::ai {
namespace {

using json::Json;

// Writes role before content. That order matters because the history test compares dumped text,
// not values.
Json msg(const char* role, const char* content) {
  return Json{{"role", role}, {"content", content}};
}

struct HistoryCase {
  const char* what;
  Json messages;
  Json expected;
};

// The prompt is appended unless the last message is from the user and has exactly the same text.
// "go " followed by "go" therefore stays as two messages, and an equal prompt further up the list
// does not count. A null history is treated like an empty one.
TEST(ChatLog, PromptBecomesTheLastUserMessageOnce) {
  const HistoryCase cases[] = {
      {"no history", Json(nullptr), Json::array({msg("user", "go")})},
      {"empty history", Json::array(), Json::array({msg("user", "go")})},
      {"prompt already last", Json::array({msg("system", "s"), msg("user", "go")}),
       Json::array({msg("system", "s"), msg("user", "go")})},
      {"trailing space differs", Json::array({msg("user", "go ")}),
       Json::array({msg("user", "go "), msg("user", "go")})},
      {"capitals differ", Json::array({msg("user", "Go")}),
       Json::array({msg("user", "Go"), msg("user", "go")})},
      {"same text from the assistant", Json::array({msg("assistant", "go")}),
       Json::array({msg("assistant", "go"), msg("user", "go")})},
      {"same prompt earlier only", Json::array({msg("user", "go"), msg("assistant", "ok")}),
       Json::array({msg("user", "go"), msg("assistant", "ok"), msg("user", "go")})},
      {"empty content", Json::array({msg("user", "")}),
       Json::array({msg("user", ""), msg("user", "go")})},
      {"extra entries dropped, role before content",
       Json::array({Json{{"content", "hi"},
                         {"name", "x"},
                         {"role", "assistant"},
                         {"tool_calls", Json::array()}}}),
       Json::array({msg("assistant", "hi"), msg("user", "go")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json got = build_provider_history(c.messages, "go");
    // Comparing the dumped lines makes member order count: the last row supplies content first and
    // must come back with role first, without name and tool_calls.
    EXPECT_EQ(json::dumps_line(got), json::dumps_line(c.expected));
  }
}

TEST(ChatLog, CopyIsIndependentOfTheCallersHistory) {
  Json history = Json::array({msg("user", "a")});
  Json copy = copy_canonical_history(history);
  // Changes a member inside an element as well as the list itself, so a copy that shared its
  // elements with the source would fail too.
  copy[0]["content"] = "changed";
  copy.push_back(msg("user", "b"));
  EXPECT_EQ(history, Json::array({msg("user", "a")}));
  history[0]["content"] = "also changed";
  EXPECT_EQ(copy[0]["content"], "changed");
}

struct BadCase {
  const char* what;
  Json messages;
  // Picks the expected exception: true for HistoryTypeError (a wrong container or element type),
  // false for HistoryValueError (a dictionary with an unacceptable role or content).
  bool type_error;
};

TEST(ChatLog, BadHistoriesAreRefusedWithTheirMessage) {
  const BadCase cases[] = {
      {"not a list", Json{{"role", "user"}, {"content", "x"}}, true},
      {"text in place of a list", Json("hello"), true},
      {"text element", Json::array({"hello"}), true},
      {"null element", Json::array({msg("user", "a"), nullptr}), true},
      {"content null", Json::array({Json{{"role", "user"}, {"content", nullptr}}}), false},
      {"content as parts",
       Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"text", "a"}}})}}}),
       false},
      {"content missing", Json::array({Json{{"role", "user"}}}), false},
      {"role missing", Json::array({Json{{"content", "a"}}}), false},
      {"tool role", Json::array({msg("tool", "a")}), false},
      {"capital role", Json::array({msg("User", "a")}), false},
      {"bad element after good ones", Json::array({msg("user", "a"), msg("function", "b")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept so that the last check can show that a refused call leaves its input as it was.
    const Json before = c.messages;
    try {
      build_provider_history(c.messages, "go");
      ADD_FAILURE() << "no error";
    } catch (const HistoryTypeError& e) {
      EXPECT_TRUE(c.type_error);
      // The type error has two texts, told apart by the outer value. An array holding "hello" or
      // null has a bad element, while a lone object or string is not a list at all.
      EXPECT_STREQ(e.what(), c.messages.is_array()
                                 ? "every history message must be a dictionary"
                                 : "messages must be a list of message dictionaries");
    } catch (const HistoryValueError& e) {
      EXPECT_FALSE(c.type_error);
      EXPECT_STREQ(e.what(),
                   "history messages must contain only text system, user, or assistant messages");
    }
    EXPECT_EQ(c.messages, before);
  }
}

}  // namespace
}  // namespace vilmep::ai
