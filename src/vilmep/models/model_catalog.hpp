// The model catalogue: every language-model configuration a request can be sent to.
//
// An `LlmModel` stands for one provider model at one fixed setting (reasoning effort or thinking
// level, sometimes a service tier) on one route: the provider's own interface or OpenRouter. Its
// value is an immutable `LlmModelRoutes` record with the identifier sent to the provider, the
// family that picks the provider client, the request settings and the context size. OpenRouter
// replicas are named `OR_` + their native twin's name, stand right after the twin and name it in
// `replica_of`.
//
//   LlmModel m = LlmModel::GPT_6_LUNA_LOW;
//   m.id();                                   -> "gpt-6-luna"
//   LlmModel::from_id("openai/gpt-6-luna");   -> LlmModel::OR_GPT_6_LUNA_MAX (first defined)
//   LlmModel::from_name("CLAUDE_HAIKU_5_5");  -> LlmModel::CLAUDE_HAIKU_5_5
//
// Members compare by identity. The table is built once, on first use, and never changes: any
// thread may read it without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vilmep/enums.hpp"

namespace vilmep {

class LlmModel {
 public:
  // The members in definition order.
  enum Member : std::uint8_t {
    GPT_6_1_SOL_XHIGH,
    OR_GPT_6_1_SOL_XHIGH,
    GPT_6_1_SOL_MEDIUM,
    OR_GPT_6_1_SOL_MEDIUM,
    GPT_6_1_SOL_LOW,
    OR_GPT_6_1_SOL_LOW,
    GPT_6_LUNA_MAX,
    OR_GPT_6_LUNA_MAX,
    GPT_6_LUNA_HIGH,
    OR_GPT_6_LUNA_HIGH,
    GPT_6_LUNA_MEDIUM_FAST,
    OR_GPT_6_LUNA_MEDIUM_FAST,
    GPT_6_LUNA_MEDIUM,
    OR_GPT_6_LUNA_MEDIUM,
    GPT_6_LUNA_LOW_FAST,
    OR_GPT_6_LUNA_LOW_FAST,
    GPT_6_LUNA_LOW,
    OR_GPT_6_LUNA_LOW,
    GEMINI_3_8_FLASH_HIGH,
    OR_GEMINI_3_8_FLASH_HIGH,
    GEMINI_3_8_FLASH_MEDIUM,
    OR_GEMINI_3_8_FLASH_MEDIUM,
    GEMINI_3_7_FLASH_HIGH,
    OR_GEMINI_3_7_FLASH_HIGH,
    GEMINI_3_7_FLASH_MEDIUM,
    OR_GEMINI_3_7_FLASH_MEDIUM,
    GEMINI_3_5_FLASH_LITE_HIGH,
    OR_GEMINI_3_5_FLASH_LITE_HIGH,
    GEMINI_3_5_FLASH_LITE_MEDIUM,
    OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
    GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
    OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
    GEMINI_3_5_FLASH_LITE_LOW_FAST,
    OR_GEMINI_3_5_FLASH_LITE_LOW_FAST,
    GEMINI_3_1_FLASH_LITE,
    OR_GEMINI_3_1_FLASH_LITE,
    CLAUDE_OPUS_5_5,
    OR_CLAUDE_OPUS_5_5,
    CLAUDE_SONNET_5_5,
    OR_CLAUDE_SONNET_5_5,
    CLAUDE_HAIKU_5_5,
    OR_CLAUDE_HAIKU_5_5,
    GROK_4_7_HIGH,
    OR_GROK_4_7_HIGH,
    GROK_4_6_HIGH,
    OR_GROK_4_6_HIGH,
    GROK_4_6_MEDIUM,
    OR_GROK_4_6_MEDIUM,
    GROK_4_3_HIGH,
    OR_GROK_4_3_HIGH,
    GROK_4_3_MEDIUM,
    OR_GROK_4_3_MEDIUM,
    GROK_4_3_LOW,
    OR_GROK_4_3_LOW,
    OR_MIMO_2_6_PRO,
  };
  static constexpr std::size_t kCount = OR_MIMO_2_6_PRO + 1;

  constexpr LlmModel(Member member) : member_(member) {}  // NOLINT: members convert implicitly

  constexpr Member member() const { return member_; }
  // The member's name ("GPT_6_LUNA_LOW").
  std::string_view name() const;
  // The member's record.
  const LlmModelRoutes& value() const;

  // The fields of the member's own record, unchanged (a replica answers from its own row).
  const std::string& id() const { return value().id; }
  LlmFamily family() const { return value().family; }
  bool reasoning() const { return value().reasoning; }
  std::optional<double> temperature() const { return value().temperature; }
  const std::optional<std::string>& replica_of() const { return value().replica_of; }
  std::optional<OpenAIReasoningEffort> openai_reasoning_effort() const {
    return value().openai_reasoning_effort;
  }
  std::optional<OpenAIVerbosity> openai_verbosity() const { return value().openai_verbosity; }
  std::optional<OpenAIServiceTier> openai_service_tier() const {
    return value().openai_service_tier;
  }
  std::optional<GeminiThinkingBudget> gemini_thinking_budget() const {
    return value().gemini_thinking_budget;
  }
  std::optional<GeminiThinkingLevel> gemini_thinking_level() const {
    return value().gemini_thinking_level;
  }
  std::optional<GeminiServiceTier> gemini_service_tier() const {
    return value().gemini_service_tier;
  }
  const std::optional<std::string>& openrouter_provider() const {
    return value().openrouter_provider;
  }

  // The first member, in definition order, whose id equals `model_id` exactly (no trimming, no
  // case folding). Throws std::invalid_argument "Unknown LLM model: <model_id>" when none does.
  static LlmModel from_id(std::string_view model_id);
  // The member of that name, or nullopt when no member bears it.
  static std::optional<LlmModel> from_name(std::string_view name);
  // Every member in definition order.
  static std::span<const LlmModel, kCount> members();

  friend constexpr bool operator==(LlmModel, LlmModel) = default;

 private:
  Member member_;
};

}  // namespace vilmep

template <>
struct std::hash<vilmep::LlmModel> {
  std::size_t operator()(vilmep::LlmModel m) const noexcept { return m.member(); }
};
