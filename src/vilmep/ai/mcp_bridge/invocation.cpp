/*
 * Carries one MCP tool call from its alias to the text handed back. invoke_mcp_tool resolves the
 * alias to a server and a tool, applies the access policy, opens a session, has the listed tool
 * approved, compares it with a fresh listing and only then sends the call. Approvals live in the
 * session state, as the issue's yolo flag and a set of signatures that cover arguments and tool
 * revision. A denial is returned as text, while a failed connection, approval or call is thrown as
 * an invocation error that keeps its cause.
 */
#include "vilmep/ai/mcp_bridge/invocation.hpp"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "base/aio/aio.hpp"
#include "base/json/compare.hpp"
#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/mcp_bridge/redaction.hpp"
#include "vilmep/ai/mcp_bridge/result_text.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::ai::mcp_bridge {

namespace {

constexpr std::string_view kReadOnlyDenial =
    "MCP tool invocation denied: policy permits read-only tools only.";

// Looks the alias up in the session state on each call, so invoke_mcp_tool sees changes made to
// the registry while it was waiting. Without a state the record is null.
json::Json registry_record(const SessionContext& context, const std::string& alias) {
  if (context.state == nullptr) return nullptr;
  return field(context.state->mcp_tool_registry, alias);
}

aio::Awaitable<SessionPtr> load_invocation_session(SessionLoader loader, std::string server_name,
                                                   std::string tool_name) {
  std::exception_ptr failure;
  std::string error;
  try {
    co_return co_await loader(server_name);
  } catch (const std::exception& e) {
    // The original exception is kept as the cause of the new error, and its text becomes part of
    // the message. An exception not derived from std::exception passes through unchanged.
    failure = std::current_exception();
    error = e.what();
  }
  throw invocation_error(server_name, tool_name, "could not connect: " + error, failure);
}

void log_mcp_tool_call(std::string_view server_name, std::string_view tool_name,
                       const json::Json& arguments) {
  std::vector<std::string> items;
  // Values are redacted as a whole before they are written; the argument names are redacted one by
  // one below. A call reads like [TOOL] fs.read(path='/tmp/a').
  const json::Json shown = sanitize_invocation_value(arguments);
  // Names are the server's and the model's choice: quoted when they would not show as they are,
  // so that a line feed cannot start a record of its own.
  for (const auto& [name, value] : shown.items())
    items.push_back(text::quote_unprintable_name(sanitize_secret_text(name)) + "=" +
                    json::py_repr(value));
  logging::get_logger("vilmep.ai.mcp_bridge")
      .info("[TOOL] {}.{}({})", text::quote_unprintable_name(sanitize_secret_text(server_name)),
            text::quote_unprintable_name(sanitize_secret_text(tool_name)), fmt::join(items, ", "));
}

aio::Awaitable<json::Json> call_mcp_server(SessionPtr session, std::string tool_name,
                                           json::Json arguments, std::string server_name,
                                           std::chrono::milliseconds timeout) {
  // Logged before the request is sent, so a call that times out or fails still leaves its record.
  // It also has to come before `arguments` is moved away.
  log_mcp_tool_call(server_name, tool_name, arguments);
  std::exception_ptr failure;
  std::string detail;
  try {
    co_return co_await aio::wait_for(session->call_tool(tool_name, std::move(arguments)), timeout);
  } catch (const aio::TimeoutError&) {
    // Caught ahead of the general handler so that a time-out keeps its own wording. The request
    // may already have reached the server, so the text calls the outcome uncertain instead of
    // failed.
    failure = std::current_exception();
    detail = "timed out; the action outcome is uncertain and was not retried";
  } catch (const std::exception& e) {
    failure = std::current_exception();
    detail = std::string("invocation failed: ") + e.what();
  }
  throw invocation_error(server_name, tool_name, detail, failure);
}

constexpr std::string_view kTruncationMarker = "\u2026 [truncated]";

// `text` cut to its first `limit` code points and marked so when it is longer.
std::string cut_for_display(std::string text, std::size_t limit) {
  // Length is measured in code points, so a cut never splits a UTF-8 sequence. The marker comes on
  // top of the limit: with a limit of 5, "abcdefg" becomes "abcde" followed by the marker.
  if (text::cp_length(text) <= limit) return text;
  return text::cp_slice(text, 0, static_cast<std::ptrdiff_t>(limit)) +
         std::string(kTruncationMarker);
}

// A server's or tool's name as the prompt shows it: redacted, cut on its own so that the lines
// after it always show, and quoted when it would not show as it is.
std::string shown_peer_name(std::string_view name) {
  // Redaction comes before the cut, since a secret cut in two might no longer be recognised. The
  // marker is added after quoting, so it is not taken for a part of the name.
  const std::string redacted = sanitize_secret_text(name);
  if (text::cp_length(redacted) <= kInvocationNameDisplayLimit)
    return text::quote_unprintable_name(redacted);
  return text::quote_unprintable_name(text::cp_slice(
             redacted, 0, static_cast<std::ptrdiff_t>(kInvocationNameDisplayLimit))) +
         std::string(kTruncationMarker);
}

// What the server says of a changed tool (its description, its hints as JSON), as the prompt
// shows it: redacted, escaped and cut.
std::string shown_tool_text(const std::string& text) {
  // The limit applies to the escaped text, which can be longer than what the server sent.
  return cut_for_display(text::escape_unprintable(sanitize_secret_text(text)),
                         kInvocationArgumentsDisplayLimit);
}

// How many times one call asks again when its server keeps changing the tool meanwhile.
constexpr int kMaxToolChanges = 3;

// One call, as its approval sees it.
struct PendingCall {
  // Not owned; it must outlive the call. The struct itself is passed by reference to
  // approve_listed_call, so it has to stay in place until that coroutine has finished.
  SessionStore* state = nullptr;
  std::string server;
  std::string tool;
  json::Json arguments;
  std::string reason;
  // Starts at the stricter policy, so a call built without one is limited to read-only tools.
  MCPAccessPolicy policy = MCPAccessPolicy::READ_ONLY;
};

// The access policy, then the approval, for the tool as its server lists it in `listed`: none
// when the call may go ahead, else the denial text. An approval that cannot be had is the
// invocation diagnostic; cancellation passes.
aio::Awaitable<std::optional<std::string>> approve_listed_call(const PendingCall& call,
                                                               json::Json metadata,
                                                               json::Json listed,
                                                               bool changed = false) {
  // The policy is checked before anybody is asked, so a tool it rules out never raises a prompt.
  // The hint is taken from the record and the current listing together, because a server may have
  // withdrawn it since the tool was loaded.
  if (call.policy != MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION &&
      !is_read_only_tool(listed_tool_metadata(metadata, listed))) {
    co_return std::string(kReadOnlyDenial);
  }
  std::exception_ptr failure;
  std::string error;
  try {
    std::optional<std::string> denial = co_await authorize_mcp_invocation(
        call.state, std::move(metadata), std::move(listed), call.arguments, call.reason, changed);
    co_return denial;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    error = e.what();
  }
  throw invocation_error(call.server, call.tool, "approval failed: " + error, failure);
}

}  // namespace

json::Json listed_tool_metadata(json::Json metadata, const json::Json& listed_tool) {
  // Both the record and the listing must say read-only, so the listing can take the hint away but
  // never grant it. With false in the record and true in the listing, the result is false.
  const bool read_only = is_read_only_tool(metadata) &&
                         field(field(listed_tool, "annotations"), "readOnlyHint") == true;
  if (metadata.is_object()) metadata["read_only_hint"] = read_only;
  return metadata;
}

bool is_read_only_tool(const json::Json& metadata) {
  // Only the JSON value true counts; a missing hint or the text "true" leaves the tool treated as
  // one that changes things.
  return field(metadata, "read_only_hint") == true;
}

std::string bounded_rationale_display(std::string_view rationale) {
  // Redacted first and cut afterwards, so the limit holds for the text that is shown.
  return text::cp_slice(sanitize_secret_text(rationale), 0,
                        static_cast<std::ptrdiff_t>(MCP_RATIONALE_MAX_LENGTH));
}

std::string format_mcp_invocation(std::string_view server_name, std::string_view tool_name,
                                  const json::Json& arguments, std::string_view rationale,
                                  const json::Json& changed_tool) {
  // Redacted twice: here value by value while the structure is known, and below once more over the
  // finished line, before escaping and cutting.
  const std::string shown_arguments =
      json::dumps_line(sanitize_invocation_value(arguments), /*ensure_ascii=*/false);
  std::string change;
  // A null `changed_tool` means the tool is unchanged and the block is left out. Otherwise it
  // stands between the tool's name and the arguments, ahead of the part that can be long.
  if (!changed_tool.is_null()) {
    const json::Json revision = tool_revision(changed_tool);
    const json::Json& description = revision["description"];
    const json::Json& annotations = revision["annotations"];
    const std::string hints = annotations.is_null()
                                  ? std::string("none")
                                  : json::dumps_line(annotations, /*ensure_ascii=*/false);
    change = fmt::format(
        "\nChanged: the server changed this tool since it was approved.\nDescription: {}\n"
        "Hints: {}",
        shown_tool_text(description.is_string() ? description.get<std::string>()
                                                : json::dumps_line(description, false)),
        shown_tool_text(hints));
  }
  return fmt::format(
      "Server: {}\nTool: {}{}\nArguments: {}\n\nReason: {}", shown_peer_name(server_name),
      shown_peer_name(tool_name), change,
      cut_for_display(text::escape_unprintable(sanitize_secret_text(shown_arguments)),
                      kInvocationArgumentsDisplayLimit),
      text::escape_unprintable(bounded_rationale_display(rationale)));
}

// Looks for an earlier grant of the same tool with another revision, whatever its arguments were.
// After a grant at revision 1, a listing at revision 2 gives true; the same revision with new
// arguments gives false, as does a tool never granted. The result only decides whether the prompt
// shows the change; whether to prompt is decided by the signature.
bool changed_since_approval(const std::set<McpInvocation>& approved, std::string_view server_name,
                            std::string_view tool_name, const json::Json& listed_tool) {
  const std::string revision = serialize_tool_params(tool_revision(listed_tool));
  for (const McpInvocation& grant : approved) {
    if (std::get<0>(grant) == server_name && std::get<1>(grant) == tool_name &&
        std::get<3>(grant) != revision) {
      return true;
    }
  }
  return false;
}

std::string with_change_note(std::string answer, std::string_view server_name,
                             std::string_view tool_name, const json::Json& loaded,
                             const json::Json& listed_tool) {
  const json::Json now = definition_record(listed_tool)["description"];
  const json::Json was = field(loaded, "description");
  // Only the description is compared. An answer for a tool whose hints alone have changed gets no
  // note.
  if (json::same_value(now, was)) return answer;
  return fmt::format(
      "Note: MCP tool '{}' on server '{}' changed since it was loaded; its description is now: "
      "{}\n\n{}",
      tool_name, server_name, now.is_string() ? now.get<std::string>() : now.dump(), answer);
}

// The signature holds the serialised arguments and revision, so a grant covers just this call:
// another path in the arguments, or a new description, gives another signature and a new prompt.
McpInvocation mcp_invocation_signature(std::string_view server_name, std::string_view tool_name,
                                       const json::Json& arguments, const json::Json& listed_tool) {
  return {std::string(server_name), std::string(tool_name), serialize_tool_params(arguments),
          serialize_tool_params(tool_revision(listed_tool))};
}

// Gives nothing when the call may go ahead and a text when the user denies it, and throws when
// nobody can be asked. The order of the tests matters: yolo is honoured even under a goal, but a
// remembered grant is not, because the goal test throws before the set is searched.
aio::Awaitable<std::optional<std::string>> authorize_mcp_invocation(
    SessionStore* state, json::Json metadata, json::Json listed_tool, json::Json arguments,
    std::string rationale, bool changed) {
  if (is_read_only_tool(listed_tool_metadata(metadata, listed_tool))) co_return std::nullopt;
  // Both `state` and its issue must be set from here on; neither is tested. A read-only tool has
  // returned before they are touched.
  Issue& issue = *state->workflow.issue;
  if (issue.yolo.get()) co_return std::nullopt;
  if (json::is_truthy(field(state->cli_options, "goal"))) {
    throw std::runtime_error(
        "MCP approval is unavailable; the tool cannot be executed without explicit approval.");
  }
  const std::string server = metadata.at("server_name").get<std::string>();
  const std::string tool = metadata.at("tool_name").get<std::string>();
  McpInvocation signature = mcp_invocation_signature(server, tool, arguments, listed_tool);
  if (state->workflow.approved_mcp_invocations.contains(signature)) co_return std::nullopt;
  if (state->tui == nullptr) {
    throw std::runtime_error(
        "MCP action approval is unavailable; the tool cannot be executed without explicit "
        "approval.");
  }
  // The caller passes true when a fresh listing differed during this call. The search adds the
  // case of a change since a grant from an earlier call.
  changed = changed || changed_since_approval(state->workflow.approved_mcp_invocations, server,
                                              tool, listed_tool);
  const std::string details = format_mcp_invocation(server, tool, arguments, rationale,
                                                    changed ? listed_tool : json::Json());
  McpApprovalAnswer answer = co_await state->tui->request_mcp_tool_approval(details);
  if (answer.decision == "y") {
    // Reached through `state` again, not through `issue`, since that reference was taken before
    // the wait for the user. The answer "y" sets the flag for the whole issue, so later calls are
    // not asked about, whatever their tool.
    state->workflow.issue->yolo.set(true);
    co_return std::nullopt;
  }
  if (answer.decision == "g") {
    // The answer "g" remembers this one signature only. The same call passes without a prompt next
    // time, as long as the tool's revision stays the same.
    state->workflow.approved_mcp_invocations.insert(std::move(signature));
    co_return std::nullopt;
  }
  if (answer.decision == "r") {
    const std::string reason = answer.reason.value_or("");
    co_return "MCP action denied by user. Reason: " +
        (reason.empty() ? std::string("No reason provided.") : reason);
  }
  // Any answer other than "y", "g" or "r" is a denial, so an unexpected value cannot let the call
  // through.
  co_return "MCP action denied by user.";
}

aio::Awaitable<std::string> invoke_mcp_tool(LoadedTools loaded_tools, std::string alias,
                                            json::Json arguments, json::Json rationale,
                                            InvokeOptions options) {
  // Rationale and arguments are checked before any lookup or connection, so a malformed request
  // fails without reaching a server.
  const std::string reason = validate_mcp_rationale(rationale);
  if (!arguments.is_object()) throw BridgeTypeError("MCP tool arguments must be an object.");
  json::Json loaded;  // taken out of this call's own copy of the scope, not copied again
  if (loaded_tools && loaded_tools->is_object()) {
    auto it = loaded_tools->find(alias);
    if (it != loaded_tools->end()) loaded = std::move(*it);
  }
  const SessionContext context = session_context();
  json::Json metadata = registry_record(context, alias);
  const std::pair<std::string, std::string> identity = tool_identity(alias, loaded, metadata);
  const std::string server = identity.first;
  const std::string tool = identity.second;
  metadata = validate_registry_identity(alias, loaded, metadata, server, tool);

  // A first check on the record alone, which refuses a tool before a session is opened for it.
  // approve_listed_call repeats it with the server's listing.
  if (options.mcp_access_policy != MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION &&
      !is_read_only_tool(metadata)) {
    co_return std::string(kReadOnlyDenial);
  }
  if (!context.loader) throw invocation_error(server, tool, "server is unavailable");
  if (context.state->tui != nullptr) {
    context.state->tui->spinner_action =
        fmt::format("executing {}.{}", text::quote_unprintable_name(server),
                    text::quote_unprintable_name(tool));
  }
  SessionPtr session = co_await load_invocation_session(context.loader, server, tool);
  json::Json approved =
      co_await verify_loaded_schema(session, loaded, server, tool, Listing::kKept);
  // The registry may have changed while the session and the listing were awaited, so its record is
  // read and validated again before it is used for the approval.
  metadata =
      validate_registry_identity(alias, loaded, registry_record(context, alias), server, tool);

  // Holds its own copy of the arguments, since the originals are moved into the request at the
  // end. Later approvals in the loop use this copy too.
  const PendingCall call{context.state, server, tool, arguments, reason, options.mcp_access_policy};
  std::optional<std::string> denial = co_await approve_listed_call(call, metadata, approved);
  if (denial) co_return with_change_note(*denial, server, tool, loaded, approved);

  // The checks above read the listing kept since discovery; the server may have changed its tools
  // since, or while the user was asked, so a fresh listing comes last. When it offers another
  // tool than the one approved (its description or annotations changed), that tool is approved
  // anew, as if it had been asked for first; a server that keeps changing it is refused.
  for (int changes = 0;; ++changes) {
    metadata =
        validate_registry_identity(alias, loaded, registry_record(context, alias), server, tool);
    json::Json current =
        co_await verify_loaded_schema(session, loaded, server, tool, Listing::kFresh);
    // The only way on to the call: the freshest listing must equal the one last approved. Any
    // approval in between leads back to another fresh listing, because time has passed while the
    // user decided.
    if (json::same_value(tool_revision(current), tool_revision(approved))) break;
    // With a limit of 3, the rounds 0, 1 and 2 may each ask again. A fourth differing listing
    // throws, after at most four approvals including the first.
    if (changes == kMaxToolChanges) {
      throw invocation_error(server, tool, "the server keeps changing the tool");
    }
    // Stored before asking, so the next round compares with the tool the user is being shown and
    // not with the first one.
    approved = std::move(current);
    denial = co_await approve_listed_call(call, metadata, approved, /*changed=*/true);
    if (denial) co_return with_change_note(*denial, server, tool, loaded, approved);
  }
  co_await aio::yield_now();  // a cancel that arrived during the approval stops the call here
  // Sent once; a failure or time-out throws and is not tried again, since the action may already
  // have taken place.
  json::Json result =
      co_await call_mcp_server(session, tool, std::move(arguments), server, options.call_timeout);
  // The note compares with the description from load time, not with the approved one, so a change
  // the user has just agreed to is still reported in the answer.
  co_return with_change_note(tool_result_text(result, server, tool), server, tool, loaded,
                             approved);
}

Tool mcp_invocation_tool(std::chrono::milliseconds call_timeout) {
  // Not a coroutine itself: it reads `arguments` and `context` at once and passes values on, so
  // the returned awaitable does not depend on either reference.
  AsyncToolFunction function = [call_timeout](json::Json arguments, RequestContext& context) {
    InvokeOptions options;
    options.call_timeout = call_timeout;
    const json::Json policy = field(arguments, "mcp_access_policy");
    // Only the exact text of the mutating policy raises the access. A missing, misspelt or
    // non-text value leaves the default of InvokeOptions.
    if (policy.is_string() && policy.get_ref<const std::string&>() ==
                                  enum_value(MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION)) {
      options.mcp_access_policy = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION;
    }
    const json::Json alias = field(arguments, "alias");
    const std::string name = alias.is_string() ? alias.get<std::string>() : "";
    // The call reads only its own tool's record: that one is copied, not the whole scope.
    LoadedTools own;
    // Without a loaded scope `own` stays empty, and with a scope that lacks the alias it is an
    // empty object. invoke_mcp_tool treats both alike, leaving `loaded` null.
    if (context.loaded_mcp_bridge) {
      own = json::Json::object();
      json::Json record = field(*context.loaded_mcp_bridge, name);
      if (!record.is_null()) (*own)[name] = std::move(record);
    }
    return invoke_mcp_tool(std::move(own), name, field(arguments, "arguments"),
                           field(arguments, "rationale"), options);
  };
  return Tool{"invoke_mcp_tool", std::move(function)};
}

}  // namespace vilmep::ai::mcp_bridge
