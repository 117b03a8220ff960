// The web search tool against the backend stand-in: requests sent, answer texts, fallback.
#include "vilmep/ai/tools/search_online.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::ai::tools {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::StandinReply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const Json kBilling = {{"input_tokens", 7}, {"output_tokens", 3}, {"cost", 0.5}};

StandinReply relay_reply(Json payload) {
  return StandinReply::json(200, {{"success", true}, {"payload", payload}, {"response_code", 200}});
}

Json gemini_payload(Json candidate) {
  return {{"candidates", Json::array({candidate})}, {"vilmep_billing", kBilling}};
}

Json answer_candidate(std::string text, Json metadata = nullptr) {
  Json candidate = {{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}};
  if (!metadata.is_null()) candidate["grounding_metadata"] = metadata;
  return candidate;
}

Json chunk(std::string uri, std::string title = "") {
  Json web = {{"uri", uri}};
  if (!title.empty()) web["title"] = title;
  return {{"web", web}};
}

Json openai_payload(Json output, bool billed = true) {
  Json payload = {{"id", "r1"}, {"output", output}};
  if (billed) payload["vilmep_billing"] = kBilling;
  return payload;
}

Json message(std::string status, Json content) {
  return {{"type", "message"}, {"status", status}, {"content", content}};
}

class SearchOnlineTest : public vilmep::testing::BillingTest {
 protected:
  SearchOnlineTest() { sign_in(1h); }

  std::string search(const std::string& query) {
    return run_and_drain(search_online(Json{{"query", query}}));
  }
};

TEST_F(SearchOnlineTest, SendsTheFixedGeminiRequestAndFormatsItsGroundedAnswer) {
  const Json metadata = {{"grounding_supports", {{{"segment", {{"text", "x"}}}}}},
                         {"grounding_chunks",
                          {chunk("https://a.example/1", "A"),
                           {{"retrieved_context", {{"uri", "x"}}}},
                           chunk("https://a.example/1", "A again"),
                           chunk("https://b.example/ü"),
                           {{"web", nullptr}},
                           {{"web", {{"title", "no uri"}}}}}}};
  standin().script("gemini_relay",
                   relay_reply(gemini_payload(answer_candidate("Grüße", metadata))));

  EXPECT_EQ(search("wer grüßt"),
            "Query: wer grüßt\n\nGrüße\n\nSources:\n- [A](https://a.example/1)\n"
            "- [Untitled Source](https://b.example/ü)\n");
  const auto sent = standin().requests_for("gemini_relay");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].json().dump(),
      Json({{"model", "gemini-3.1-flash-lite"},
            {"contents", "wer grüßt"},
            {"config",
             {{"tools", {{{"google_search", Json::object()}}, {{"url_context", Json::object()}}}}}},
            {"llm_model_name", "GEMINI_3_1_FLASH_LITE"}})
          .dump());
  EXPECT_TRUE(standin().requests_for("openai_relay").empty());
  EXPECT_EQ(session().usage.input_tokens, 7);
  EXPECT_THAT(log_.lines(), Contains("INFO [TOOL] search_online('wer grüßt')"));
}

TEST_F(SearchOnlineTest, GeminiRepliesWithoutUsableGroundingGiveThePlainAnswerOrNoResults) {
  struct Case {
    const char* label;
    Json payload;
    std::string expected;
  };
  const std::string none = "Query: q\n\nNo results found.";
  const Json chunks = Json::array({chunk("https://a.example", "A")});
  const std::vector<Case> cases = {
      {"no metadata", gemini_payload(answer_candidate("ans")), "Query: q\n\nans"},
      {"empty supports",
       gemini_payload(answer_candidate(
           "ans", {{"grounding_supports", Json::array()}, {"grounding_chunks", chunks}})),
       "Query: q\n\nans"},
      {"no supports", gemini_payload(answer_candidate("ans", {{"grounding_chunks", chunks}})),
       "Query: q\n\nans"},
      {"no web chunk",
       gemini_payload(answer_candidate("ans", {{"grounding_supports", {{{"a", 1}}}},
                                               {"grounding_chunks", {{{"web", nullptr}}}}})),
       "Query: q\n\nans"},
      {"empty answer", gemini_payload(answer_candidate("")), none},
      {"no candidates", {{"candidates", Json::array()}, {"vilmep_billing", kBilling}}, none},
      {"candidates absent", {{"vilmep_billing", kBilling}}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    standin().clear_requests();
    standin().script("gemini_relay", relay_reply(c.payload));
    EXPECT_EQ(search("q"), c.expected);
    EXPECT_TRUE(standin().requests_for("openai_relay").empty());
  }
}

TEST_F(SearchOnlineTest, AFailedGeminiAttemptFallsBackToTheOpenAIAnswer) {
  struct Case {
    const char* label;
    Json output;
    bool billed;
    std::string expected;
  };
  const Json text_part = {{"type", "output_text"}, {"text", "found it"}};
  const std::vector<Case> cases = {
      {"completed message",
       {{{"type", "web_search_call"}, {"status", "completed"}},
        message("in_progress", {{{"text", "draft"}}}),
        message("completed", Json::array({text_part})),
        message("completed", {{{"text", "later"}}})},
       true,
       "Query: \n\nfound it"},
      {"empty text", Json::array({message("completed", {{{"text", ""}}})}), true, "Query: \n\n"},
      {"nothing completed", Json::array({message("in_progress", Json::array({text_part}))}), true,
       "Query: \n\nNo results found."},
      {"null text", Json::array({message("completed", {{{"text", nullptr}}})}), true,
       "Query: \n\nNo results found."},
      {"no output", Json::array(), true, "Query: \n\nNo results found."},
      {"no usage record", Json::array({message("completed", Json::array({text_part}))}), false,
       "Web search failed"},
      {"item not a map", Json::array({"text"}), true, "Web search failed"},
      {"empty content", Json::array({message("completed", Json::array())}), true,
       "Web search failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    standin().clear_requests();
    log_.clear();
    standin().script("gemini_relay", StandinReply::json(500, {{"success", false}}));
    standin().script("openai_relay", relay_reply(openai_payload(c.output, c.billed)));

    EXPECT_EQ(search(""), c.expected);
    const auto sent = standin().requests_for("openai_relay");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].json().dump(),
        Json({{"call_params",
               {{"model", "gpt-6-luna"}, {"input", ""}, {"tools", {{{"type", "search_online"}}}}}},
              {"llm_model_name", "GPT_6_LUNA_LOW"}})
            .dump());
    EXPECT_THAT(log_.lines(), Contains(StartsWith("ERROR Error using Gemini for web search")));
    const std::vector<std::string> lines = log_.lines();
    const auto openai_errors = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
      return line.starts_with("ERROR Error using OpenAI for web search");
    });
    EXPECT_EQ(openai_errors, c.expected == "Web search failed" ? 1 : 0);
  }
}

TEST_F(SearchOnlineTest, WithoutASignInBothAttemptsFailAndNothingIsSent) {
  session().auth.firebase_id_token = "";
  EXPECT_EQ(search("q"), "Web search failed");
  EXPECT_TRUE(standin().requests().empty());
  EXPECT_THAT(log_.lines(),
              Contains(HasSubstr("User not authenticated. Cannot call OpenAI proxy.")));
}

TEST_F(SearchOnlineTest, AMissingQueryIsAnArgumentError) {
  EXPECT_THROW(run(search_online(Json::object())), std::invalid_argument);
  EXPECT_THAT(log_.lines(), Not(Contains(HasSubstr("[TOOL] search_online"))));
}

}  // namespace
}  // namespace vilmep::ai::tools
