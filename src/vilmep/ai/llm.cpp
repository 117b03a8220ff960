/*
 * Chooses the ordered models for a purpose and thinking level, and the model that replaces another
 * when thinking is boosted. The catalogue lookup falls back step by step through the route tables
 * and, when a family is preferred, hands its list to the reordering. Reordering and filtering both
 * turn the given names into a set of families first, so repeated or differently written names have
 * no further effect. Replicas are traced to their twin by name, both for the order and for the
 * boost. The tables are only read, and each list returned is a new one.
 */
#include "vilmep/ai/llm.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/model_routes.hpp"

namespace vilmep::ai {
namespace {

using FamilySet = std::set<LlmFamily>;

// The families a list names, without repetition; items that name none are skipped.
FamilySet normalize_family_list(std::span<const FamilyName> family_list) {
  FamilySet out;
  for (const auto& item : family_list) {
    if (const auto* family = std::get_if<LlmFamily>(&item)) {
      // Text is trimmed and upper-cased before the lookup, so " anthropic " and the member
      // ANTHROPIC give the same entry.
      out.insert(*family);
    } else if (auto named = enum_from_name<LlmFamily>(
                   text::to_upper(text::strip(std::get<std::string>(item))))) {
      out.insert(*named);
    }
  }
  return out;
}

// Whether a replica's twin belongs to `families`. A twin name that no member bears is logged and
// counts as no.
bool twin_in(LlmModel model, const FamilySet& families) {
  const auto& twin_name = model.replica_of();
  if (!twin_name || twin_name->empty()) return false;
  const auto twin = LlmModel::from_name(*twin_name);
  if (!twin) {
    logging::get_logger().warning("Replica model {} points to unknown original model: {}",
                                  model.id(), *twin_name);
    return false;
  }
  return families.contains(twin->family());
}

}  // namespace

std::vector<LlmModel> get_model_catalog(LlmPurpose purpose, std::optional<ThinkingLevel> thinking,
                                        const std::optional<FamilyName>& llm_family) {
  const PurposeRoutes* routes = find_purpose_routes(purpose);
  const ModelList* fallback = routes ? routes->at(ThinkingLevel::DEFAULT) : nullptr;
  if (!fallback) fallback = &DEFAULT_MODELS;
  // With MAX asked and no MAX list for the purpose, `at` gives null and the DEFAULT list is used.
  // No thinking level at all goes straight to that same fallback.
  const ModelList* chosen = routes && thinking ? routes->at(*thinking) : nullptr;
  if (!chosen) chosen = fallback;

  // An empty text means no preference. The string is read only when the member alternative is
  // ruled out, so std::get cannot throw here.
  const bool preferred = llm_family && (std::holds_alternative<LlmFamily>(*llm_family) ||
                                        !std::get<std::string>(*llm_family).empty());
  if (!preferred) return {chosen->begin(), chosen->end()};
  return reorder_models_by_family(*chosen, std::span(&*llm_family, 1), /*include_replicas=*/true);
}

std::vector<LlmModel> reorder_models_by_family(std::span<const LlmModel> model_list,
                                               std::span<const FamilyName> priority_list,
                                               bool include_replicas) {
  const FamilySet families = normalize_family_list(priority_list);
  if (families.empty()) return {model_list.begin(), model_list.end()};
  std::vector<LlmModel> preferred;
  std::vector<LlmModel> others;
  for (LlmModel model : model_list) {
    // The model's own family is tested first, so a twin is looked up, and an unknown one logged,
    // only when that fails. Each group keeps its order: A1, B1, A2 with B preferred gives B1, A1,
    // A2.
    const bool first =
        families.contains(model.family()) || (include_replicas && twin_in(model, families));
    (first ? preferred : others).push_back(model);
  }
  preferred.insert(preferred.end(), others.begin(), others.end());
  return preferred;
}

std::vector<LlmModel> filter_models_by_family(std::span<const LlmModel> model_list,
                                              std::span<const FamilyName> filter_list) {
  // The list as given is tested, not the set made from it; otherwise a list of unknown names would
  // return every model instead of none.
  if (filter_list.empty()) return {model_list.begin(), model_list.end()};
  const FamilySet families = normalize_family_list(filter_list);
  std::vector<LlmModel> out;
  std::copy_if(model_list.begin(), model_list.end(), std::back_inserter(out),
               [&](LlmModel model) { return families.contains(model.family()); });
  return out;
}

LlmModel get_boost_model(LlmModel model) {
  // An OpenRouter model's own family says nothing of the model it copies, so its route is chosen
  // by the twin's family.
  if (model.family() == LlmFamily::OPENROUTER) return get_openrouter_boost_model(model);
  return find_boost_route(THINKING_BOOST_MODEL_ROUTES, model.family()).value_or(model);
}

LlmModel get_openrouter_boost_model(LlmModel model) {
  const auto& twin_name = model.replica_of();
  if (!twin_name || twin_name->empty()) return model;
  const auto twin = LlmModel::from_name(*twin_name);
  // Unlike in twin_in, an unknown twin is not logged here; the model simply stays as it is.
  if (!twin) return model;
  return find_boost_route(kOpenrouterThinkingBoostModelRoutes, twin->family()).value_or(model);
}

}  // namespace vilmep::ai
