/*
 * Checks how a list of models is chosen for a purpose and thinking level, how a preferred family
 * changes its order, and which model replaces another under the thinking boost. The catalogue call
 * first picks a route and then reorders it; the reorder and filter functions are also called
 * directly on the default list. Models are turned into names before comparing, so a failure prints
 * readable text. The expected lists at the top spell out the current routes, so a change to a
 * route must be made there as well.
 */
#include "vilmep/ai/llm.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/ai/model_routes.hpp"

namespace vilmep::ai {
namespace {

using Names = std::vector<std::string>;

Names names_of(const std::vector<LlmModel>& models) {
  Names out;
  for (LlmModel m : models)
    out.emplace_back(m.name());
  return out;
}

// Each name must belong to a known model, as the result of the lookup is dereferenced at once.
std::vector<LlmModel> models_of(const Names& names) {
  std::vector<LlmModel> out;
  for (const auto& name : names)
    out.push_back(*LlmModel::from_name(name));
  return out;
}

// Models come in pairs, a direct one and its "OR_" replica through OpenRouter. The replica usually
// comes second, but for Claude it is first, which lets the tests see whether the order within a
// pair survives.
const Names kFilePickerDefault{
    "GPT_6_LUNA_LOW",        "OR_GPT_6_LUNA_LOW",        "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5",
    "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW",        "OR_GROK_4_3_LOW"};
const Names kDefaultModels{"GPT_6_LUNA_HIGH",
                           "OR_GPT_6_LUNA_HIGH",
                           "OR_CLAUDE_HAIKU_5_5",
                           "CLAUDE_HAIKU_5_5",
                           "GEMINI_3_5_FLASH_LITE_HIGH",
                           "OR_GEMINI_3_5_FLASH_LITE_HIGH",
                           "GROK_4_3_HIGH",
                           "OR_GROK_4_3_HIGH"};
// The default list with the Claude pair moved to the front; the other six keep their order.
const Names kDefaultModelsAnthropicFirst{"OR_CLAUDE_HAIKU_5_5",
                                         "CLAUDE_HAIKU_5_5",
                                         "GPT_6_LUNA_HIGH",
                                         "OR_GPT_6_LUNA_HIGH",
                                         "GEMINI_3_5_FLASH_LITE_HIGH",
                                         "OR_GEMINI_3_5_FLASH_LITE_HIGH",
                                         "GROK_4_3_HIGH",
                                         "OR_GROK_4_3_HIGH"};
const Names kChatMax{"GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH",     "OR_CLAUDE_OPUS_5_5",
                     "CLAUDE_OPUS_5_5",   "OR_GEMINI_3_8_FLASH_HIGH", "GEMINI_3_8_FLASH_HIGH",
                     "GROK_4_6_HIGH",     "OR_GROK_4_6_HIGH"};

// An empty family means no preference. Otherwise it holds either a family member or free text, and
// the cases below use both.
struct CatalogCase {
  const char* what;
  LlmPurpose purpose;
  std::optional<ThinkingLevel> thinking;
  std::optional<FamilyName> family;
  Names expected;
};

TEST(ModelChoice, CatalogPicksTheRouteAndMovesThePreferredFamilyForward) {
  // A purpose value that the routes do not list.
  const auto unlisted = static_cast<LlmPurpose>(0);
  // A level that the purpose does not list falls back to the purpose's default list, and a purpose
  // without routes gets the general defaults whatever the level. Family text is trimmed and
  // compared without regard to case; text that names no family leaves the order alone. A preferred
  // family brings its replicas along, in list order: for GEMINI the "OR_" model was first and
  // stays first.
  const CatalogCase cases[] = {
      {"level the purpose does not list",
       LlmPurpose::FILE_PICKER,
       ThinkingLevel::MAX,
       {},
       kFilePickerDefault},
      {"no level", LlmPurpose::FILE_PICKER, std::nullopt, {}, kFilePickerDefault},
      {"listed level", LlmPurpose::CHAT, ThinkingLevel::MAX, {}, kChatMax},
      {"purpose without routes", unlisted, ThinkingLevel::DEFAULT, {}, kDefaultModels},
      {"purpose without routes at MAX", unlisted, ThinkingLevel::MAX, {}, kDefaultModels},
      {"family member", LlmPurpose::CODE_WRITER, ThinkingLevel::DEFAULT, LlmFamily::ANTHROPIC,
       kDefaultModelsAnthropicFirst},
      {"family text with blanks and mixed case", LlmPurpose::CODE_WRITER, ThinkingLevel::DEFAULT,
       std::string(" \tAnthropic \n"), kDefaultModelsAnthropicFirst},
      {"empty family text", LlmPurpose::CHAT, ThinkingLevel::MAX, std::string(), kChatMax},
      {"text naming no family", LlmPurpose::CHAT, ThinkingLevel::MAX, std::string("claude"),
       kChatMax},
      {"family without models in the list", LlmPurpose::CHAT, ThinkingLevel::MAX, LlmFamily::QWEN,
       kChatMax},
      {"replica before its twin stays before it",
       LlmPurpose::CHAT,
       ThinkingLevel::MAX,
       LlmFamily::GEMINI,
       {"OR_GEMINI_3_8_FLASH_HIGH", "GEMINI_3_8_FLASH_HIGH", "GPT_6_1_SOL_XHIGH",
        "OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5", "GROK_4_6_HIGH",
        "OR_GROK_4_6_HIGH"}},
      {"last pair to the front",
       LlmPurpose::CHAT,
       ThinkingLevel::MAX,
       std::string("xai"),
       {"GROK_4_6_HIGH", "OR_GROK_4_6_HIGH", "GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH",
        "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5", "OR_GEMINI_3_8_FLASH_HIGH",
        "GEMINI_3_8_FLASH_HIGH"}},
      {"OpenRouter moves every replica forward",
       LlmPurpose::CHAT,
       ThinkingLevel::MAX,
       LlmFamily::OPENROUTER,
       {"OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "OR_GEMINI_3_8_FLASH_HIGH",
        "OR_GROK_4_6_HIGH", "GPT_6_1_SOL_XHIGH", "CLAUDE_OPUS_5_5", "GEMINI_3_8_FLASH_HIGH",
        "GROK_4_6_HIGH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names_of(get_model_catalog(c.purpose, c.thinking, c.family)), c.expected);
  }
  // Leaving out both level and family has to give the same list as passing them empty.
  EXPECT_EQ(names_of(get_model_catalog(LlmPurpose::FILE_PICKER)), kFilePickerDefault);
}

// Goes through the whole route table instead of chosen cases: a preference may change the order,
// but must not lose, add or duplicate a model.
TEST(ModelChoice, CatalogKeepsEveryModelOfTheRouteWhateverTheFamily) {
  std::vector<std::optional<FamilyName>> families{std::nullopt, std::string("openrouter"),
                                                  std::string("gemini ")};
  for (LlmFamily f : enum_members<LlmFamily>())
    families.emplace_back(f);
  for (const auto& routes : PURPOSE_THINKING_MODEL_ROUTES) {
    for (ThinkingLevel level : enum_members<ThinkingLevel>()) {
      const ModelList* entry = routes.at(level);
      // Repeats the catalogue's own fallback, which needs every purpose in the table to have a
      // DEFAULT entry.
      if (!entry) entry = routes.at(ThinkingLevel::DEFAULT);
      Names expected = names_of({entry->begin(), entry->end()});
      // Both sides are sorted because order is not the point here; a duplicate would still make
      // them differ.
      std::sort(expected.begin(), expected.end());
      for (const auto& family : families) {
        Names got = names_of(get_model_catalog(routes.purpose, level, family));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << enum_name(routes.purpose) << " at " << enum_name(level);
      }
    }
  }
}

TEST(ModelChoice, ReorderWithAndWithoutReplicas) {
  const std::vector<FamilyName> anthropic{LlmFamily::ANTHROPIC};
  // With true as the last argument, replicas count for the family of their twin, so both Claude
  // models move.
  EXPECT_EQ(names_of(reorder_models_by_family(DEFAULT_MODELS, anthropic, true)),
            kDefaultModelsAnthropicFirst);
  // Without it just the direct model moves: OR_CLAUDE_HAIKU_5_5 belongs to OPENROUTER and keeps
  // its place behind the GPT pair.
  EXPECT_EQ(names_of(reorder_models_by_family(DEFAULT_MODELS, anthropic)),
            (Names{"CLAUDE_HAIKU_5_5", "GPT_6_LUNA_HIGH", "OR_GPT_6_LUNA_HIGH",
                   "OR_CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_HIGH",
                   "OR_GEMINI_3_5_FLASH_LITE_HIGH", "GROK_4_3_HIGH", "OR_GROK_4_3_HIGH"}));
  // Several families rank equally: the order of the list is kept inside each group.
  const std::vector<FamilyName> xai_then_openai{std::string("XAI"), LlmFamily::OPENAI};
  // XAI is named first, yet the GPT model leads because it comes earlier in the default list.
  EXPECT_EQ(names_of(reorder_models_by_family(DEFAULT_MODELS, xai_then_openai)),
            (Names{"GPT_6_LUNA_HIGH", "GROK_4_3_HIGH", "OR_GPT_6_LUNA_HIGH", "OR_CLAUDE_HAIKU_5_5",
                   "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_HIGH",
                   "OR_GEMINI_3_5_FLASH_LITE_HIGH", "OR_GROK_4_3_HIGH"}));
  // OpenRouter's own model has no twin and counts by its own family only.
  const auto with_mimo = models_of({"GPT_6_LUNA_LOW", "OR_MIMO_2_6_PRO", "OR_GPT_6_LUNA_LOW"});
  EXPECT_EQ(names_of(reorder_models_by_family(with_mimo, std::vector<FamilyName>{LlmFamily::OPENAI},
                                              true)),
            (Names{"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_MIMO_2_6_PRO"}));
  // Both OpenRouter models move ahead, and OR_MIMO_2_6_PRO stays before OR_GPT_6_LUNA_LOW as in
  // the input.
  EXPECT_EQ(names_of(reorder_models_by_family(
                with_mimo, std::vector<FamilyName>{LlmFamily::OPENROUTER}, true)),
            (Names{"OR_MIMO_2_6_PRO", "OR_GPT_6_LUNA_LOW", "GPT_6_LUNA_LOW"}));
}

TEST(ModelChoice, FamilyListsThatNameNothingLeaveTheOrder) {
  const std::vector<FamilyName> none;
  const std::vector<FamilyName> unknown{std::string("nope"), std::string(" ")};
  EXPECT_EQ(names_of(reorder_models_by_family(DEFAULT_MODELS, none, true)), kDefaultModels);
  EXPECT_EQ(names_of(reorder_models_by_family(DEFAULT_MODELS, unknown, true)), kDefaultModels);
  EXPECT_TRUE(reorder_models_by_family({}, std::vector<FamilyName>{LlmFamily::XAI}).empty());
}

TEST(ModelChoice, FilterKeepsTheModelsOfTheNamedFamilies) {
  // Member, lower case, upper case with blanks and a text naming nothing: one family, OPENAI.
  const std::vector<FamilyName> openai{LlmFamily::OPENAI, std::string("openai"),
                                       std::string("  OPENAI "), std::string("gpt")};
  // The replica OR_GPT_6_LUNA_HIGH is left out: the filter goes by a model's own family and does
  // not look at twins.
  EXPECT_EQ(names_of(filter_models_by_family(DEFAULT_MODELS, openai)), (Names{"GPT_6_LUNA_HIGH"}));
  // An empty list of families means no filter and keeps all models. A list that has entries but
  // names no family removes them all, unlike the reordering, which ignores such a list.
  EXPECT_EQ(names_of(filter_models_by_family(DEFAULT_MODELS, std::vector<FamilyName>{})),
            kDefaultModels);
  EXPECT_TRUE(filter_models_by_family(DEFAULT_MODELS, std::vector<FamilyName>{std::string("nope")})
                  .empty());
  EXPECT_EQ(names_of(filter_models_by_family(DEFAULT_MODELS,
                                             std::vector<FamilyName>{std::string("openrouter")})),
            (Names{"OR_GPT_6_LUNA_HIGH", "OR_CLAUDE_HAIKU_5_5", "OR_GEMINI_3_5_FLASH_LITE_HIGH",
                   "OR_GROK_4_3_HIGH"}));
}

TEST(ModelChoice, BoostModels) {
  // The boost model depends on the family alone, so the boost can also lead to a lower model:
  // OR_CLAUDE_OPUS_5_5 becomes OR_CLAUDE_SONNET_5_5. The boost model itself maps to itself, and so
  // does OR_MIMO_2_6_PRO, which has no other model to go to.
  const std::pair<const char*, const char*> cases[] = {
      {"GPT_6_LUNA_HIGH", "GPT_6_1_SOL_MEDIUM"},
      {"GPT_6_1_SOL_MEDIUM", "GPT_6_1_SOL_MEDIUM"},
      {"CLAUDE_HAIKU_5_5", "CLAUDE_SONNET_5_5"},
      {"GEMINI_3_1_FLASH_LITE", "GEMINI_3_8_FLASH_MEDIUM"},
      {"GROK_4_3_LOW", "GROK_4_6_MEDIUM"},
      {"OR_GPT_6_LUNA_HIGH", "OR_GPT_6_1_SOL_MEDIUM"},
      {"OR_CLAUDE_OPUS_5_5", "OR_CLAUDE_SONNET_5_5"},
      {"OR_GEMINI_3_5_FLASH_LITE_LOW_FAST", "OR_GEMINI_3_8_FLASH_MEDIUM"},
      {"OR_GROK_4_7_HIGH", "OR_GROK_4_6_MEDIUM"},
      {"OR_MIMO_2_6_PRO", "OR_MIMO_2_6_PRO"},
  };
  for (const auto& [model, boost] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(get_boost_model(*LlmModel::from_name(model)).name(), boost);
  }
  // The OpenRouter variant returns a direct model unchanged, although get_boost_model would turn
  // this one into GPT_6_1_SOL_MEDIUM.
  EXPECT_EQ(get_openrouter_boost_model(LlmModel::GPT_6_LUNA_HIGH), LlmModel::GPT_6_LUNA_HIGH);
}

}  // namespace
}  // namespace vilmep::ai
