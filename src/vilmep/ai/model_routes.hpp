// The fixed tables that decide which models answer a model step.
//
// For every purpose and thinking level a list of eight catalogue models in fail-over order
// (position 0 is tried first); a default list for what the routes do not cover; and per family
// the model that serves a thinking boost. Every list is four adjacent pairs, a native model and
// its OpenRouter replica, one pair per native family.
//
//   const PurposeRoutes* routes = find_purpose_routes(LlmPurpose::CHAT);
//   const ModelList* list = routes->at(ThinkingLevel::MAX);  // nullptr when the level is unlisted
//
// Model choice (ai/llm.hpp) is the only reader. Everything here is constant and built at compile
// time; any thread may read it.
#pragma once

#include <array>
#include <optional>

#include "vilmep/enums.hpp"
#include "vilmep/models/model_catalog.hpp"

namespace vilmep::ai {

using ModelList = std::array<LlmModel, 8>;

namespace routes_detail {
using M = LlmModel;
}  // namespace routes_detail

inline constexpr ModelList DEFAULT_MODELS{
    LlmModel::GPT_6_LUNA_HIGH,
    LlmModel::OR_GPT_6_LUNA_HIGH,
    LlmModel::OR_CLAUDE_HAIKU_5_5,
    LlmModel::CLAUDE_HAIKU_5_5,
    LlmModel::GEMINI_3_5_FLASH_LITE_HIGH,
    LlmModel::OR_GEMINI_3_5_FLASH_LITE_HIGH,
    LlmModel::GROK_4_3_HIGH,
    LlmModel::OR_GROK_4_3_HIGH,
};

inline constexpr ModelList CODING_DEFAULT{
    LlmModel::GPT_6_LUNA_HIGH,
    LlmModel::OR_GPT_6_LUNA_HIGH,
    LlmModel::OR_CLAUDE_HAIKU_5_5,
    LlmModel::CLAUDE_HAIKU_5_5,
    LlmModel::GEMINI_3_5_FLASH_LITE_HIGH,
    LlmModel::OR_GEMINI_3_5_FLASH_LITE_HIGH,
    LlmModel::GROK_4_3_HIGH,
    LlmModel::OR_GROK_4_3_HIGH,
};

inline constexpr ModelList CODING_FAST{
    LlmModel::GPT_6_LUNA_MEDIUM_FAST,
    LlmModel::OR_GPT_6_LUNA_MEDIUM_FAST,
    LlmModel::OR_CLAUDE_HAIKU_5_5,
    LlmModel::CLAUDE_HAIKU_5_5,
    LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
    LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
    LlmModel::GROK_4_3_LOW,
    LlmModel::OR_GROK_4_3_LOW,
};

// The larger coding lists run GPT, Claude, Grok, Gemini.
inline constexpr ModelList CODING_MORE{
    LlmModel::GPT_6_1_SOL_MEDIUM,      LlmModel::OR_GPT_6_1_SOL_MEDIUM,
    LlmModel::OR_CLAUDE_SONNET_5_5,    LlmModel::CLAUDE_SONNET_5_5,
    LlmModel::GROK_4_6_MEDIUM,         LlmModel::OR_GROK_4_6_MEDIUM,
    LlmModel::GEMINI_3_8_FLASH_MEDIUM, LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM,
};

inline constexpr ModelList CODING_MAX{
    LlmModel::GPT_6_1_SOL_XHIGH,     LlmModel::OR_GPT_6_1_SOL_XHIGH,
    LlmModel::OR_CLAUDE_OPUS_5_5,    LlmModel::CLAUDE_OPUS_5_5,
    LlmModel::GROK_4_7_HIGH,         LlmModel::OR_GROK_4_7_HIGH,
    LlmModel::GEMINI_3_8_FLASH_HIGH, LlmModel::OR_GEMINI_3_8_FLASH_HIGH,
};

// One purpose's lists by thinking level; a level the purpose does not list has none.
struct PurposeRoutes {
  LlmPurpose purpose;
  std::optional<ModelList> default_list;
  std::optional<ModelList> more;
  std::optional<ModelList> fast;
  std::optional<ModelList> max;

  // The list of `level`, or nullptr when the purpose does not list it.
  constexpr const ModelList* at(ThinkingLevel level) const {
    const std::optional<ModelList>* found = nullptr;
    switch (level) {
      case ThinkingLevel::DEFAULT:
        found = &default_list;
        break;
      case ThinkingLevel::MORE:
        found = &more;
        break;
      case ThinkingLevel::FAST:
        found = &fast;
        break;
      case ThinkingLevel::MAX:
        found = &max;
        break;
    }
    return found && *found ? &**found : nullptr;
  }
};

namespace routes_detail {

constexpr PurposeRoutes only_default(LlmPurpose purpose, const ModelList& list) {
  return PurposeRoutes{purpose, list, std::nullopt, std::nullopt, std::nullopt};
}

constexpr PurposeRoutes default_and_max(LlmPurpose purpose, const ModelList& default_list,
                                        const ModelList& max) {
  return PurposeRoutes{purpose, default_list, std::nullopt, std::nullopt, max};
}

constexpr PurposeRoutes every_level(LlmPurpose purpose, const ModelList& default_list,
                                    const ModelList& more, const ModelList& fast,
                                    const ModelList& max) {
  return PurposeRoutes{purpose, default_list, more, fast, max};
}

// The cheap list most single-shot steps share.
inline constexpr ModelList kLowLuna{
    M::GPT_6_LUNA_LOW,   M::OR_GPT_6_LUNA_LOW,     M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5, M::GEMINI_3_1_FLASH_LITE, M::OR_GEMINI_3_1_FLASH_LITE,
    M::GROK_4_3_LOW,     M::OR_GROK_4_3_LOW,
};

inline constexpr ModelList kSolMedium{
    M::GPT_6_1_SOL_MEDIUM, M::OR_GPT_6_1_SOL_MEDIUM,   M::OR_CLAUDE_SONNET_5_5,
    M::CLAUDE_SONNET_5_5,  M::GEMINI_3_8_FLASH_MEDIUM, M::OR_GEMINI_3_8_FLASH_MEDIUM,
    M::GROK_4_6_MEDIUM,    M::OR_GROK_4_6_MEDIUM,
};

}  // namespace routes_detail

// Every purpose has an entry, and every entry a list at DEFAULT.
inline constexpr std::array<PurposeRoutes, 17> PURPOSE_THINKING_MODEL_ROUTES{
    routes_detail::only_default(LlmPurpose::MCP_SEARCH, routes_detail::kLowLuna),
    routes_detail::only_default(LlmPurpose::SUMMARIES, routes_detail::kLowLuna),
    routes_detail::only_default(LlmPurpose::EVALUATE_SUMMARY_UPDATE, routes_detail::kLowLuna),
    routes_detail::only_default(LlmPurpose::FILE_PICKER, routes_detail::kLowLuna),
    routes_detail::only_default(
        LlmPurpose::GOAL_QUESTIONER,
        ModelList{LlmModel::GPT_6_LUNA_MEDIUM, LlmModel::OR_GPT_6_LUNA_MEDIUM,
                  LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5,
                  LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
                  LlmModel::GROK_4_3_MEDIUM, LlmModel::OR_GROK_4_3_MEDIUM}),
    routes_detail::only_default(LlmPurpose::GOAL_REFINER, routes_detail::kLowLuna),
    routes_detail::default_and_max(LlmPurpose::EPIC_GOALS, routes_detail::kSolMedium, CODING_MAX),
    routes_detail::every_level(
        LlmPurpose::SOLUTION_PLANNER,
        ModelList{LlmModel::GPT_6_LUNA_HIGH, LlmModel::OR_GPT_6_LUNA_HIGH,
                  LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5,
                  LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
                  LlmModel::GROK_4_3_MEDIUM, LlmModel::OR_GROK_4_3_MEDIUM},
        /*more=*/routes_detail::kSolMedium, /*fast=*/CODING_FAST, /*max=*/CODING_MAX),
    routes_detail::default_and_max(LlmPurpose::SUBTASK_PLANNER, routes_detail::kSolMedium,
                                   CODING_MAX),
    routes_detail::every_level(LlmPurpose::CODE_WRITER, CODING_DEFAULT, CODING_MORE, CODING_FAST,
                               CODING_MAX),
    routes_detail::only_default(LlmPurpose::FAILING_TESTS, routes_detail::kLowLuna),
    routes_detail::only_default(
        LlmPurpose::DISCOVER_TESTS,
        ModelList{LlmModel::GPT_6_LUNA_MEDIUM, LlmModel::OR_GPT_6_LUNA_MEDIUM,
                  LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5,
                  LlmModel::GEMINI_3_1_FLASH_LITE, LlmModel::OR_GEMINI_3_1_FLASH_LITE,
                  LlmModel::GROK_4_3_LOW, LlmModel::OR_GROK_4_3_LOW}),
    routes_detail::every_level(LlmPurpose::TEST_REPAIR, CODING_DEFAULT, CODING_MORE, CODING_FAST,
                               CODING_MAX),
    routes_detail::every_level(LlmPurpose::BUILD_STEP, CODING_DEFAULT, CODING_MORE, CODING_FAST,
                               CODING_MAX),
    routes_detail::every_level(LlmPurpose::LINT_STEP, CODING_DEFAULT, CODING_MORE, CODING_FAST,
                               CODING_MAX),
    routes_detail::only_default(LlmPurpose::ONE_LINE_GOAL, routes_detail::kLowLuna),
    routes_detail::every_level(
        LlmPurpose::CHAT,
        ModelList{LlmModel::GPT_6_LUNA_MEDIUM, LlmModel::OR_GPT_6_LUNA_MEDIUM,
                  LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5,
                  LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
                  LlmModel::GROK_4_3_LOW, LlmModel::OR_GROK_4_3_LOW},
        /*more=*/
        ModelList{LlmModel::GPT_6_1_SOL_LOW, LlmModel::OR_GPT_6_1_SOL_LOW,
                  LlmModel::OR_CLAUDE_SONNET_5_5, LlmModel::CLAUDE_SONNET_5_5,
                  LlmModel::GEMINI_3_8_FLASH_MEDIUM, LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM,
                  LlmModel::GROK_4_6_MEDIUM, LlmModel::OR_GROK_4_6_MEDIUM},
        /*fast=*/
        ModelList{LlmModel::GPT_6_LUNA_LOW_FAST, LlmModel::OR_GPT_6_LUNA_LOW_FAST,
                  LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5,
                  LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST,
                  LlmModel::OR_GEMINI_3_5_FLASH_LITE_LOW_FAST, LlmModel::GROK_4_3_LOW,
                  LlmModel::OR_GROK_4_3_LOW},
        /*max=*/
        ModelList{LlmModel::GPT_6_1_SOL_XHIGH, LlmModel::OR_GPT_6_1_SOL_XHIGH,
                  LlmModel::OR_CLAUDE_OPUS_5_5, LlmModel::CLAUDE_OPUS_5_5,
                  LlmModel::OR_GEMINI_3_8_FLASH_HIGH, LlmModel::GEMINI_3_8_FLASH_HIGH,
                  LlmModel::GROK_4_6_HIGH, LlmModel::OR_GROK_4_6_HIGH}),
};

// The entry of `purpose`, or nullptr when the routes have none.
constexpr const PurposeRoutes* find_purpose_routes(LlmPurpose purpose) {
  for (const auto& routes : PURPOSE_THINKING_MODEL_ROUTES) {
    if (routes.purpose == purpose) return &routes;
  }
  return nullptr;
}

// A family and the model that serves its thinking boost.
struct BoostRoute {
  LlmFamily family;
  LlmModel model;
};

// The boost model of a native model's family. QWEN and OPENROUTER have no entry here: an
// OpenRouter replica's boost comes from the table below.
inline constexpr std::array<BoostRoute, 4> THINKING_BOOST_MODEL_ROUTES{{
    {LlmFamily::OPENAI, LlmModel::GPT_6_1_SOL_MEDIUM},
    {LlmFamily::ANTHROPIC, LlmModel::CLAUDE_SONNET_5_5},
    {LlmFamily::GEMINI, LlmModel::GEMINI_3_8_FLASH_MEDIUM},
    {LlmFamily::XAI, LlmModel::GROK_4_6_MEDIUM},
}};

// The boost model of an OpenRouter replica, keyed by the family of the native twin it copies: the
// replica of that family's boost model, so a turn that started on OpenRouter stays there.
inline constexpr std::array<BoostRoute, 4> kOpenrouterThinkingBoostModelRoutes{{
    {LlmFamily::OPENAI, LlmModel::OR_GPT_6_1_SOL_MEDIUM},
    {LlmFamily::ANTHROPIC, LlmModel::OR_CLAUDE_SONNET_5_5},
    {LlmFamily::GEMINI, LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM},
    {LlmFamily::XAI, LlmModel::OR_GROK_4_6_MEDIUM},
}};

// The model of `family` in `table`, or nullopt when it has no entry.
constexpr std::optional<LlmModel> find_boost_route(const std::array<BoostRoute, 4>& table,
                                                   LlmFamily family) {
  for (const auto& route : table) {
    if (route.family == family) return route.model;
  }
  return std::nullopt;
}

}  // namespace vilmep::ai
