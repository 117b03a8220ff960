// The state of one model request, and the shape of an agent tool.
//
// A RequestContext belongs to exactly one model request. The gateway creates it, stores a fresh
// repeat record and invalid-answer counter before every model attempt, and passes it by reference
// through the provider and the tool dispatcher to the tools:
//
//   RequestContext context = RequestContext::for_request(authorised_deletions);
//   McpToolScope scope = context.begin_mcp_scope();
//   start_tool_call_session(context);           // before each attempt
//   start_submit_result_session(context);
//   std::string out = co_await tool_dispatcher(tool, args, context);
//   context.end_mcp_scope(std::move(scope));    // when the request ends, also on failure
//
// Its four members (each absent until something sets it):
//   tool_repeat_state          the last tool call let through and how often it was repeated
//   submit_result_state        the number of invalid final answers in the current attempt
//   loaded_mcp_bridge          the MCP tools loaded in this request (absent: no scope open)
//   goal_delete_authorization  the paths the running goal step may delete (absent: no limit)
//   shell_runs_checks          restricted_shell may run the project's tests, lint and build
//                              (false: the step only reads, and gets inspection programs only)
// and, in a synchronous tool's copy only, `stop`: requested when the call is cancelled.
//
// Who sees which context:
//   - An asynchronous tool is awaited in the request's own task and receives the request's
//     context by reference: what it changes (loading an MCP tool) is seen by the request.
//   - A synchronous tool runs on a worker thread and receives its own copy, taken when the call
//     starts, as a const reference: it reads the values in force (the deletion authorisation),
//     and nothing it could change would ever reach the request, so it changes nothing.
//   - A tool that makes a model request of its own (the MCP search tools) gives that request a
//     context of its own from nested_request(): the inner request keeps its own repeat record,
//     counter and MCP scope, and the outer attempt's state is untouched by it. Only the deletion
//     authorisation is carried into the inner request.
//
// Threads: a context is used on the loop thread only; copies handed to workers are independent
// values. The context must outlive every await that holds it by reference (the gateway's frame
// owns it for the whole request).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep::ai {

// "tool_repeat_state": the last tool call that was let through. A fresh record has no tool, no
// key and count 0; a call let through sets count to 1, each identical repeat adds 1.
struct ToolRepeatState {
  std::optional<std::string> last_tool;
  std::optional<std::string> last_params_json;
  int count = 0;
  bool operator==(const ToolRepeatState&) const = default;
};

// "submit_result_state": the invalid final answers counted in the current model attempt.
struct SubmitResultState {
  int count = 0;
  // What was wrong with the last invalid final answer, in the user's terms ("" before one).
  std::string last_problem;
  bool operator==(const SubmitResultState&) const = default;
};

// The restore token of an MCP tool scope: the scope that was in force before it opened. Move-only
// and single-use: RequestContext::end_mcp_scope consumes it.
class McpToolScope {
 public:
  // A moved-from token counts as used.
  McpToolScope(McpToolScope&& other) noexcept
      : previous_(std::move(other.previous_)), used_(std::exchange(other.used_, true)) {}
  McpToolScope& operator=(McpToolScope&& other) noexcept {
    previous_ = std::move(other.previous_);
    used_ = std::exchange(other.used_, true);
    return *this;
  }
  McpToolScope(const McpToolScope&) = delete;
  McpToolScope& operator=(const McpToolScope&) = delete;

 private:
  friend struct RequestContext;
  explicit McpToolScope(std::optional<json::Json> previous) : previous_(std::move(previous)) {}
  std::optional<json::Json> previous_;
  bool used_ = false;
};

struct RequestContext {
  std::optional<ToolRepeatState> tool_repeat_state;
  std::optional<SubmitResultState> submit_result_state;
  // "loaded_mcp_bridge": an object from tool alias to the loaded tool's provider definition, in
  // load order; a later load of the same alias replaces the entry in its place.
  std::optional<json::Json> loaded_mcp_bridge;
  // "goal_delete_authorization": the project-relative paths that remove_file may delete; an
  // empty set forbids every deletion.
  std::optional<std::set<std::string>> goal_delete_authorization;
  // Whether the allow-listed shell may also run the runners on its list; steps that only read
  // leave it false.
  bool shell_runs_checks = false;
  // Set by the tool dispatcher in the copy a synchronous tool receives: a stop is requested when
  // the call's awaiter is cancelled (its answer will be dropped), so that long work may end
  // early. Never requested elsewhere.
  std::stop_token stop;

  // A context for a new model request, carrying the deletion authorisation its caller set.
  static RequestContext for_request(
      std::optional<std::set<std::string>> goal_delete_authorization = std::nullopt);

  // A context for a model request made by a tool running in this request: fresh state, the same
  // deletion authorisation.
  RequestContext nested_request() const;

  // Opens an MCP tool scope: installs an empty map and answers a token for the one before.
  [[nodiscard]] McpToolScope begin_mcp_scope();

  // Closes the scope `token` opened, bringing back what was in force before it. Throws
  // std::logic_error when the token was already used.
  void end_mcp_scope(McpToolScope token);

  bool operator==(const RequestContext&) const = default;
};

// A synchronous tool: runs on a worker thread with a copy of the caller's context.
using SyncToolFunction =
    std::function<std::string(const json::Json& arguments, const RequestContext& context)>;

// An asynchronous tool: awaited in the caller's task with the request's own context. `arguments`
// is taken by value (it must survive the coroutine's suspensions); `context` is the request's.
using AsyncToolFunction =
    std::function<aio::Awaitable<std::string>(json::Json arguments, RequestContext& context)>;

// An agent tool: its own name (for a built-in tool, its key in the tool registry; for every MCP
// call "invoke_mcp_tool") and its function. The arguments are the model's decoded argument
// object, by parameter name; a tool answers its own failures as text for the model, and what it
// throws reaches the caller of the dispatcher unchanged.
struct Tool {
  std::string name;
  std::variant<SyncToolFunction, AsyncToolFunction> function;

  bool is_async() const { return std::holds_alternative<AsyncToolFunction>(function); }
};

}  // namespace vilmep::ai
