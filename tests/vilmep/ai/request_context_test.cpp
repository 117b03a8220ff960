/*
 * Checks how per-request state is created, nested and scoped. A new or nested request carries the
 * deletion authorisation and nothing else, while MCP tools are held in a map that exists between
 * begin_mcp_scope and end_mcp_scope. Each begin returns a token that must be moved into the
 * matching end, innermost first, to bring back the earlier map.
 */
#include "vilmep/ai/request_context.hpp"

#include <gtest/gtest.h>

namespace vilmep::ai {
namespace {

TEST(RequestContextTest, NewRequestCarriesOnlyTheDeletionAuthorisation) {
  RequestContext context = RequestContext::for_request(std::set<std::string>{"src/a.py"});
  EXPECT_EQ(context.goal_delete_authorization, (std::set<std::string>{"src/a.py"}));
  EXPECT_FALSE(context.tool_repeat_state);
  EXPECT_FALSE(context.submit_result_state);
  EXPECT_FALSE(context.loaded_mcp_bridge);
}

TEST(RequestContextTest, NestedRequestStartsFreshButKeepsTheDeletionAuthorisation) {
  RequestContext outer = RequestContext::for_request(std::set<std::string>{});
  // All three kinds of state are filled in, so the nested request has something to drop in each.
  outer.tool_repeat_state = ToolRepeatState{"view_file", "{}", 2};
  outer.submit_result_state = SubmitResultState{1};
  McpToolScope scope = outer.begin_mcp_scope();
  (*outer.loaded_mcp_bridge)["mcp__x"] = json::Json::object();

  RequestContext inner = outer.nested_request();
  EXPECT_EQ(inner, RequestContext::for_request(std::set<std::string>{}));
  outer.end_mcp_scope(std::move(scope));
}

TEST(RequestContextTest, ScopesNestAndRestoreWhatWasInForce) {
  RequestContext context;
  McpToolScope outer = context.begin_mcp_scope();
  EXPECT_EQ(context.loaded_mcp_bridge, json::Json::object());
  (*context.loaded_mcp_bridge)["mcp__a"] = json::Json{{"tool_name", "a"}};

  McpToolScope inner = context.begin_mcp_scope();
  EXPECT_EQ(context.loaded_mcp_bridge, json::Json::object());
  // Closing the inner scope must bring back the outer map with "mcp__a" still in it, not an empty
  // one.
  context.end_mcp_scope(std::move(inner));
  EXPECT_EQ(context.loaded_mcp_bridge, (json::Json{{"mcp__a", {{"tool_name", "a"}}}}));

  context.end_mcp_scope(std::move(outer));
  // No scope was open at the start, so the map is absent again, which is not the same as empty.
  EXPECT_FALSE(context.loaded_mcp_bridge);
}

TEST(RequestContextTest, ScopeTokenIsSingleUse) {
  RequestContext context;
  McpToolScope token = context.begin_mcp_scope();
  // Moving empties the first token. Ending with it throws and leaves the context as it was, so the
  // token that now owns the scope can still close it.
  McpToolScope moved = std::move(token);
  EXPECT_THROW(context.end_mcp_scope(std::move(token)), std::logic_error);
  context.end_mcp_scope(std::move(moved));
  EXPECT_FALSE(context.loaded_mcp_bridge);
}

TEST(ToolTest, KnowsWhetherItIsAsynchronous) {
  // The wrapper type around the function decides the answer. Neither function is run, so the empty
  // awaitable below does no harm.
  Tool sync{"view_file", SyncToolFunction([](const json::Json&, const RequestContext&) {
              return std::string("x");
            })};
  Tool async{"list_folder", AsyncToolFunction([](json::Json, RequestContext&) {
               return aio::Awaitable<std::string>();
             })};
  EXPECT_FALSE(sync.is_async());
  EXPECT_TRUE(async.is_async());
}

}  // namespace
}  // namespace vilmep::ai
