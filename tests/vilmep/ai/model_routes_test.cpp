/*
 * Checks the routes from a purpose and a thinking level to a list of models against a second copy
 * written out here as member names. Rows with lists of their own are taken as they stand, shared
 * rows are resolved through the named lists, and expected_routes merges both into one map keyed by
 * purpose and level. Lists are compared as ordered names, so swapping two models is a failure too.
 * Further tests cover the shape of the lists, the boost models by family and the full set of
 * models in use. A deliberate change to a route must be made in the tables here as well.
 */
#include "vilmep/ai/model_routes.hpp"

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vilmep::ai {
namespace {

using Names = std::vector<std::string>;

// One list for one purpose at one level. A level without a row is a statement too: the product
// must have no list there.
struct RouteRow {
  const char* purpose;
  const char* level;
  Names models;
};

// The four entries are keys into kNamedLists, and their position gives the level: DEFAULT, MORE,
// FAST, MAX. expected_routes repeats that order and has to change along with it.
struct SharedRow {
  const char* purpose;
  std::array<const char*, 4> lists;
};

// The tables as the product documents them, member names as text.
// clang-format off
// The named lists.
const std::map<std::string, Names> kNamedLists = {
    {"DEFAULT_MODELS", {"GPT_6_LUNA_HIGH", "OR_GPT_6_LUNA_HIGH", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_HIGH", "OR_GEMINI_3_5_FLASH_LITE_HIGH", "GROK_4_3_HIGH", "OR_GROK_4_3_HIGH"}},
    {"CODING_DEFAULT", {"GPT_6_LUNA_HIGH", "OR_GPT_6_LUNA_HIGH", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_HIGH", "OR_GEMINI_3_5_FLASH_LITE_HIGH", "GROK_4_3_HIGH", "OR_GROK_4_3_HIGH"}},
    {"CODING_FAST", {"GPT_6_LUNA_MEDIUM_FAST", "OR_GPT_6_LUNA_MEDIUM_FAST", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_MEDIUM_FAST", "OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"CODING_MORE", {"GPT_6_1_SOL_MEDIUM", "OR_GPT_6_1_SOL_MEDIUM", "OR_CLAUDE_SONNET_5_5", "CLAUDE_SONNET_5_5", "GROK_4_6_MEDIUM", "OR_GROK_4_6_MEDIUM", "GEMINI_3_8_FLASH_MEDIUM", "OR_GEMINI_3_8_FLASH_MEDIUM"}},
    {"CODING_MAX", {"GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5", "GROK_4_7_HIGH", "OR_GROK_4_7_HIGH", "GEMINI_3_8_FLASH_HIGH", "OR_GEMINI_3_8_FLASH_HIGH"}},
};

// The lists of their own: purpose, level, models.
const RouteRow kOwnRows[] = {
    {"MCP_SEARCH", "DEFAULT", {"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"SUMMARIES", "DEFAULT", {"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"EVALUATE_SUMMARY_UPDATE", "DEFAULT", {"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"FILE_PICKER", "DEFAULT", {"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"GOAL_QUESTIONER", "DEFAULT", {"GPT_6_LUNA_MEDIUM", "OR_GPT_6_LUNA_MEDIUM", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_MEDIUM", "OR_GEMINI_3_5_FLASH_LITE_MEDIUM", "GROK_4_3_MEDIUM", "OR_GROK_4_3_MEDIUM"}},
    {"GOAL_REFINER", "DEFAULT", {"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"EPIC_GOALS", "DEFAULT", {"GPT_6_1_SOL_MEDIUM", "OR_GPT_6_1_SOL_MEDIUM", "OR_CLAUDE_SONNET_5_5", "CLAUDE_SONNET_5_5", "GEMINI_3_8_FLASH_MEDIUM", "OR_GEMINI_3_8_FLASH_MEDIUM", "GROK_4_6_MEDIUM", "OR_GROK_4_6_MEDIUM"}},
    {"EPIC_GOALS", "MAX", {"GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5", "GROK_4_7_HIGH", "OR_GROK_4_7_HIGH", "GEMINI_3_8_FLASH_HIGH", "OR_GEMINI_3_8_FLASH_HIGH"}},
    {"SOLUTION_PLANNER", "DEFAULT", {"GPT_6_LUNA_HIGH", "OR_GPT_6_LUNA_HIGH", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_MEDIUM", "OR_GEMINI_3_5_FLASH_LITE_MEDIUM", "GROK_4_3_MEDIUM", "OR_GROK_4_3_MEDIUM"}},
    {"SOLUTION_PLANNER", "FAST", {"GPT_6_LUNA_MEDIUM_FAST", "OR_GPT_6_LUNA_MEDIUM_FAST", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_MEDIUM_FAST", "OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"SOLUTION_PLANNER", "MORE", {"GPT_6_1_SOL_MEDIUM", "OR_GPT_6_1_SOL_MEDIUM", "OR_CLAUDE_SONNET_5_5", "CLAUDE_SONNET_5_5", "GEMINI_3_8_FLASH_MEDIUM", "OR_GEMINI_3_8_FLASH_MEDIUM", "GROK_4_6_MEDIUM", "OR_GROK_4_6_MEDIUM"}},
    {"SOLUTION_PLANNER", "MAX", {"GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5", "GROK_4_7_HIGH", "OR_GROK_4_7_HIGH", "GEMINI_3_8_FLASH_HIGH", "OR_GEMINI_3_8_FLASH_HIGH"}},
    {"SUBTASK_PLANNER", "DEFAULT", {"GPT_6_1_SOL_MEDIUM", "OR_GPT_6_1_SOL_MEDIUM", "OR_CLAUDE_SONNET_5_5", "CLAUDE_SONNET_5_5", "GEMINI_3_8_FLASH_MEDIUM", "OR_GEMINI_3_8_FLASH_MEDIUM", "GROK_4_6_MEDIUM", "OR_GROK_4_6_MEDIUM"}},
    {"SUBTASK_PLANNER", "MAX", {"GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5", "GROK_4_7_HIGH", "OR_GROK_4_7_HIGH", "GEMINI_3_8_FLASH_HIGH", "OR_GEMINI_3_8_FLASH_HIGH"}},
    {"FAILING_TESTS", "DEFAULT", {"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"DISCOVER_TESTS", "DEFAULT", {"GPT_6_LUNA_MEDIUM", "OR_GPT_6_LUNA_MEDIUM", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"ONE_LINE_GOAL", "DEFAULT", {"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"CHAT", "DEFAULT", {"GPT_6_LUNA_MEDIUM", "OR_GPT_6_LUNA_MEDIUM", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_MEDIUM", "OR_GEMINI_3_5_FLASH_LITE_MEDIUM", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"CHAT", "FAST", {"GPT_6_LUNA_LOW_FAST", "OR_GPT_6_LUNA_LOW_FAST", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_LOW_FAST", "OR_GEMINI_3_5_FLASH_LITE_LOW_FAST", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
    {"CHAT", "MORE", {"GPT_6_1_SOL_LOW", "OR_GPT_6_1_SOL_LOW", "OR_CLAUDE_SONNET_5_5", "CLAUDE_SONNET_5_5", "GEMINI_3_8_FLASH_MEDIUM", "OR_GEMINI_3_8_FLASH_MEDIUM", "GROK_4_6_MEDIUM", "OR_GROK_4_6_MEDIUM"}},
    {"CHAT", "MAX", {"GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5", "OR_GEMINI_3_8_FLASH_HIGH", "GEMINI_3_8_FLASH_HIGH", "GROK_4_6_HIGH", "OR_GROK_4_6_HIGH"}},
};

// The purposes that share the coding lists: purpose, then the list at DEFAULT, MORE, FAST, MAX.
const SharedRow kSharedRows[] = {
    {"CODE_WRITER", {"CODING_DEFAULT", "CODING_MORE", "CODING_FAST", "CODING_MAX"}},
    {"TEST_REPAIR", {"CODING_DEFAULT", "CODING_MORE", "CODING_FAST", "CODING_MAX"}},
    {"BUILD_STEP", {"CODING_DEFAULT", "CODING_MORE", "CODING_FAST", "CODING_MAX"}},
    {"LINT_STEP", {"CODING_DEFAULT", "CODING_MORE", "CODING_FAST", "CODING_MAX"}},
};
// clang-format on

Names route_names_of(std::span<const LlmModel> models) {
  // Order and repeats are kept, so comparing the result checks the sequence of models and not just
  // which ones occur. Taking a span lets the named lists and the routed lists share this helper.
  Names out;
  for (LlmModel m : models)
    out.emplace_back(m.name());
  return out;
}

// Null has two causes, a purpose without any routes and a purpose without a list at this level;
// callers cannot tell them apart. Both names must be those of real enum members, since the lookup
// results are dereferenced directly.
const ModelList* route(const std::string& purpose, const std::string& level) {
  const PurposeRoutes* routes = find_purpose_routes(*enum_from_name<LlmPurpose>(purpose));
  return routes ? routes->at(*enum_from_name<ThinkingLevel>(level)) : nullptr;
}

// Every (purpose, level) the documentation lists, with its models.
std::map<std::pair<std::string, std::string>, Names> expected_routes() {
  // The 21 rows of their own and the 4 shared purposes at 4 levels make 37 entries. Keys are
  // assigned, so a second row for the same purpose and level would silently replace the first.
  std::map<std::pair<std::string, std::string>, Names> out;
  for (const auto& row : kOwnRows)
    out[{row.purpose, row.level}] = row.models;
  // Must run in the same order as SharedRow::lists: index 1, for example, pairs MORE with
  // "CODING_MORE". This is not meant to follow the order of the enum.
  constexpr const char* kLevels[] = {"DEFAULT", "MORE", "FAST", "MAX"};
  for (const auto& row : kSharedRows) {
    // at() throws on a list name missing from kNamedLists, so a typing error stops the test
    // instead of producing an empty expected list.
    for (std::size_t i = 0; i < 4; ++i)
      out[{row.purpose, kLevels[i]}] = kNamedLists.at(row.lists[i]);
  }
  return out;
}

TEST(ModelRoutes, NamedListsEqualTheirTables) {
  EXPECT_EQ(route_names_of(DEFAULT_MODELS), kNamedLists.at("DEFAULT_MODELS"));
  EXPECT_EQ(route_names_of(CODING_DEFAULT), kNamedLists.at("CODING_DEFAULT"));
  EXPECT_EQ(route_names_of(CODING_FAST), kNamedLists.at("CODING_FAST"));
  EXPECT_EQ(route_names_of(CODING_MORE), kNamedLists.at("CODING_MORE"));
  EXPECT_EQ(route_names_of(CODING_MAX), kNamedLists.at("CODING_MAX"));
}

// Walks all pairs of the two enums rather than the expected rows, so a route present in the
// product but absent here is caught as well.
TEST(ModelRoutes, EveryPurposeAndLevelHasExactlyTheDocumentedList) {
  const auto expected = expected_routes();
  std::set<LlmPurpose> seen;
  for (const auto& routes : PURPOSE_THINKING_MODEL_ROUTES) {
    // insert reports false for a purpose seen before. The lookup below returns a single entry per
    // purpose, so a second one in the table would otherwise go unnoticed.
    EXPECT_TRUE(seen.insert(routes.purpose).second) << "duplicate " << enum_name(routes.purpose);
  }
  for (LlmPurpose purpose : enum_members<LlmPurpose>()) {
    for (ThinkingLevel level : enum_members<ThinkingLevel>()) {
      const std::string p(enum_name(purpose));
      const std::string l(enum_name(level));
      SCOPED_TRACE(p + " at " + l);
      const ModelList* list = route(p, l);
      const auto it = expected.find({p, l});
      // A pair that is not documented must give null, with no fallback to another level.
      // EPIC_GOALS, for instance, has lists at DEFAULT and MAX, so MORE and FAST must both be
      // null.
      if (it == expected.end()) {
        EXPECT_EQ(list, nullptr);
        continue;
      }
      // Fatal, because the next line dereferences the list.
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(route_names_of(*list), it->second);
    }
  }
}

// Neighbours form pairs of a model and its replica: positions 0 and 1, 2 and 3, and so on. The
// lists are dereferenced without a check, so this test relies on all expected routes existing,
// which the test before it establishes.
TEST(ModelRoutes, ListsAreEightDistinctPairsWithTheClaudeReplicaThird) {
  for (const auto& [key, unused] : expected_routes()) {
    const ModelList& list = *route(key.first, key.second);
    SCOPED_TRACE(key.first + " at " + key.second);
    const Names actual = route_names_of(list);
    // The set merges repeats, so a list of eight with one model entered twice would give 7.
    EXPECT_EQ(std::set<std::string>(actual.begin(), actual.end()).size(), 8u);
    // The Claude pair is the one with a fixed order, replica at index 2 and native model at index
    // 3, as in OR_CLAUDE_HAIKU_5_5 before CLAUDE_HAIKU_5_5.
    EXPECT_EQ(list[2].replica_of(), std::string(list[3].name()));
    for (std::size_t i = 0; i < 8; i += 2) {
      // Either order is accepted within a pair: CHAT at MAX puts OR_GEMINI_3_8_FLASH_HIGH first,
      // other rows put it second. If neither is a replica, the second is taken for one, has no
      // twin to name, and the check below fails as it should.
      const bool first_is_replica = list[i].replica_of().has_value();
      const LlmModel replica = first_is_replica ? list[i] : list[i + 1];
      const LlmModel native = first_is_replica ? list[i + 1] : list[i];
      EXPECT_EQ(replica.replica_of(), std::string(native.name()));
    }
  }
}

// Both boost tables cover the same four families. A family without an entry yields nullopt rather
// than a default model, and that includes OPENROUTER, even in the table whose models are the OR_
// replicas.
TEST(ModelRoutes, BoostModelsByFamily) {
  EXPECT_EQ(find_boost_route(THINKING_BOOST_MODEL_ROUTES, LlmFamily::OPENAI),
            LlmModel::GPT_6_1_SOL_MEDIUM);
  EXPECT_EQ(find_boost_route(THINKING_BOOST_MODEL_ROUTES, LlmFamily::ANTHROPIC),
            LlmModel::CLAUDE_SONNET_5_5);
  EXPECT_EQ(find_boost_route(THINKING_BOOST_MODEL_ROUTES, LlmFamily::GEMINI),
            LlmModel::GEMINI_3_8_FLASH_MEDIUM);
  EXPECT_EQ(find_boost_route(THINKING_BOOST_MODEL_ROUTES, LlmFamily::XAI),
            LlmModel::GROK_4_6_MEDIUM);
  EXPECT_EQ(find_boost_route(THINKING_BOOST_MODEL_ROUTES, LlmFamily::QWEN), std::nullopt);
  EXPECT_EQ(find_boost_route(THINKING_BOOST_MODEL_ROUTES, LlmFamily::OPENROUTER), std::nullopt);

  // Family by family, this table names the OR_ counterpart of the model in the direct table, so
  // the two have to be changed together.
  const auto& openrouter = kOpenrouterThinkingBoostModelRoutes;
  EXPECT_EQ(find_boost_route(openrouter, LlmFamily::OPENAI), LlmModel::OR_GPT_6_1_SOL_MEDIUM);
  EXPECT_EQ(find_boost_route(openrouter, LlmFamily::ANTHROPIC), LlmModel::OR_CLAUDE_SONNET_5_5);
  EXPECT_EQ(find_boost_route(openrouter, LlmFamily::GEMINI), LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM);
  EXPECT_EQ(find_boost_route(openrouter, LlmFamily::XAI), LlmModel::OR_GROK_4_6_MEDIUM);
  EXPECT_EQ(find_boost_route(openrouter, LlmFamily::QWEN), std::nullopt);
  EXPECT_EQ(find_boost_route(openrouter, LlmFamily::OPENROUTER), std::nullopt);
}

// Collects names from both sides: "named" from the tables written here, "actual" from the
// product's routes, DEFAULT_MODELS and both boost tables. The boost tables have no share in
// "named", so equality also proves that they use no model missing from the purpose lists.
TEST(ModelRoutes, TablesNameFortyEightMembers) {
  std::set<std::string> named;
  for (const auto& [key, names] : expected_routes())
    named.insert(names.begin(), names.end());
  for (const auto& [name, names] : kNamedLists)
    named.insert(names.begin(), names.end());
  std::set<std::string> actual;
  for (const auto& routes : PURPOSE_THINKING_MODEL_ROUTES) {
    for (ThinkingLevel level : enum_members<ThinkingLevel>()) {
      // A level without a list is null and adds nothing.
      if (const ModelList* list = routes.at(level)) {
        for (LlmModel m : *list)
          actual.emplace(m.name());
      }
    }
  }
  for (LlmModel m : DEFAULT_MODELS)
    actual.emplace(m.name());
  for (const auto* table : {&THINKING_BOOST_MODEL_ROUTES, &kOpenrouterThinkingBoostModelRoutes}) {
    for (const auto& route : *table)
      actual.emplace(route.model.name());
  }
  EXPECT_EQ(actual, named);
  // 24 native models, each with its replica: 8 GPT, 3 Claude, 7 Gemini and 6 Grok, times two.
  // Adding or dropping a model in the routes changes this number even when both sets still agree.
  EXPECT_EQ(actual.size(), 48u);
  // These names must stay out of all routes. The equality above already implies it, but here the
  // failure message says which one has slipped in.
  for (const char* unused :
       {"GPT_6_LUNA_MAX", "OR_GPT_6_LUNA_MAX", "GEMINI_3_7_FLASH_HIGH", "OR_GEMINI_3_7_FLASH_HIGH",
        "GEMINI_3_7_FLASH_MEDIUM", "OR_GEMINI_3_7_FLASH_MEDIUM", "OR_MIMO_2_6_PRO"}) {
    EXPECT_FALSE(actual.contains(unused)) << unused;
  }
}

}  // namespace
}  // namespace vilmep::ai
