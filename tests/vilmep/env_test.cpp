#include "vilmep/env.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "vilmep/exceptions.hpp"

namespace vilmep {
namespace {

TEST(Env, HiddenDirectoryPathsHoldOneSlash) {
  for (std::string_view p :
       {SUMMARIES_DB, LAST_GOAL_FILE, LAST_PROPOSAL_FILE, PREV_GOAL_CONTEXT_FILE}) {
    EXPECT_TRUE(p.starts_with(std::string(VILMEP_DIR) + "/")) << p;
    EXPECT_EQ(std::count(p.begin(), p.end(), '/'), 1) << p;
  }
  EXPECT_EQ(SUMMARIES_DB, ".vilmep/codebase_index.sqlite");
}

TEST(Env, MaxAiWorkersIsTheProcessorCountButAtLeastTen) {
  EXPECT_EQ(max_ai_workers_for(4), 10u);
  EXPECT_EQ(max_ai_workers_for(0), 10u);
  EXPECT_EQ(max_ai_workers_for(32), 32u);
  EXPECT_GE(max_ai_workers(), 10u);
}

TEST(Env, DirectiveTablesKeepTheirOwnOrders) {
  EXPECT_EQ(CLI_DIRECTIVES.front().name, "full-auto");
  EXPECT_EQ(CLI_DIRECTIVES.back().name, "ignore");
  EXPECT_EQ(GOAL_DIRECTIVE_REGEX.front().directive, "full-auto");
  EXPECT_EQ(GOAL_DIRECTIVE_REGEX.back().directive, "no-test");
  // Both tables name the same fourteen directives; issue keys use underscores.
  for (const auto& d : CLI_DIRECTIVES) {
    EXPECT_TRUE(find_goal_directive_regex(d.name)) << d.name;
    std::string key(d.name);
    std::replace(key.begin(), key.end(), '-', '_');
    EXPECT_EQ(d.issue_key, key);
    const bool takes_value =
        d.name == "thinking" || d.name == "llm-family" || d.name == "focus" || d.name == "ignore";
    EXPECT_EQ(d.accept_value, takes_value) << d.name;
    EXPECT_EQ(d.repeatable, d.name == "focus" || d.name == "ignore") << d.name;
  }
  EXPECT_EQ(find_cli_directive("llm-family")->value_desc, "family");
  EXPECT_EQ(find_cli_directive("focus")->desc, "File(s) to focus on (reverse of ignore)");
  EXPECT_EQ(find_cli_directive("nope"), nullptr);
}

TEST(Env, FocusExpressionEndsAtTheFirstClosingParenthesis) {
  const std::regex focus(std::string(*find_goal_directive_regex("focus")));
  std::smatch m;
  const std::string goal = "Fix it #focus(src/a(b).py) #focus(docs/*)";
  ASSERT_TRUE(std::regex_search(goal, m, focus));
  EXPECT_EQ(m.str(), "#focus(src/a(b)");
}

TEST(Env, SharedValues) {
  EXPECT_EQ(MIN_BALANCE, CHAT_COMPACTION_PERCENT);
  EXPECT_EQ(DEV_TIME_THINKING_TRANSITION, SUBTASKS_TRANSITION_TIME);
  EXPECT_EQ(LOGIN_TIMEOUT_SECONDS, MCP_TIMEOUT_SECONDS);
  EXPECT_EQ(API_VERSION, "v1_19");
}

TEST(Exceptions, MessagesAndFamily) {
  const auto repeat = VilmepToolCallRepeatError::for_call("view_file", "{\"path\": \"a\"}");
  EXPECT_STREQ(repeat.what(),
               "Repeated tool call limit reached: view_file with parameters {\"path\": \"a\"}.");
  EXPECT_STREQ(VilmepSubmitResultError::after(3).what(), "Bad submit_result repeated 3 times.");
  EXPECT_STREQ(VilmepAbortChat().what(), "");
  try {
    throw VilmepInvalidResponseError("3 replies without submit_result");
  } catch (const VilmepError& e) {
    EXPECT_STREQ(e.what(), "3 replies without submit_result");
  }
}

}  // namespace
}  // namespace vilmep
