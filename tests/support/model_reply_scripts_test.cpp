// Script entries become the stand-in replies they describe.
#include "tests/support/model_reply_scripts.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace test_support::model_replies {
namespace {

TEST(ModelReplyScripts, EntriesBecomeTheirReplies) {
  const Json payload = chat_payload("hi", nullptr, billing(1, 2, 0.5));
  struct Case {
    Json entry;
    int status;
    std::string body;
    std::string content_type;
    std::chrono::milliseconds delay;
  };
  const std::vector<Case> cases = {
      {{{"payload", payload}},
       200,
       Json{{"success", true}, {"payload", payload}, {"response_code", 200}}.dump(),
       "application/json",
       std::chrono::milliseconds(0)},
      {{{"payload", payload}, {"delay_ms", 60000}},
       200,
       Json{{"success", true}, {"payload", payload}, {"response_code", 200}}.dump(),
       "application/json",
       std::chrono::milliseconds(60000)},
      {{{"status", 402}, {"json", {{"success", false}}}},
       402,
       R"({"success":false})",
       "application/json",
       std::chrono::milliseconds(0)},
      {{{"body", "{oops"}, {"content_type", "text/plain"}},
       200,
       "{oops",
       "text/plain",
       std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    const StandinReply reply = reply_from_script(c.entry);
    EXPECT_EQ(reply.status, c.status) << c.entry.dump();
    EXPECT_EQ(reply.body, c.body) << c.entry.dump();
    EXPECT_EQ(reply.content_type, c.content_type) << c.entry.dump();
    EXPECT_EQ(reply.delay, c.delay) << c.entry.dump();
  }
}

TEST(ModelReplyScripts, AmbiguousOrMalformedEntriesAreRefused) {
  for (const Json& entry :
       {Json::array(), Json{{"payload", 1}, {"body", "x"}}, Json{{"json", 1}, {"payload", 2}}}) {
    EXPECT_THROW(reply_from_script(entry), std::invalid_argument) << entry.dump();
  }
  crypto::BoxKeyPair keys = crypto::box_keypair();
  BackendStandin standin({.auth_key = "k", .api_key = "a", .sealed_box_keys = keys});
  EXPECT_THROW(load_reply_script(standin, Json{{"openai_relay", {{"payload", 1}}}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace test_support::model_replies
