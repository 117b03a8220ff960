// The Gemini provider's request pieces: reading replies under both key spellings, the
// generation configuration, the thinking boost's model, and the conversation's first contents.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/ai/chat_log.hpp"
#include "vilmep/ai/gemini/content.hpp"
#include "vilmep/ai/gemini/history.hpp"
#include "vilmep/ai/gemini/settings.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::ai::gemini {
namespace {

using json::Json;

// Wraps the given parts as candidates[0].content.parts, the path that first_candidate_parts
// follows, so a test varies the parts alone.
Json reply(Json parts) {
  return Json{
      {"candidates", Json::array({Json{{"content", {{"role", "model"}, {"parts", parts}}}}})}};
}

TEST(GeminiContentTest, RepliesAreReadUnderBothSpellingsAndPartsStayAsReceived) {
  const Json part_camel = json::parse(
      R"({"functionCall": {"name": "view_file", "args": {"filepath": "a.py"}},
          "thoughtSignature": "c2ln"})");
  const Json part_snake = json::parse(R"({"function_call": {"name": "list_folder"}})");
  // The five parts mix one thought, two calls and two plain texts. The whole array must come back
  // in order, thought and signature included, while response_text joins just the plain texts:
  // "Done" and "!" give "Done!", and "plan" is left out because its part is flagged as a thought.
  const Json parts = Json::array({Json{{"text", "plan"}, {"thought", true}}, part_camel,
                                  Json{{"text", "Done"}}, part_snake, Json{{"text", "!"}}});
  const Json response = reply(parts);

  EXPECT_EQ(first_candidate_parts(response), parts);
  EXPECT_EQ(response_text(response), "Done!");

  auto camel = function_call_of(part_camel);
  ASSERT_TRUE(camel);
  EXPECT_EQ(camel->name, "view_file");
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ(camel->args, (Json{{"filepath", "a.py"}}));
  auto snake = function_call_of(part_snake);
  ASSERT_TRUE(snake);
  EXPECT_EQ(snake->name, "list_folder");
  // This call came without "args", and the reader fills in an empty object, so a caller can look
  // up arguments without a null check.
  EXPECT_EQ(snake->args, Json::object());

  // A part without a call and a call object without a name both count as "no call". Arguments that
  // are present but not an object are an error instead, so a malformed call is not run with empty
  // arguments.
  EXPECT_FALSE(function_call_of(Json{{"text", "x"}}));
  EXPECT_FALSE(function_call_of(Json{{"function_call", Json::object()}}));
  EXPECT_THROW(function_call_of(json::parse(R"({"function_call": {"name": "f", "args": [1]}})")),
               std::invalid_argument);
}

TEST(GeminiContentTest, RepliesWithoutUsablePartsGiveNoPartsAndEmptyText) {
  // The reply whose one part is a thought must stay last: it has a part but no visible text, and
  // the second loop leaves out the last entry.
  const std::vector<Json> replies{
      Json::object(),
      json::parse(R"({"candidates": []})"),
      json::parse(R"({"candidates": [{"finish_reason": "SAFETY"}]})"),
      json::parse(R"({"candidates": [{"content": {"role": "model"}}]})"),
      reply(Json::array()),
      reply(Json::array({Json{{"text", "hidden"}, {"thought", true}}})),
  };
  for (const Json& response : replies) {
    SCOPED_TRACE(response.dump());
    EXPECT_EQ(response_text(response), "");
  }
  // Stops one short of the end, because the last reply does return its thought part.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    EXPECT_EQ(first_candidate_parts(replies[i]), Json::array());
  }
}

TEST(GeminiSettingsTest, ConfigurationCarriesWireValuesOnly) {
  struct Case {
    const char* description;
    LlmModelRoutes settings;
    const char* expected;
  };
  // A thinking level shuts out the budget, even an automatic one. Without a level, DISABLED
  // becomes 0 and AUTOMATIC becomes -1. A temperature of 0.0 is left out here, whereas the generic
  // provider's settings do send it.
  const std::vector<Case> cases{
      {"level and tier",
       {.id = "g",
        .family = LlmFamily::GEMINI,
        .gemini_thinking_level = GeminiThinkingLevel::MEDIUM,
        .gemini_service_tier = GeminiServiceTier::PRIORITY},
       R"({"thinking_config": {"thinking_level": "medium"}, "service_tier": "priority"})"},
      {"budget disabled",
       {.id = "g",
        .family = LlmFamily::GEMINI,
        .gemini_thinking_budget = GeminiThinkingBudget::DISABLED},
       R"({"thinking_config": {"thinking_budget": 0}})"},
      {"level wins over budget, automatic budget not sent",
       {.id = "g",
        .family = LlmFamily::GEMINI,
        .gemini_thinking_budget = GeminiThinkingBudget::AUTOMATIC,
        .gemini_thinking_level = GeminiThinkingLevel::HIGH},
       R"({"thinking_config": {"thinking_level": "high"}})"},
      {"zero temperature not sent",
       {.id = "g", .family = LlmFamily::GEMINI, .temperature = 0.0},
       "{}"},
      {"temperature sent",
       {.id = "g", .family = LlmFamily::GEMINI, .temperature = 0.7},
       R"({"temperature": 0.7})"},
      {"automatic budget, flex tier",
       {.id = "g",
        .family = LlmFamily::GEMINI,
        .gemini_thinking_budget = GeminiThinkingBudget::AUTOMATIC,
        .gemini_service_tier = GeminiServiceTier::FLEX},
       R"({"thinking_config": {"thinking_budget": -1}, "service_tier": "flex"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The expected text is parsed and written again by the same writer, so its spacing does not
    // matter, but the order of the keys still does: thinking_config comes before service_tier.
    EXPECT_EQ(json::dumps_line(gen_model_config(c.settings)),
              json::dumps_line(json::parse(c.expected)));
  }
  // Passing a model instead of a settings row looks the row up first. The text is compared as
  // written, so this also fixes the writer's spaces after commas and colons.
  EXPECT_EQ(json::dumps_line(gen_model_config(LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST)),
            R"({"thinking_config": {"thinking_level": "low"}, "service_tier": "priority"})");
}

TEST(GeminiSettingsTest, ThinkingBoostPicksTheBoostModelOnlyWhileSet) {
  // This check has to run before the session fixture exists, since without a session there is no
  // issue to read the boost from and the call throws.
  EXPECT_THROW(apply_thinking_boost(LlmModel::GEMINI_3_7_FLASH_HIGH), std::runtime_error);
  // Declared before the session, so the directory is destroyed after it.
  testing::TempDir dir;
  testing::SessionFixture session(dir.path());
  // A boost that has not been set yet behaves like one set to false: the model comes back
  // unchanged.
  EXPECT_EQ(apply_thinking_boost(LlmModel::GEMINI_3_7_FLASH_HIGH), LlmModel::GEMINI_3_7_FLASH_HIGH);
  get_issue().thinking_boost.set(false);
  EXPECT_EQ(apply_thinking_boost(LlmModel::GEMINI_3_7_FLASH_HIGH), LlmModel::GEMINI_3_7_FLASH_HIGH);
  get_issue().thinking_boost.set(true);
  EXPECT_EQ(apply_thinking_boost(LlmModel::GEMINI_3_7_FLASH_HIGH),
            LlmModel::GEMINI_3_8_FLASH_MEDIUM);
  // An OpenRouter model is boosted to an OpenRouter model, so the boost does not change the
  // service that is called.
  EXPECT_EQ(apply_thinking_boost(LlmModel::OR_GEMINI_3_7_FLASH_HIGH),
            LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM);
}

// Builds a message in the chat form with "content"; the conversion under test turns that into
// Gemini's "parts".
Json user(const char* text) {
  return Json{{"role", "user"}, {"content", text}};
}

TEST(GeminiHistoryTest, ChatHistoryBecomesContentsAndSystemInstruction) {
  struct Case {
    const char* description;
    std::optional<Json> messages;
    std::optional<std::string> system_prompt;
    const char* contents;
    std::optional<std::string> instruction;
  };
  // The system messages stand between the others to show that they are taken out of the contents
  // wherever they occur. The assistant's empty text still yields a turn with one empty part.
  const Json systems = json::parse(
      R"([{"role": "system", "content": "A"}, {"role": "user", "content": "hi"},
          {"role": "system", "content": "B"}, {"role": "assistant", "content": ""}])");
  // The prompt "P" is appended unless the history already ends with it as a user message. System
  // texts are joined by a blank line in their order, the option last: "A", "B" and "C" give
  // "A\n\nB\n\nC". An empty option alone gives no instruction, but an empty system message still
  // takes part in the join, so "" and "B" give "\n\nB".
  const std::vector<Case> cases{
      {"no history", std::nullopt, std::nullopt, R"([{"role": "user", "parts": [{"text": "P"}]}])",
       std::nullopt},
      {"prompt already last", Json::array({user("x"), user("P")}), std::nullopt,
       R"([{"role": "user", "parts": [{"text": "x"}]}, {"role": "user", "parts": [{"text": "P"}]}])",
       std::nullopt},
      {"system texts then the option, assistant becomes model", systems, "C",
       R"([{"role": "user", "parts": [{"text": "hi"}]}, {"role": "model", "parts": [{"text": ""}]},
           {"role": "user", "parts": [{"text": "P"}]}])",
       "A\n\nB\n\nC"},
      {"empty option alone", std::nullopt, "", R"([{"role": "user", "parts": [{"text": "P"}]}])",
       std::nullopt},
      {"empty system text still joins",
       json::parse(R"([{"role": "system", "content": ""}, {"role": "system", "content": "B"}])"),
       std::nullopt, R"([{"role": "user", "parts": [{"text": "P"}]}])", "\n\nB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    GeminiOptions options;
    options.messages = c.messages;
    options.system_instruction = c.system_prompt;
    GeminiHistory history = prepare_gemini_history(options, "P");
    EXPECT_EQ(history.contents, json::parse(c.contents));
    EXPECT_EQ(history.system_instruction, c.instruction);
  }
  GeminiOptions bad;
  // An unknown role is refused with an error rather than dropped, so a history cannot lose
  // messages silently.
  bad.messages = Json::array({Json{{"role", "tool"}, {"content", "x"}}});
  EXPECT_THROW(prepare_gemini_history(bad, "P"), HistoryValueError);
}

TEST(GeminiHistoryTest, ExtendingAppendsOneTurnToANewList) {
  const Json parts =
      Json::array({Json{{"function_call", {{"name", "f"}}}, {"thought_signature", "s"}}});
  // A null history counts as an empty one, and the parts go in untouched, with the thought
  // signature kept beside its call.
  Json first = extend_message_history(Json(), "model", parts);
  EXPECT_EQ(first, (Json::array({Json{{"role", "model"}, {"parts", parts}}})));
  Json two = Json::array({first[0], first[0]});
  Json three = extend_message_history(two, "user", Json::array());
  // The list passed in still has two entries, so the third was added to a copy and a caller may go
  // on using the old list.
  EXPECT_EQ(two.size(), 2u);
  ASSERT_EQ(three.size(), 3u);
  // Empty parts still make a turn.
  EXPECT_EQ(three[2], (Json{{"role", "user"}, {"parts", Json::array()}}));
}

}  // namespace
}  // namespace vilmep::ai::gemini
