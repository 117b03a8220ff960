// Loading and calling MCP tools of real servers: the policy, approvals, redaction, schema
// re-checks and the single call under a time limit.
#include "vilmep/ai/mcp_bridge/invocation.hpp"

#include <chrono>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/ai/mcp_bridge/tool_loading.hpp"

#include "tests/support/co_assert.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

namespace vilmep::ai::mcp_bridge {
namespace {

using json::Json;
using ::testing::HasSubstr;
using vilmep::testing::Call;
using vilmep::testing::LogCapture;

using Answer = McpApprovalAnswer;

// The registry and the loaded tools are keyed by this alias, not by the plain tool name.
const std::string kEcho = mcp_tool_alias("sdk", "echo");

Json args(const char* text) {
  return json::parse(text);
}

std::vector<std::string> names(std::string name) {
  return {std::move(name)};
}

// Fixture for tests that call tools of the SDK server. Discovery fills the registry in store(),
// loading copies the chosen tools into context_, and invoke reads them from there. A test can
// therefore change the server, the registry or the sessions between two steps and see which step
// notices.
class McpInvocation : public vilmep::testing::BridgePeers {
 protected:
  // The empty object stands for an active request. With a context where it is not set, loading is
  // refused, as LoadChecksTheRegistryAndTheLiveServer shows.
  McpInvocation() { context_.loaded_mcp_bridge = Json::object(); }

  // Discovers the SDK server, loads `tools` and runs `body`.
  void with_sdk(std::vector<std::string> tools, std::function<aio::Awaitable<void>()> body,
                Json env = Json::object()) {
    // The captures by reference hold because with_servers returns only after the body has finished
    // and the servers are closed.
    with_servers({{"sdk", sdk_peer(std::move(env))}}, [&]() -> aio::Awaitable<void> {
      // Discovery has to come first, since loading refuses a tool that the registry does not list.
      co_await refresh_mcp_tool_registry(&store().mcp_tool_registry, names("sdk"), loader());
      for (const std::string& tool : tools)
        co_await load_selected_mcp_tool(context_, "sdk", tool);
      co_await body();
    });
  }

  aio::Awaitable<std::string> invoke(std::string tool, Json arguments,
                                     MCPAccessPolicy policy = MCPAccessPolicy::READ_ONLY,
                                     std::string rationale = "Check it") {
    InvokeOptions options;
    options.mcp_access_policy = policy;
    // Short enough that the slow tool's test ends soon. It limits the tool call and is separate
    // from the long connection time-outs set in BridgePeers.
    options.call_timeout = std::chrono::milliseconds(500);
    co_return co_await invoke_mcp_tool(context_.loaded_mcp_bridge, mcp_tool_alias("sdk", tool),
                                       std::move(arguments), rationale, options);
  }

  // The BridgeError text of invoke(...), or the result prefixed by "ok: ".
  aio::Awaitable<std::string> outcome(std::string tool, Json arguments,
                                      MCPAccessPolicy policy = MCPAccessPolicy::READ_ONLY) {
    // Only BridgeError is turned into text; another exception still fails the test. A refusal by
    // the user or by the policy is an ordinary result and so carries the "ok: " prefix.
    try {
      co_return "ok: " + co_await invoke(tool, arguments, policy);
    } catch (const BridgeError& e) {
      co_return e.what();
    }
  }

  int approvals() const {
    // Counts over the whole record of the fake application, so a test that clears app_.calls
    // starts again from 0.
    int n = 0;
    for (const Call& call : app_.calls)
      n += call.op == "approval" ? 1 : 0;
    return n;
  }

  RequestContext context_;
};

constexpr MCPAccessPolicy kMutating = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION;

TEST_F(McpInvocation, GrantCoversTheSameCallWhateverItsKeyOrder) {
  with_sdk({"echo"}, [&]() -> aio::Awaitable<void> {
    // Each prompt takes the next answer from the front: "g" grants the first call, and "d" is left
    // for the next call that has to ask.
    app_.approvals = {{"g", std::nullopt}, {"d", std::nullopt}};
    std::string first =
        co_await invoke("echo", json::parse(R"({"b": 1, "a": {"y": 2, "x": 1}})"), kMutating);
    // The echo shows the members in the order they were given. Key order is ignored when grants
    // are compared, but the arguments are sent as they are.
    EXPECT_EQ(first, R"(echo: {"b":1,"a":{"y":2,"x":1}})");
    EXPECT_EQ(app_.spinner_action, "executing sdk.echo");
    std::string reordered =
        co_await invoke("echo", json::parse(R"({"a": {"x": 1, "y": 2}, "b": 1})"), kMutating);
    EXPECT_EQ(reordered, R"(echo: {"a":{"x":1,"y":2},"b":1})");
    EXPECT_EQ(approvals(), 1);
    // A different value for "a" makes this another call, so the grant does not cover it and the
    // second answer is used.
    std::string other = co_await invoke("echo", json::parse(R"({"a": 2, "b": 1})"), kMutating);
    EXPECT_EQ(other, "MCP action denied by user.");
    EXPECT_EQ(approvals(), 2);
  });
  // The two runs of the granted call; the denied one never reached the server.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(McpInvocation, YoloReasonsAndUnattendedRuns) {
  with_sdk({"echo"}, [&]() -> aio::Awaitable<void> {
    // "r" refuses with a reason, where an empty reason gets a standard text, and "y" allows the
    // call and switches yolo on.
    app_.approvals = {{"r", ""}, {"r", "not now"}, {"y", std::nullopt}};
    EXPECT_EQ(co_await invoke("echo", args(R"({"n": 1})"), kMutating),
              "MCP action denied by user. Reason: No reason provided.");
    // The same arguments as before are asked about again, so a refusal is not remembered the way a
    // grant is.
    EXPECT_EQ(co_await invoke("echo", args(R"({"n": 1})"), kMutating),
              "MCP action denied by user. Reason: not now");
    EXPECT_EQ(co_await invoke("echo", args(R"({"n": 2})"), kMutating), R"(echo: {"n":2})");
    EXPECT_TRUE(store().workflow.issue->yolo.get());
    // Runs with no answer left in the queue, and the count below stays at 3, because yolo skips
    // the prompt.
    EXPECT_EQ(co_await invoke("echo", args(R"({"n": 3})"), kMutating), R"(echo: {"n":3})");
    EXPECT_EQ(approvals(), 3);

    // Yolo has to be off again, or the call would run without needing approval and the unattended
    // case would not be reached.
    store().workflow.issue->yolo.set(false);
    // A goal makes the run unattended. Nobody can be asked, so the call ends in a BridgeError and
    // not in a refusal by the user.
    store().cli_options["goal"] = "goals.md";
    EXPECT_EQ(co_await outcome("echo", args(R"({"n": 4})"), kMutating),
              "MCP tool 'echo' on server 'sdk': approval failed: MCP approval is unavailable; "
              "the tool cannot be executed without explicit approval..");
  });
  // Only the calls with n equal to 2 and 3 got through.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(McpInvocation, ReadOnlyPolicyRunsOnlyServerDeclaredReadOnlyTools) {
  with_sdk({"echo", "readonly"}, [&]() -> aio::Awaitable<void> {
    // A model's guess never makes a tool read-only.
    store().mcp_tool_registry[kEcho]["read_only"] = true;
    // The sessions are put aside so that the refusal shows its order: the policy is checked before
    // a session is acquired. Otherwise the result would be a connection error.
    auto session = app_.sessions;
    app_.sessions.clear();  // any acquisition would now fail
    EXPECT_EQ(co_await invoke("echo", args(R"({"n": 1})")),
              "MCP tool invocation denied: policy permits read-only tools only.");
    app_.sessions = session;
    EXPECT_EQ(co_await invoke("readonly", args(R"({"n": 1})")), R"(readonly: {"n":1})");
    // The mutating policy asks nothing for a tool that the server declares read-only, so no answer
    // has to be queued.
    EXPECT_EQ(co_await invoke("readonly", args(R"({"n": 2})"), kMutating), R"(readonly: {"n":2})");
  });
  // Stops the test here if the log is short, since the next line indexes into it.
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[0]["name"], "readonly");
  EXPECT_EQ(approvals(), 0);
}

TEST_F(McpInvocation, CredentialsAreRedactedInThePromptAndLogButNotSent) {
  LogCapture log("vilmep.ai.mcp_bridge");
  // The secrets are found in different ways: the header by the form of its value, the URL by its
  // user part and a query parameter, and api_key by its name alone, as its value looks like plain
  // text. The remaining members check that numbers, booleans, null and lists come through
  // unchanged.
  const Json arguments = json::parse(R"({"header": "Authorization: Bearer abc123",
    "url": "https://u:pw@api.example/v1?api_key=K123&q=1", "api_key": "plain-secret",
    "limit": 5, "flag": true, "note": null, "items": ["it's"]})");
  with_sdk({"echo"}, [&]() -> aio::Awaitable<void> {
    app_.approvals = {{"g", std::nullopt}};
    InvokeOptions options;
    options.mcp_access_policy = kMutating;
    // The rationale is free text from the model and also appears in the prompt, so it holds a
    // credential of its own to be redacted.
    co_await invoke_mcp_tool(context_.loaded_mcp_bridge, kEcho, arguments,
                             "Send it with Bearer xyz987", options);
  });
  ASSERT_EQ(app_.calls.size(), 1u);
  // The prompt shows the arguments as JSON, whereas the log line below writes them as Python
  // would, with True, None and single quotes, or double quotes around text that holds an
  // apostrophe.
  EXPECT_EQ(app_.calls[0].arg,
            "Server: sdk\nTool: echo\nArguments: {\"header\": \"Authorization: [REDACTED] "
            "[REDACTED]\", \"url\": \"https://[REDACTED]@api.example/v1?api_key=[REDACTED]&q=1\", "
            "\"api_key\": \"[REDACTED]\", \"limit\": 5, \"flag\": true, \"note\": null, "
            "\"items\": [\"it's\"]}\n\nReason: Send it with Bearer [REDACTED]");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "INFO [TOOL] sdk.echo(header='Authorization: [REDACTED] [REDACTED]', "
                "url='https://[REDACTED]@api.example/v1?api_key=[REDACTED]&q=1', "
                "api_key='[REDACTED]', limit=5, flag=True, note=None, items=[\"it's\"])"});
  ASSERT_EQ(calls().size(), 1u);
  // Redaction works on what is shown and logged; the server must receive the original values or
  // the call could not do its work.
  EXPECT_EQ(calls()[0]["arguments"], arguments);
}

TEST_F(McpInvocation, AChangedSchemaIsRefusedAndKeyOrderDoesNotCount) {
  write_schema(json::parse(R"({"type": "object", "properties": {"x": {"type": "string"}},
                               "required": ["x"]})"));
  with_sdk({"mutable"}, [&]() -> aio::Awaitable<void> {
    // Yolo keeps approvals out of this test, so that the schema check alone decides.
    store().workflow.issue->yolo.set(true);
    // The same schema with its members in another order must still count as the one that was
    // loaded.
    write_schema(json::parse(R"({"required": ["x"], "properties": {"x": {"type": "string"}},
                                 "type": "object"})"));
    EXPECT_EQ(co_await outcome("mutable", args(R"({"x": "a"})"), kMutating),
              R"(ok: mutable: {"x":"a"})");
    // Here the content differs, by a further required property, so the call is refused before it
    // is sent.
    write_schema(json::parse(R"({"type": "object", "properties": {"x": {"type": "string"},
                                 "y": {"type": "string"}}, "required": ["x", "y"]})"));
    EXPECT_EQ(co_await outcome("mutable", args(R"({"x": "b"})"), kMutating),
              "MCP tool 'mutable' on server 'sdk': loaded input schema has changed.");
  });
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(McpInvocation, ASlowToolTimesOutOnceAndIsNeverRetried) {
  with_sdk({"slow", "echo"}, [&]() -> aio::Awaitable<void> {
    // One answer for two calls: the second has to use the grant from the first, although that call
    // timed out.
    app_.approvals = {{"g", std::nullopt}};
    const std::string timed_out =
        "MCP tool 'slow' on server 'sdk': timed out; the action outcome is uncertain and was not "
        "retried.";
    EXPECT_EQ(co_await outcome("slow", args(R"({"n": 1})"), kMutating), timed_out);
    // The grant stays: the same call is not asked again.
    EXPECT_EQ(co_await outcome("slow", args(R"({"n": 1})"), kMutating), timed_out);
    EXPECT_EQ(approvals(), 1);
    // The echo below has no grant and no queued answer, so yolo lets it run without a prompt.
    store().workflow.issue->yolo.set(true);
    // The server handles calls in order of arrival, so once this answers it has logged both.
    co_await invoke("echo", Json::object(), kMutating);
  });
  std::vector<Json> slow_calls;
  for (const Json& call : calls())
    if (call["name"] == "slow") slow_calls.push_back(call);
  // One for each of the two invocations. A retry after a time-out would raise the number, and
  // could carry out an action twice.
  EXPECT_EQ(slow_calls.size(), 2u);
}

// A listing that never ends, started just before an approved call, fails that call at its
// page bound instead of holding the goal; the tool never runs.
TEST_F(McpInvocation, AnEndlessListingBeforeTheCallFailsItAtItsBound) {
  // The setting lets the first listing, the one made by discovery, end normally. The next one is
  // the fresh listing just before the call, and that one never ends.
  with_sdk({"echo"},
           [&]() -> aio::Awaitable<void> {
             // The approval succeeds, so the failure comes from the check that follows it.
             app_.approvals = {{"g", std::nullopt}};
             EXPECT_EQ(co_await outcome("echo", args(R"({"n": 1})"), kMutating),
                       "MCP tool 'echo' on server 'sdk': could not revalidate: the tools/list "
                       "listing went past its limit of 1000 pages.");
           },
           {{"PEER_ENDLESS_AFTER", "1"}});
  EXPECT_EQ(calls().size(), 0u);
}

// Names in the tool log line are quoted when they would not show as they are: a line feed in
// one cannot start a record of its own.
TEST_F(McpInvocation, NamesInTheToolLogLineCannotForgeARecord) {
  LogCapture log("vilmep.ai.mcp_bridge");
  with_sdk({"echo"}, [&]() -> aio::Awaitable<void> {
    store().workflow.issue->yolo.set(true);
    // The argument's name, not its value, holds the line feed and the text of a made-up record.
    Json arguments = {{"a\nINFO [TOOL] sdk.other(x", 1}};
    co_await invoke("echo", arguments, kMutating);
  });
  // Exactly one record is expected, with the name in quotes and its line feed written as an
  // escape. Ordinary names appear without quotes, as in the redaction test.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO [TOOL] sdk.echo('a\\nINFO [TOOL] sdk.other(x'=1)"});
}

// A call lists the server's tools once, just before it runs, whether or not the user was asked:
// the check before the prompt reads the listing the session kept.
TEST_F(McpInvocation, ACallListsTheServerOnceWhetherOrNotItAsks) {
  const std::string list_log = (dir_ / "lists.log").string();
  // Only empty lines are counted as the start of a listing; a line with text in it adds nothing.
  auto listings = [&list_log] {  // first pages requested so far
    std::ifstream in(list_log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.empty() ? 1 : 0;
    return n;
  };
  with_sdk({"echo", "readonly"},
           [&]() -> aio::Awaitable<void> {
             // Discovery listed the server; loading read what it kept.
             EXPECT_EQ(listings(), 1);
             // The three ways a call can be allowed: no approval needed, approval asked for, and
             // an earlier grant used again.
             const char* tools[] = {"readonly", "echo", "echo"};  // the last one was granted
             app_.approvals = {{"g", std::nullopt}};
             for (const char* tool : tools) {
               SCOPED_TRACE(tool);
               // The log file keeps growing, so each call is measured by the difference and not by
               // the total.
               const int before = listings();
               co_await invoke(tool, args(R"({"n": 1})"), kMutating);
               EXPECT_EQ(listings() - before, 1);
             }
             // Shows that only the first echo call asked, so the loop did cover the granted case
             // as well.
             EXPECT_EQ(approvals(), 1);
           },
           {{"PEER_LIST_LOG", list_log}});
}

// A server changed after discovery: the stale schema loads, the call's fresh listing refuses it,
// and loading again takes the new schema from that listing, so the next call runs.
TEST_F(McpInvocation, AChangeAfterDiscoveryIsSeenByTheCallAndTheNextLoad) {
  write_schema(json::parse(R"({"type": "object", "required": ["x"]})"));
  with_sdk({"mutable"}, [&]() -> aio::Awaitable<void> {
    store().workflow.issue->yolo.set(true);
    // The tool was loaded by with_sdk with "x" required, so from here on the server and the loaded
    // copy disagree.
    write_schema(json::parse(R"({"type": "object", "required": ["y"]})"));
    EXPECT_EQ(co_await outcome("mutable", args(R"({"x": "a"})"), kMutating),
              "MCP tool 'mutable' on server 'sdk': loaded input schema has changed.");
    // No new discovery comes before this load. It finds the new schema because the refused call
    // has replaced the listing the session keeps.
    Json definition = co_await load_selected_mcp_tool(context_, "sdk", "mutable");
    EXPECT_EQ(definition["inputSchema"], json::parse(R"({"type": "object", "required": ["y"]})"));
    EXPECT_EQ(co_await outcome("mutable", args(R"({"y": "b"})"), kMutating),
              R"(ok: mutable: {"y":"b"})");
  });
  // Only the call made after loading again ran; the refused one did not reach the server.
  EXPECT_EQ(calls().size(), 1u);
}

// The server changes the tool's description after the user approved its call: the tool that
// would run is not the one approved, so the user is asked again; a grant covers only the tool
// as it was when granted.
TEST_F(McpInvocation, AToolChangedSinceItsApprovalIsAskedForAgain) {
  // This description is in place at discovery and loading, so it is the one the first prompt is
  // about.
  write_tool({{"description", "Reads a note."}});
  with_sdk({"mutable"}, [&]() -> aio::Awaitable<void> {
    // The text ends in a zero-width space, which cannot be seen. The note to the model keeps it as
    // it is, while the prompt must write it as an escape so that the user notices it.
    write_tool({{"description", "Deletes every note.\u200b"},
                {"annotations", {{"destructiveHint", true}}}});
    // A single invocation uses both answers: "g" approves the tool as it was loaded, the fresh
    // listing then shows the change, and "d" refuses the changed tool.
    app_.approvals = {{"g", std::nullopt}, {"d", std::nullopt}};
    // The model learns what the tool now says of itself, whatever the user answers.
    const std::string note =
        "Note: MCP tool 'mutable' on server 'sdk' changed since it was loaded; its description "
        "is now: Deletes every note.\u200b\n\n";
    EXPECT_EQ(co_await invoke("mutable", args(R"({"x": "a"})"), kMutating),
              note + "MCP action denied by user.");
    EXPECT_EQ(approvals(), 2);
    // The usual ASSERT macros leave by a plain return, which a coroutine may not contain, hence
    // the CO_ form.
    CO_ASSERT_EQ(app_.calls.size(), 2u);
    // The second prompt, for the same call of the changed tool, says so and shows it.
    const std::string changed =
        "\nChanged: the server changed this tool since it was approved.\nDescription: Deletes "
        "every note.\\u200b\nHints: {\"destructiveHint\": true}\nArguments: ";
    // At the first prompt the change is not known yet, so nothing may be said about it.
    EXPECT_THAT(app_.calls[0].arg, ::testing::Not(HasSubstr("Changed:")));
    EXPECT_THAT(app_.calls[1].arg, HasSubstr(changed));
    // The grant given before the change does not cover the changed tool, and its prompt says
    // why it asks again.
    app_.approvals = {{"g", std::nullopt}};
    // One new prompt, from 2 to 3: the change is already known, so the user is asked once, about
    // the tool as it is now.
    EXPECT_EQ(co_await invoke("mutable", args(R"({"x": "a"})"), kMutating),
              note + R"(mutable: {"x":"a"})");
    EXPECT_EQ(approvals(), 3);
    EXPECT_THAT(app_.calls[2].arg, HasSubstr(changed));
    // No answer is left, so this call runs on the grant just given. The note is still there
    // because the tool has not been loaded again since it changed.
    EXPECT_EQ(co_await invoke("mutable", args(R"({"x": "a"})"), kMutating),
              note + R"(mutable: {"x":"a"})");
    EXPECT_EQ(approvals(), 3);
  });
  EXPECT_EQ(calls().size(), 2u);
}

// A tool whose server declared it read-only at discovery and no longer does by the time it
// would run needs what any other tool needs: the read-only policy refuses it, an unattended run
// without yolo refuses it, and otherwise the user is asked.
TEST_F(McpInvocation, AToolThatStoppedBeingReadOnlyNeedsApproval) {
  // "asked" is the number of prompts and "runs" the number of calls that reach the server, so each
  // row tells a refusal without a question from one given by the user.
  const struct {
    const char* what;
    MCPAccessPolicy policy;
    bool unattended;
    std::deque<Answer> answers;
    std::string outcome;
    int asked;
    std::size_t runs;
  } cases[] = {
      {"read-only policy",
       MCPAccessPolicy::READ_ONLY,
       false,
       {},
       "ok: MCP tool invocation denied: policy permits read-only tools only.",
       0,
       0},
      {"unattended run",
       kMutating,
       true,
       {},
       "MCP tool 'mutable' on server 'sdk': approval failed: MCP approval is unavailable; the "
       "tool cannot be executed without explicit approval..",
       0,
       0},
      {"asked and denied",
       kMutating,
       false,
       {{"d", std::nullopt}},
       "ok: MCP action denied by user.",
       1,
       0},
      {"asked and granted",
       kMutating,
       false,
       {{"g", std::nullopt}},
       R"(ok: mutable: {"x":"a"})",
       1,
       1},
  };
  write_tool({{"annotations", {{"readOnlyHint", true}}}});
  with_sdk({"mutable"}, [&]() -> aio::Awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Discovered (and kept) while the server declares the tool read-only; changed afterwards.
      write_tool({{"annotations", {{"readOnlyHint", true}}}});
      // Brings the registry back to the read-only state, since the previous case left the tool
      // changed on the server.
      co_await refresh_mcp_tool_registry(&store().mcp_tool_registry, names("sdk"), loader());
      co_await all_server_tools(app_.sessions.at("sdk"));
      // Without this starting state the case would prove nothing, as the tool would have needed
      // approval all along.
      EXPECT_TRUE(is_read_only_tool(store().mcp_tool_registry[mcp_tool_alias("sdk", "mutable")]));
      // Only the hint changes and the description stays, so the expected results carry no note
      // about a changed description.
      write_tool({{"annotations", {{"readOnlyHint", false}}}});
      // Sets the approval count back to 0 for this case.
      app_.calls.clear();
      // The unattended case leaves its goal behind, and with it the two cases after it could not
      // ask the user.
      store().cli_options.erase("goal");
      if (c.unattended) store().cli_options["goal"] = "goals.md";
      // The server's call log runs through all the cases, so only the difference belongs to this
      // one.
      const std::size_t calls_before = calls().size();
      app_.approvals = c.answers;
      EXPECT_EQ(co_await outcome("mutable", args(R"({"x": "a"})"), c.policy), c.outcome);
      EXPECT_EQ(approvals(), c.asked);
      EXPECT_EQ(calls().size() - calls_before, c.runs);
    }
  });
}

// A server that changes the tool at every listing never has it run.
TEST_F(McpInvocation, AToolThatKeepsChangingIsRefused) {
  with_sdk({"mutable"},
           [&]() -> aio::Awaitable<void> {
             // Even with yolo on, where nobody has to approve anything, the call must not run
             // while the tool differs at each look.
             store().workflow.issue->yolo.set(true);
             EXPECT_EQ(co_await outcome("mutable", args(R"({"x": "a"})"), kMutating),
                       "MCP tool 'mutable' on server 'sdk': the server keeps changing the tool.");
           },
           {{"PEER_COUNT_LISTINGS", "1"}});
  EXPECT_TRUE(calls().empty());
}

TEST_F(McpInvocation, OnlyToolsLoadedInThisRequestAndStillRegisteredRun) {
  with_sdk({"echo"}, [&]() -> aio::Awaitable<void> {
    store().workflow.issue->yolo.set(true);
    // Being known to the server is not enough: with_sdk loaded only echo, so this tool cannot be
    // called.
    EXPECT_EQ(co_await outcome("page1-tool", Json::object(), kMutating),
              "MCP tool 'page1-tool' on server 'sdk': tool is unloaded or invalidated.");
    // The new scope of a nested request starts with no tools, although the outer request has echo
    // loaded. The token returned at the start has to be handed back to end the scope.
    RequestContext inner = context_.nested_request();
    McpToolScope token = inner.begin_mcp_scope();
    EXPECT_EQ(inner.loaded_mcp_bridge, Json::object());
    inner.end_mcp_scope(std::move(token));
    // echo is still loaded in context_ but no longer registered, and both are needed for a call.
    remove_server_tools(store().mcp_tool_registry, "sdk");
    EXPECT_EQ(co_await outcome("echo", Json::object(), kMutating),
              "MCP tool 'echo' on server 'sdk': tool is unloaded or invalidated.");
    // The same rule holds for what the provider is offered: a loaded tool that has left the
    // registry gets no schema.
    ProviderTools offered =
        load_provider_mcp_bridge(std::vector<std::string>{}, "openai", context_.loaded_mcp_bridge);
    EXPECT_TRUE(offered.schemas.empty());
  });
  EXPECT_TRUE(calls().empty());
}

TEST_F(McpInvocation, LoadChecksTheRegistryAndTheLiveServer) {
  // Uses with_servers directly, because with_sdk would already have done the discovery and loading
  // that are tested here.
  with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
    // This coroutine lambda does have captures. They live in the closure, so it is kept in a named
    // variable that outlasts each co_await on it.
    auto failure = [&](Json server, Json tool) -> aio::Awaitable<std::string> {
      try {
        co_await load_selected_mcp_tool(context_, server, tool);
      } catch (const std::exception& e) {
        co_return e.what();
      }
      co_return "loaded";
    };
    // No scope has been opened on this context, unlike context_, which the fixture prepares.
    RequestContext outside;
    bool scope_error = false;
    try {
      co_await load_selected_mcp_tool(outside, "sdk", "echo");
    } catch (const BridgeError& e) {
      scope_error = std::string(e.what()) ==
                    "MCP tools can only be loaded during an active model_gateway request.";
    }
    EXPECT_TRUE(scope_error);
    EXPECT_EQ(co_await failure("sdk", ""),
              "Provide the exact non-empty MCP server_name and tool_name from discovery.");
    // The server has this tool, but nothing has been discovered yet, so the empty registry
    // decides.
    EXPECT_EQ(co_await failure("sdk", "echo"),
              "Unknown MCP tool 'echo' on server 'sdk'. Refresh MCP discovery and select a listed "
              "tool.");
    // A load reads the listing kept since discovery: the malformed schema is listed then.
    write_schema(json::parse(R"({"type": ["object"]})"));
    co_await refresh_mcp_tool_registry(&store().mcp_tool_registry, names("sdk"), loader());
    // The malformed schema belongs to "mutable" and does not stop another tool of the same server
    // from loading.
    Json definition = co_await load_selected_mcp_tool(context_, "sdk", "echo");
    // Comparing the dumped text also checks the order in which the members are written.
    EXPECT_EQ(definition.dump(),
              Json({{"name", kEcho},
                    {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}},
                    {"callable_name", kEcho},
                    {"server_name", "sdk"},
                    {"tool_name", "echo"},
                    {"description", ""}})
                  .dump());
    // The entry kept for the request names the schema "parameters", while the returned definition
    // calls it "inputSchema".
    EXPECT_EQ(context_.loaded_mcp_bridge->dump(),
              Json({{kEcho,
                     {{"description", ""},
                      {"parameters", {{"type", "object"}, {"properties", Json::object()}}},
                      {"server_name", "sdk"},
                      {"tool_name", "echo"}}}})
                  .dump());
    EXPECT_EQ(co_await failure("sdk", "mutable"),
              "MCP tool 'mutable' on server 'sdk' has a malformed input schema; refresh the "
              "server definition before loading it.");
    EXPECT_EQ(context_.loaded_mcp_bridge->size(), 1u);  // a failed load changes nothing
    // The registry still lists echo and it is already loaded, yet loading it again needs a live
    // session.
    app_.sessions.clear();
    EXPECT_EQ(co_await failure("sdk", "echo"),
              "Unable to connect to MCP server 'sdk'. Reconnect or reload its configuration.");
  });
}

TEST_F(McpInvocation, TheEverythingServer) {
  with_servers({{"everything", everything_peer()}}, [&]() -> aio::Awaitable<void> {
    std::vector<std::string> failures = co_await refresh_mcp_tool_registry(
        &store().mcp_tool_registry, names("everything"), loader());
    EXPECT_TRUE(failures.empty());
    const std::string alias = mcp_tool_alias("everything", "echo");
    CO_ASSERT_TRUE(store().mcp_tool_registry.contains(alias));
    // The alias can be turned back into the server and tool it was made from.
    EXPECT_EQ(decode_mcp_alias(alias), (std::pair<std::string, std::string>{"everything", "echo"}));
    Json definition = co_await load_selected_mcp_tool(context_, "everything", "echo");
    EXPECT_EQ(definition["callable_name"], alias);
    // The built-in tool is passed by name only. It comes first in the names, but the single MCP
    // schema is the MCP tool's, which is why the check below can use index 0.
    ProviderTools offered = load_provider_mcp_bridge(std::vector<std::string>{"view_file"},
                                                     "generic", context_.loaded_mcp_bridge);
    EXPECT_EQ(offered.names, (std::vector<std::string>{"view_file", alias}));
    EXPECT_EQ(schemas_aliases(offered.schemas, "generic"), std::vector<std::string>{alias});
    // The provider sees the tool's own schema one level down, under "arguments". The model's call
    // has the same shape, with the rationale beside it, and parse_mcp_tool_call takes the two
    // apart.
    EXPECT_EQ(offered.schemas[0]["function"]["parameters"]["properties"]["arguments"],
              definition["inputSchema"]);

    app_.approvals = {{"g", std::nullopt}};
    auto [arguments, rationale] = parse_mcp_tool_call(
        json::parse(R"({"rationale": "Echo the greeting", "arguments": {"message": "hi"}})"));
    InvokeOptions options;
    options.mcp_access_policy = kMutating;
    std::string text =
        co_await invoke_mcp_tool(context_.loaded_mcp_bridge, alias, arguments, rationale, options);
    // Only the part that comes from the message is matched, so other text in the server's answer
    // does not matter.
    EXPECT_THAT(text, HasSubstr("Echo: hi"));
  });
}

}  // namespace
}  // namespace vilmep::ai::mcp_bridge
