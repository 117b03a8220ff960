// The closed vocabularies the subsystems exchange, and the model-route record.
//
// Three kinds of enumeration:
//   - counted (InputMode, ThinkingLevel, LlmPurpose): values 1, 2, 3... in declaration order;
//   - valued (LlmFamily, FirebaseFunction, the provider settings): each member carries the text
//     (or, for GeminiThinkingBudget, the integer) sent on the wire;
//   - text enumerations (MCPAccessPolicy, EpicIterationStatus): a member compares equal to its
//     value text;
//   - session vocabularies (WorkflowMode, GoalStatus): each member carries the text shown on
//     screen and reported to callers; code compares members, the text is used only at the edges.
//
// Every enumeration offers lookup by name and by value, iteration in declaration order and each
// member's name and value:
//
//   enum_name(LlmFamily::GEMINI)                  -> "GEMINI"
//   enum_value(FirebaseFunction::ANALYTICS)       -> "analytics"
//   enum_from_value<GeminiThinkingBudget>(-1)     -> GeminiThinkingBudget::AUTOMATIC
//   for (auto m : enum_members<ThinkingLevel>())  ... DEFAULT, MORE, FAST, MAX
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vilmep {

enum class InputMode { COMMAND = 1, PICKER, WAITING_FOR_TEXT, WAITING_FOR_GOAL, MULTI_LINE, CHAT };

enum class ThinkingLevel { DEFAULT = 1, MORE, FAST, MAX };

enum class LlmPurpose {
  SUMMARIES = 1,
  FILE_PICKER,
  GOAL_QUESTIONER,
  EPIC_GOALS,
  SOLUTION_PLANNER,
  SUBTASK_PLANNER,
  GOAL_REFINER,
  ONE_LINE_GOAL,
  CODE_WRITER,
  LINT_STEP,
  FAILING_TESTS,
  DISCOVER_TESTS,
  TEST_REPAIR,
  BUILD_STEP,
  CHAT,
  EVALUATE_SUMMARY_UPDATE,
  MCP_SEARCH,
};

enum class LlmFamily { OPENAI, ANTHROPIC, XAI, GEMINI, QWEN, OPENROUTER };

enum class MCPAccessPolicy { READ_ONLY, MUTATING_WITH_AUTHORIZATION };

enum class EpicIterationStatus { SUCCESS, STOPPED, FAILED, CANCELLED };

// What the goal workflow is running: one goal, or an epic being broken into goals.
enum class WorkflowMode { GOAL, EPIC };

// How the last goal workflow run ended.
enum class GoalStatus { SUCCESS, FAILURE, CANCELLED };

enum class FirebaseFunction {
  GET_PAYMENT_DETAILS,
  STRIPE_WEBHOOK,
  TAKE_PAYMENT,
  ENSURE_USER_ACCOUNT,
  ANALYTICS,
  OPENAI_RELAY,
  GEMINI_RELAY,
  GENERIC_RELAY,
};

enum class OpenAIReasoningEffort { NONE, MINIMAL, LOW, MEDIUM, HIGH, XHIGH, MAX };
enum class OpenAIVerbosity { LOW, MEDIUM, HIGH };
enum class OpenAIServiceTier { AUTO, DEFAULT, FLEX, SCALE, PRIORITY, FAST, ULTRAFAST };
enum class GeminiThinkingBudget { DISABLED, AUTOMATIC };
enum class GeminiThinkingLevel { MINIMAL, LOW, MEDIUM, HIGH };
enum class GeminiServiceTier { PRIORITY, STANDARD, FLEX, BATCH };

// One row of an enumeration's table: the member, its name and its value.
template <class E, class V>
struct EnumEntry {
  E member;
  std::string_view name;
  V value;
};

// EnumTraits<E>::entries lists every member in declaration order; `Value` is the value type
// (int for counted enumerations and GeminiThinkingBudget, std::string_view otherwise).
template <class E>
struct EnumTraits;

#define VILMEP_ENUM_TRAITS(E, V, N, ...)                                    \
  template <>                                                               \
  struct EnumTraits<E> {                                                    \
    using Value = V;                                                        \
    static constexpr std::array<EnumEntry<E, V>, N> entries{{__VA_ARGS__}}; \
  }

VILMEP_ENUM_TRAITS(InputMode, int, 6, {InputMode::COMMAND, "COMMAND", 1},
                   {InputMode::PICKER, "PICKER", 2},
                   {InputMode::WAITING_FOR_TEXT, "WAITING_FOR_TEXT", 3},
                   {InputMode::WAITING_FOR_GOAL, "WAITING_FOR_GOAL", 4},
                   {InputMode::MULTI_LINE, "MULTI_LINE", 5}, {InputMode::CHAT, "CHAT", 6});

VILMEP_ENUM_TRAITS(ThinkingLevel, int, 4, {ThinkingLevel::DEFAULT, "DEFAULT", 1},
                   {ThinkingLevel::MORE, "MORE", 2}, {ThinkingLevel::FAST, "FAST", 3},
                   {ThinkingLevel::MAX, "MAX", 4});

VILMEP_ENUM_TRAITS(LlmPurpose, int, 17, {LlmPurpose::SUMMARIES, "SUMMARIES", 1},
                   {LlmPurpose::FILE_PICKER, "FILE_PICKER", 2},
                   {LlmPurpose::GOAL_QUESTIONER, "GOAL_QUESTIONER", 3},
                   {LlmPurpose::EPIC_GOALS, "EPIC_GOALS", 4},
                   {LlmPurpose::SOLUTION_PLANNER, "SOLUTION_PLANNER", 5},
                   {LlmPurpose::SUBTASK_PLANNER, "SUBTASK_PLANNER", 6},
                   {LlmPurpose::GOAL_REFINER, "GOAL_REFINER", 7},
                   {LlmPurpose::ONE_LINE_GOAL, "ONE_LINE_GOAL", 8},
                   {LlmPurpose::CODE_WRITER, "CODE_WRITER", 9},
                   {LlmPurpose::LINT_STEP, "LINT_STEP", 10},
                   {LlmPurpose::FAILING_TESTS, "FAILING_TESTS", 11},
                   {LlmPurpose::DISCOVER_TESTS, "DISCOVER_TESTS", 12},
                   {LlmPurpose::TEST_REPAIR, "TEST_REPAIR", 13},
                   {LlmPurpose::BUILD_STEP, "BUILD_STEP", 14}, {LlmPurpose::CHAT, "CHAT", 15},
                   {LlmPurpose::EVALUATE_SUMMARY_UPDATE, "EVALUATE_SUMMARY_UPDATE", 16},
                   {LlmPurpose::MCP_SEARCH, "MCP_SEARCH", 17});

VILMEP_ENUM_TRAITS(LlmFamily, std::string_view, 6, {LlmFamily::OPENAI, "OPENAI", "OPENAI"},
                   {LlmFamily::ANTHROPIC, "ANTHROPIC", "ANTHROPIC"}, {LlmFamily::XAI, "XAI", "XAI"},
                   {LlmFamily::GEMINI, "GEMINI", "GEMINI"}, {LlmFamily::QWEN, "QWEN", "QWEN"},
                   {LlmFamily::OPENROUTER, "OPENROUTER", "OPENROUTER"});

VILMEP_ENUM_TRAITS(MCPAccessPolicy, std::string_view, 2,
                   {MCPAccessPolicy::READ_ONLY, "READ_ONLY", "read_only"},
                   {MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION, "MUTATING_WITH_AUTHORIZATION",
                    "mutating_with_authorization"});

VILMEP_ENUM_TRAITS(EpicIterationStatus, std::string_view, 4,
                   {EpicIterationStatus::SUCCESS, "SUCCESS", "success"},
                   {EpicIterationStatus::STOPPED, "STOPPED", "stopped"},
                   {EpicIterationStatus::FAILED, "FAILED", "failed"},
                   {EpicIterationStatus::CANCELLED, "CANCELLED", "cancelled"});

VILMEP_ENUM_TRAITS(WorkflowMode, std::string_view, 2, {WorkflowMode::GOAL, "GOAL", "goal"},
                   {WorkflowMode::EPIC, "EPIC", "epic"});

VILMEP_ENUM_TRAITS(GoalStatus, std::string_view, 3, {GoalStatus::SUCCESS, "SUCCESS", "success"},
                   {GoalStatus::FAILURE, "FAILURE", "failure"},
                   {GoalStatus::CANCELLED, "CANCELLED", "cancelled"});

VILMEP_ENUM_TRAITS(FirebaseFunction, std::string_view, 8,
                   {FirebaseFunction::GET_PAYMENT_DETAILS, "GET_PAYMENT_DETAILS",
                    "get_payment_details"},
                   {FirebaseFunction::STRIPE_WEBHOOK, "STRIPE_WEBHOOK", "stripe_webhook"},
                   {FirebaseFunction::TAKE_PAYMENT, "TAKE_PAYMENT", "take_payment"},
                   {FirebaseFunction::ENSURE_USER_ACCOUNT, "ENSURE_USER_ACCOUNT",
                    "ensure_user_account"},
                   {FirebaseFunction::ANALYTICS, "ANALYTICS", "analytics"},
                   {FirebaseFunction::OPENAI_RELAY, "OPENAI_RELAY", "openai_relay"},
                   {FirebaseFunction::GEMINI_RELAY, "GEMINI_RELAY", "gemini_relay"},
                   {FirebaseFunction::GENERIC_RELAY, "GENERIC_RELAY", "generic_relay"});

VILMEP_ENUM_TRAITS(OpenAIReasoningEffort, std::string_view, 7,
                   {OpenAIReasoningEffort::NONE, "NONE", "none"},
                   {OpenAIReasoningEffort::MINIMAL, "MINIMAL", "minimal"},
                   {OpenAIReasoningEffort::LOW, "LOW", "low"},
                   {OpenAIReasoningEffort::MEDIUM, "MEDIUM", "medium"},
                   {OpenAIReasoningEffort::HIGH, "HIGH", "high"},
                   {OpenAIReasoningEffort::XHIGH, "XHIGH", "xhigh"},
                   {OpenAIReasoningEffort::MAX, "MAX", "max"});

VILMEP_ENUM_TRAITS(OpenAIVerbosity, std::string_view, 3, {OpenAIVerbosity::LOW, "LOW", "low"},
                   {OpenAIVerbosity::MEDIUM, "MEDIUM", "medium"},
                   {OpenAIVerbosity::HIGH, "HIGH", "high"});

VILMEP_ENUM_TRAITS(OpenAIServiceTier, std::string_view, 7,
                   {OpenAIServiceTier::AUTO, "AUTO", "auto"},
                   {OpenAIServiceTier::DEFAULT, "DEFAULT", "default"},
                   {OpenAIServiceTier::FLEX, "FLEX", "flex"},
                   {OpenAIServiceTier::SCALE, "SCALE", "scale"},
                   {OpenAIServiceTier::PRIORITY, "PRIORITY", "priority"},
                   {OpenAIServiceTier::FAST, "FAST", "fast"},
                   {OpenAIServiceTier::ULTRAFAST, "ULTRAFAST", "ultrafast"});

VILMEP_ENUM_TRAITS(GeminiThinkingBudget, int, 2, {GeminiThinkingBudget::DISABLED, "DISABLED", 0},
                   {GeminiThinkingBudget::AUTOMATIC, "AUTOMATIC", -1});

VILMEP_ENUM_TRAITS(GeminiThinkingLevel, std::string_view, 4,
                   {GeminiThinkingLevel::MINIMAL, "MINIMAL", "minimal"},
                   {GeminiThinkingLevel::LOW, "LOW", "low"},
                   {GeminiThinkingLevel::MEDIUM, "MEDIUM", "medium"},
                   {GeminiThinkingLevel::HIGH, "HIGH", "high"});

VILMEP_ENUM_TRAITS(GeminiServiceTier, std::string_view, 4,
                   {GeminiServiceTier::PRIORITY, "PRIORITY", "priority"},
                   {GeminiServiceTier::STANDARD, "STANDARD", "standard"},
                   {GeminiServiceTier::FLEX, "FLEX", "flex"},
                   {GeminiServiceTier::BATCH, "BATCH", "batch"});

#undef VILMEP_ENUM_TRAITS

// Every member of E, in declaration order.
template <class E>
constexpr auto enum_members() {
  constexpr auto& entries = EnumTraits<E>::entries;
  std::array<E, entries.size()> out{};
  for (std::size_t i = 0; i < entries.size(); ++i)
    out[i] = entries[i].member;
  return out;
}

template <class E>
constexpr const auto& enum_entry(E member) {
  for (const auto& e : EnumTraits<E>::entries) {
    if (e.member == member) return e;
  }
  return EnumTraits<E>::entries[0];  // unreachable: every member has a row
}

// The member's name as declared ("GEMINI").
template <class E>
constexpr std::string_view enum_name(E member) {
  return enum_entry(member).name;
}

// The member's value (a text, or an integer for counted enumerations and GeminiThinkingBudget).
template <class E>
constexpr typename EnumTraits<E>::Value enum_value(E member) {
  return enum_entry(member).value;
}

template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& e : EnumTraits<E>::entries) {
    if (e.name == name) return e.member;
  }
  return std::nullopt;
}

template <class E>
constexpr std::optional<E> enum_from_value(typename EnumTraits<E>::Value value) {
  for (const auto& e : EnumTraits<E>::entries) {
    if (e.value == value) return e.member;
  }
  return std::nullopt;
}

// Text enumerations compare equal to their value text.
constexpr bool operator==(MCPAccessPolicy m, std::string_view text) {
  return enum_value(m) == text;
}
constexpr bool operator==(EpicIterationStatus m, std::string_view text) {
  return enum_value(m) == text;
}

// One entry of the model catalogue. Immutable (its fields are const); equal field values make
// equal records, and std::hash makes it usable as a map key. Build it with designated
// initializers: LlmModelRoutes{.id = "m", .family = LlmFamily::OPENAI, .context_size = 400000}.
struct LlmModelRoutes {
  const std::string id;
  const LlmFamily family;
  const bool reasoning = true;
  const std::optional<double> temperature;
  const std::optional<std::string> replica_of;
  const std::optional<OpenAIReasoningEffort> openai_reasoning_effort;
  const std::optional<OpenAIVerbosity> openai_verbosity;
  const std::optional<OpenAIServiceTier> openai_service_tier;
  const std::optional<GeminiThinkingBudget> gemini_thinking_budget;
  const std::optional<GeminiThinkingLevel> gemini_thinking_level;
  const std::optional<GeminiServiceTier> gemini_service_tier;
  const std::optional<std::string> openrouter_provider;
  const std::optional<std::int64_t> context_size;

  bool operator==(const LlmModelRoutes&) const = default;
};

}  // namespace vilmep

template <>
struct std::hash<vilmep::LlmModelRoutes> {
  std::size_t operator()(const vilmep::LlmModelRoutes& r) const noexcept;
};
