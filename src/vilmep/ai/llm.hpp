// Which models a model step tries, and in which order.
//
// `get_model_catalog` turns a step's purpose, thinking level and optional preferred family into
// the ordered models it hands to the model gateway, read from the route tables
// (ai/model_routes.hpp). `get_boost_model` gives a provider the model that replaces a turn's
// model while the goal's thinking boost is set. The family reordering and filtering underneath
// are offered too.
//
//   auto models = get_model_catalog(LlmPurpose::CHAT, ThinkingLevel::MAX, LlmFamily::ANTHROPIC);
//   LlmModel boost = get_boost_model(LlmModel::OR_GPT_6_LUNA_HIGH);  // OR_GPT_6_1_SOL_MEDIUM
//
// A family may be given as a member or by name as text; a text is trimmed and upper-cased, and
// one that names no family is ignored. Every result is a new sequence; the tables never change.
// The functions keep no state and may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vilmep/enums.hpp"
#include "vilmep/model_catalog.hpp"

namespace vilmep::ai {

// A family as a member or as its name in text.
using FamilyName = std::variant<LlmFamily, std::string>;

// The fail-over order for `purpose` at `thinking`: the purpose's list at that level, else its
// DEFAULT list, else DEFAULT_MODELS (also for a purpose the routes do not list). A preferred
// family (a member, or a non-empty text) moves that family's models, replicas judged by their
// twin's family, to the front; no model is ever removed.
std::vector<LlmModel> get_model_catalog(
    LlmPurpose purpose, std::optional<ThinkingLevel> thinking = ThinkingLevel::DEFAULT,
    const std::optional<FamilyName>& llm_family = std::nullopt);

// The boost model of `model`: the entry of its family, for an OpenRouter model
// get_openrouter_boost_model; `model` itself when there is none.
LlmModel get_boost_model(LlmModel model);

// The OpenRouter replica of the boost model of the family of `model`'s twin; `model` itself when it
// copies no known member or that family has no entry.
LlmModel get_openrouter_boost_model(LlmModel model);

// The models of the given families first, then the others, each group in its original order.
// With include_replicas an OpenRouter replica also counts as preferred when its twin's family is
// given. An empty family list, or one that names no family, gives a copy.
std::vector<LlmModel> reorder_models_by_family(std::span<const LlmModel> model_list,
                                               std::span<const FamilyName> priority_list,
                                               bool include_replicas = false);

// The models whose own family is given, in their order (replicas count as OPENROUTER only). An
// empty family list gives a copy; a non-empty one that names no family gives nothing.
std::vector<LlmModel> filter_models_by_family(std::span<const LlmModel> model_list,
                                              std::span<const FamilyName> filter_list);

}  // namespace vilmep::ai
