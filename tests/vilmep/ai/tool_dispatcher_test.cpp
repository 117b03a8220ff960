/*
 * Runs tool_dispatcher and its text helpers against small fake tools that record what reached
 * them. Most tests dispatch through dispatch_call with one RequestContext, and that context
 * carries tool_repeat_state from one call to the next, so the order of the dispatches within a
 * test is part of what it checks. The fakes report back through shared counters, captured locals
 * or a promise, which shows whether a tool ran, on which thread and with which context. The
 * remaining tests check the canonical argument text that repeats are compared by and the progress
 * text shown on the spinner.
 */
#include "vilmep/ai/tool_dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/loop.hpp"
#include "base/aio/task.hpp"
#include "base/aio/time.hpp"
#include "base/crypto/digest.hpp"

#include "vilmep/exceptions.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::ai {
namespace {

using testing::FakeTerminalApp;
using testing::LogCapture;
using testing::SessionFixture;
using testing::TempDir;

// `params` is the text repeats are tracked by: canonical JSON for ordinary tools, a digest for
// invoke_mcp_tool.
std::string blocked(std::string_view tool, std::string_view params) {
  return "BLOCKED: Tool calls that are identical to the previous call are not allowed: " +
         std::string(tool) + " with parameters " + std::string(params) + ".";
}

// A synchronous tool that counts its runs and answers `output` (or throws when told to).
struct CountingTool {
  std::string name;
  std::string output = "ok";
  bool fail = false;
  // Shared, not plain, because tool() copies it into the function it returns: every Tool built
  // from one CountingTool adds to the same count.
  std::shared_ptr<int> runs = std::make_shared<int>(0);

  Tool tool() const {
    // Captures copies of the fields, so the Tool does not depend on this struct staying alive.
    return Tool{name, SyncToolFunction([runs = runs, output = output, fail = fail](
                                           const json::Json&, const RequestContext&) {
                  // Counted before the throw, so a failing run counts as a run.
                  ++*runs;
                  if (fail) throw std::runtime_error("tool failed");
                  return output;
                })};
  }
};

// Blocks until the call has ended. The context is passed by reference because the dispatcher keeps
// its repeat record there between calls.
std::string dispatch_call(const Tool& tool, const json::Json& args, RequestContext& context) {
  return aio::run(tool_dispatcher(tool, args, context));
}

// Call 1 runs, calls 2 and 3 are answered with a refusal, and calls 4 and 5 throw.
TEST(ToolDispatcherTest, FourIdenticalCallsRunOnceRefuseTwiceThenRaise) {
  LogCapture log;
  CountingTool view{"view_file"};
  RequestContext context;
  start_tool_call_session(context);
  // The canonical text sorts the names, so the second call below, written in the other order,
  // still counts as identical.
  const std::string key = R"({"end_line":5,"filepath":"a.py"})";

  EXPECT_EQ(dispatch_call(view.tool(), {{"filepath", "a.py"}, {"end_line", 5}}, context), "ok");
  EXPECT_EQ(dispatch_call(view.tool(), {{"end_line", 5}, {"filepath", "a.py"}}, context),
            blocked("view_file", key));
  EXPECT_EQ(dispatch_call(view.tool(), {{"filepath", "a.py"}, {"end_line", 5}}, context),
            blocked("view_file", key));
  try {
    dispatch_call(view.tool(), {{"filepath", "a.py"}, {"end_line", 5}}, context);
    ADD_FAILURE() << "the fourth identical call must raise";
  } catch (const VilmepToolCallRepeatError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Repeated tool call limit reached: view_file with parameters " + key + ".");
  }
  // Reaching the limit does not reset the record: a fifth identical call throws as well.
  EXPECT_THROW(dispatch_call(view.tool(), {{"filepath", "a.py"}, {"end_line", 5}}, context),
               VilmepToolCallRepeatError);
  EXPECT_EQ(*view.runs, 1);
  // The count covers refused and throwing calls too: 1 run, 2 refusals and 2 errors make 5.
  EXPECT_EQ(context.tool_repeat_state, (ToolRepeatState{"view_file", key, 5}));
  const std::string warning =
      "WARNING Repeated tool call detected: view_file with parameters " + key + ".";
  const std::string error =
      "ERROR Repeated tool call limit reached: view_file with parameters " + key + ".";
  // Compares the whole log, so it also proves that the first call logged nothing.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{warning, warning, error, error}));
}

// Walks one context through a chain of calls; each expectation depends on which call came just
// before it.
TEST(ToolDispatcherTest, OnlyAnUnchangedCallRightAfterTheSameCallIsRefused) {
  CountingTool view{"view_file"};
  CountingTool save{"save_file"};
  CountingTool loader{"bind_mcp_tool"};
  CountingTool broken{"patch_file", "", /*fail=*/true};
  const json::Json a{{"filepath", "a.py"}};
  const json::Json b{{"filepath", "b.py"}};
  RequestContext context;

  // The first call creates the record without a session start.
  EXPECT_EQ(dispatch_call(view.tool(), a, context), "ok");
  EXPECT_EQ(dispatch_call(view.tool(), b, context), "ok");  // changed value
  EXPECT_EQ(dispatch_call(save.tool(), b, context), "ok");  // another tool
  EXPECT_EQ(dispatch_call(view.tool(), b, context), "ok");  // another call in between
  EXPECT_EQ(dispatch_call(loader.tool(), a, context), "ok");
  // If the loader left the record alone, the last recorded call would still be view_file on b.py
  // and this one would be refused.
  EXPECT_EQ(dispatch_call(view.tool(), b, context),
            "ok");  // the loader counts as a call in between
  // One run for a.py and three for b.py.
  EXPECT_EQ(*view.runs, 4);

  // The call is recorded before the tool runs, so a failed call counts as the previous one and an
  // unchanged retry is refused without running.
  EXPECT_THROW(dispatch_call(broken.tool(), a, context), std::runtime_error);
  EXPECT_EQ(dispatch_call(broken.tool(), a, context),
            blocked("patch_file", R"({"filepath":"a.py"})"));
  EXPECT_EQ(*broken.runs, 1);

  // Starting a session clears the record, so the same failing call reaches the tool again.
  start_tool_call_session(context);
  EXPECT_THROW(dispatch_call(broken.tool(), a, context), std::runtime_error);
  EXPECT_EQ(*broken.runs, 2);
}

// Five identical calls all run, where another tool would be refused from the second and throw from
// the fourth. The output of 60000 characters is over the limit of 50000, so each answer is the
// replacement text.
TEST(ToolDispatcherTest, LoaderIsNeverRefusedButItsOutputIsLimitedAsEveryTool) {
  CountingTool loader{"bind_mcp_tool", std::string(60000, 'x')};
  const json::Json args{{"server_name", "fs"}, {"tool_name", "read"}};
  RequestContext context;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(dispatch_call(loader.tool(), args, context), over_limit_text());
  EXPECT_EQ(*loader.runs, 5);
}

TEST(ToolDispatcherTest, McpRepeatsShowTheDigestNeverTheArguments) {
  CountingTool mcp{"invoke_mcp_tool"};
  const json::Json args{{"alias", "mcp__x"},
                        {"arguments", {{"token", "s3cret"}}},
                        {"rationale", "first"},
                        {"mcp_access_policy", "read_only"}};
  // The digest is taken over the canonical text of all the arguments, with sorted names and no
  // spaces; the two raw strings join into one.
  const std::string digest = crypto::sha256_hex(
      R"({"alias":"mcp__x","arguments":{"token":"s3cret"},"mcp_access_policy":"read_only",)"
      R"("rationale":"first"})");
  RequestContext context;
  LogCapture log;

  EXPECT_EQ(dispatch_call(mcp.tool(), args, context), "ok");
  std::string refusal = dispatch_call(mcp.tool(), args, context);
  EXPECT_EQ(refusal, blocked("invoke_mcp_tool", digest));
  EXPECT_EQ(refusal.find("s3cret"), std::string::npos);
  // The refused call logs a warning, so the log has to keep the argument out as well.
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("s3cret"), std::string::npos);

  // The rationale is part of the digest: changing it alone makes a different call, which runs and
  // brings the count to 2.
  json::Json other_rationale = args;
  other_rationale["rationale"] = "second";
  EXPECT_EQ(dispatch_call(mcp.tool(), other_rationale, context), "ok");
  EXPECT_EQ(*mcp.runs, 2);
}

TEST(ToolDispatcherTest, OutputOfMoreThanTheLimitIsReplaced) {
  // Two-byte characters: the limit counts code points, not bytes.
  std::string at_limit;
  // Gives 50000 characters in 100000 bytes; a limit counted in bytes would replace this text too.
  for (int i = 0; i < 50000; ++i)
    at_limit += "\xc3\xa9";
  CountingTool exact{"view_file", at_limit};
  // One character more, 50001, is the smallest output that gets replaced.
  CountingTool over{"list_folder", at_limit + "x"};
  RequestContext context;
  EXPECT_EQ(dispatch_call(exact.tool(), json::Json::object(), context), at_limit);
  EXPECT_EQ(dispatch_call(over.tool(), json::Json::object(), context),
            "Tool output is over 50000 characters, modify your request to reduce the output "
            "length.");
}

TEST(ToolDispatcherTest, CanonicalParameterText) {
  const std::pair<json::Json, std::string> cases[] = {
      {json::parse(R"({"b": 1, "a": {"d": "\u00e9", "c": [{"z": 1, "y": 2.5}]}})"),
       R"({"a":{"c":[{"y":2.5,"z":1}],"d":"\u00e9"},"b":1})"},
      {json::parse(R"({"q": "\ud83d\ude00", "B": null, "a": true})"),
       R"({"B":null,"a":true,"q":"\ud83d\ude00"})"},
      {json::Json::object(), "{}"},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(serialize_tool_params(params), expected);
  }
  EXPECT_EQ(repeat_tracking_params("view_file", "{}"), "{}");
  // For invoke_mcp_tool the same text is replaced by its SHA-256 digest in hex.
  EXPECT_EQ(repeat_tracking_params("invoke_mcp_tool", "{}"),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(ToolDispatcherTest, ProgressTextFromTheTemplate) {
  struct Case {
    const char* action;
    json::Json args;
    const char* expected;
  };
  // {file} shows just the last part of the path, while {folder} is shown whole however long.
  // Commands and tool names are cut after 30 characters and get "...": 30 digits stay as they are,
  // a 31st character is dropped. A newline in a command becomes a space, but \r and \t stay. A
  // missing value gives empty text, and one unknown placeholder leaves the whole template
  // unfilled, {file} included.
  const Case cases[] = {
      {"reading {file}", {{"filepath", "src/deep/main.py"}}, "reading main.py"},
      {"listing {folder}",
       {{"folder_path", "src/a very long folder name over thirty"}},
       "listing src/a very long folder name over thirty"},
      {"executing `{cmd}`",
       {{"command", "123456789012345678901234567890"}},
       "executing `123456789012345678901234567890`"},
      {"executing `{cmd}`",
       {{"command", "123456789012345678901234567890X"}},
       "executing `123456789012345678901234567890...`"},
      {"executing `{cmd}`", {{"command", "ls\n-l\r\t"}}, "executing `ls -l\r\t`"},
      {"loading {tool_name} from {server_name}",
       {{"tool_name", "create_pull_request_with_reviewers"}, {"server_name", "repo-tools"}},
       "loading create_pull_request_with_revie... from repo-tools"},
      {"googling \"{query}\"", json::Json::object(), "googling \"\""},
      {"{{literal}} {server}", {{"server", "s"}}, "{literal} s"},
      // A server name shows in the one quoted form /mcp list gives it.
      {"loading {tool_name} from {server_name}",
       {{"tool_name", "t"}, {"server_name", "evil\nname"}},
       "loading t from 'evil\\nname'"},
      {"unknown {placeholder} {file}", {{"filepath", "a"}}, "unknown {placeholder} {file}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(process_action_placeholders(c.action, c.args), c.expected);
  }
  // A value of the wrong kind fails the whole step, even when the template does not use it.
  EXPECT_THROW(process_action_placeholders("reading {file}", {{"filepath", "a"}, {"url", 5}}),
               std::invalid_argument);
  // A lone closing brace is a malformed template; a literal one is written doubled.
  EXPECT_THROW(process_action_placeholders("bad } brace", json::Json::object()),
               std::invalid_argument);
}

TEST(ToolDispatcherTest, TheSpinnerShowsTheToolsActionOnlyWhileItRuns) {
  TempDir dir;
  FakeTerminalApp app;
  SessionFixture session(dir.path(), &app);
  struct Case {
    const char* what;
    std::string tool;
    json::Json args;
    std::optional<std::string> before;  // what an enclosing step shows
    // What the tool itself sees on the spinner while it runs.
    std::optional<std::string> during;
    bool fail = false;
  };
  // The tool without a template leaves the enclosing step's text in place. With a number as
  // filepath the progress text cannot be made, yet the call must not fail for it.
  const std::vector<Case> cases = {
      {"an action", "view_file", {{"filepath", "src/main.py"}}, std::nullopt, "reading main.py"},
      {"a failing tool", "view_file", {{"filepath", "b.py"}}, std::nullopt, "reading b.py", true},
      {"inside another tool's call", "view_file", {{"filepath", "c.py"}}, "outer", "reading c.py"},
      {"no template", "set_effort_estimate", {{"dev_time", 2}}, "outer", "outer"},
      {"values cannot be computed", "view_file", {{"filepath", 7}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    RequestContext context;
    app.spinner_action = c.before;
    std::optional<std::string> seen;
    // Capturing locals by reference works because dispatch_call returns only after the tool has
    // ended.
    const Tool tool{
        c.tool, AsyncToolFunction([&](json::Json, RequestContext&) -> aio::Awaitable<std::string> {
          seen = app.spinner_action;
          if (c.fail) throw std::runtime_error("tool failed");
          co_return "ok";
        })};
    try {
      dispatch_call(tool, c.args, context);
    } catch (const std::runtime_error&) {
      // Only the case told to fail may throw. An std::invalid_argument from the progress text is
      // no runtime_error, so it would escape this handler and fail the test.
      EXPECT_TRUE(c.fail) << c.what;
    }
    EXPECT_EQ(seen, c.during) << c.what;
    // The earlier text is put back, not just cleared, and after a throw as well.
    EXPECT_EQ(app.spinner_action, c.before) << c.what;
  }
}

// start_tool_call_session is not needed before a first call.
TEST(ToolDispatcherTest, ToolRunsWithoutASessionRecord) {
  CountingTool view{"view_file"};
  RequestContext context;
  EXPECT_EQ(dispatch_call(view.tool(), {{"filepath", "a.py"}}, context), "ok");
}

TEST(ToolDispatcherTest, SyncToolsRunOnAWorkerWithACopyAsyncToolsOnTheRequestContext) {
  RequestContext context = RequestContext::for_request(std::set<std::string>{"gone.py"});
  // Opened before the dispatches because the asynchronous tool below writes through
  // loaded_mcp_bridge, which has to hold an object by then.
  McpToolScope scope = context.begin_mcp_scope();
  std::thread::id worker;
  std::optional<std::set<std::string>> seen;
  Tool sync{"remove_file", SyncToolFunction([&](const json::Json&, const RequestContext& copy) {
              worker = std::this_thread::get_id();
              seen = copy.goal_delete_authorization;
              return std::string("removed");
            })};
  Tool async{
      "bind_mcp_tool",
      AsyncToolFunction([](json::Json args, RequestContext& own) -> aio::Awaitable<std::string> {
        (*own.loaded_mcp_bridge)["mcp__a"] = args;
        co_return "loaded";
      })};

  EXPECT_EQ(dispatch_call(sync, {{"filepath", "gone.py"}}, context), "removed");
  EXPECT_NE(worker, std::this_thread::get_id());
  // The copy carries the request's delete authorization to the worker.
  EXPECT_EQ(seen, (std::set<std::string>{"gone.py"}));
  EXPECT_EQ(dispatch_call(async, {{"server_name", "s"}}, context), "loaded");
  // The tool's write shows in this context, so it was given the request's own context and not a
  // copy.
  EXPECT_EQ(context.loaded_mcp_bridge, (json::Json{{"mcp__a", {{"server_name", "s"}}}}));
  context.end_mcp_scope(std::move(scope));
}

// A synchronous tool that runs until its copy of the context asks it to stop (or a minute has
// passed), and reports whether it was asked.
struct StoppableTool {
  // Atomic because the worker sets it while the loop's thread polls it; shared so that the running
  // tool keeps it alive.
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::promise<bool>> asked = std::make_shared<std::promise<bool>>();

  Tool tool() const {
    return Tool{"fetch_url", SyncToolFunction([started = started, asked = asked](
                                                  const json::Json&, const RequestContext& copy) {
                  *started = true;
                  // Bounds the wait: if no stop request comes, the tool ends by itself and reports
                  // false instead of hanging the test.
                  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                  while (!copy.stop.stop_requested() && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  // A promise takes one value, so a StoppableTool can be run once only.
                  asked->set_value(copy.stop.stop_requested());
                  return std::string("done");
                })};
  }
};

aio::Awaitable<std::string> cancel_once_started(const StoppableTool& stoppable,
                                                RequestContext& context) {
  // Spawned rather than awaited, so that this coroutine can go on and cancel the call while the
  // tool is running.
  aio::Task<std::string> task =
      aio::spawn(tool_dispatcher(stoppable.tool(), {{"url", "x"}}, context));
  auto started = [&stoppable] { return static_cast<bool>(*stoppable.started); };
  // Cancelling before the tool has started could keep it from running at all; the promise would
  // then stay unset and the test would wait on it forever.
  EXPECT_TRUE(co_await test_support::co_eventually(started));
  task.cancel();
  // Awaiting the cancelled task throws aio::Cancelled, which the test expects to come out of
  // aio::run.
  std::string answer = co_await task;
  co_return answer;
}

TEST(ToolDispatcherTest, ACancelledCallAsksItsSynchronousToolToStop) {
  StoppableTool stoppable;
  RequestContext context;
  EXPECT_THROW(aio::run(cancel_once_started(stoppable, context)), aio::Cancelled);
  // Waits for the worker's report; true means that the tool saw the stop request and did not run
  // out its minute.
  EXPECT_TRUE(stoppable.asked->get_future().get());
}

// The repeat record is written before the arguments are checked: the list is recorded as "[1]"
// with count 1 although the tool never ran.
TEST(ToolDispatcherTest, ArgumentsThatAreNotAnObjectFailAfterTheBookkeeping) {
  CountingTool view{"view_file"};
  RequestContext context;
  EXPECT_THROW(dispatch_call(view.tool(), json::Json::array({1}), context), std::invalid_argument);
  EXPECT_EQ(*view.runs, 0);
  EXPECT_EQ(context.tool_repeat_state, (ToolRepeatState{"view_file", "[1]", 1}));
}

TEST(ToolDispatcherTest, ToolErrorsPassThroughUnchanged) {
  RequestContext context;
  Tool start_goal{"start_goal",
                  AsyncToolFunction([](json::Json, RequestContext&) -> aio::Awaitable<std::string> {
                    throw VilmepAbortChat("goal started");
                    // Never reached, but it makes the lambda a coroutine, so the exception is
                    // thrown when the call is awaited and not when the function is called.
                    co_return "";
                  })};
  EXPECT_THROW(dispatch_call(start_goal, {{"goal", "g"}}, context), VilmepAbortChat);
}

}  // namespace
}  // namespace vilmep::ai
