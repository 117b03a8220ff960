/*
 * Exercises the helpers around a session: printing, returning to command input, background tasks,
 * command parsing, filling in defaults, project notes and short texts. Tests that need a project
 * or an application use the fixture, whose fake application records what it is told. Printing
 * without an application goes to standard output, so that test stays outside the fixture.
 * Coroutines run inside aio::run, and a failed task is logged by a callback that needs another
 * turn of the loop.
 */
#include "vilmep/session/utils.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminalApp;
using testing::Printed;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

class Utils : public ::testing::Test {
 protected:
  // The session receives the address of app_ and the path of dir_, so both must be declared before
  // it; they then also outlive it.
  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_{dir_.path(), &app_};
};

TEST_F(Utils, CoutPrintsThroughTheApplication) {
  cout("\nCreated x", "green");
  cout("plain");
  // A call without a colour is recorded as "default", so the application gets a style name either
  // way.
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nCreated x", "green"}, {"plain", "default"}}));
}

TEST(UtilsWithoutApp, CoutWritesPlainTextToStandardOutput) {
  ::testing::internal::CaptureStdout();
  // With no application, the colour argument adds no codes, sequences already in the text and the
  // bell are removed, and a line end is added.
  cout("\x1b[31mred\x1b[0m text\x07", "red");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "red text\n");
}

TEST_F(Utils, ReceiveCommandReturnsToCommandModeWithTheInputEnabled) {
  // The mode, the input box and the spinner all start in the opposite of the expected state, so
  // each check below proves a change.
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  app_.disable_input("Working");
  app_.spinner_action = "reading";
  receive_command();
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_FALSE(app_.input_box.disabled());
  EXPECT_FALSE(app_.spinner_action);
  // Enabling the input must be the last call to the application, so that nothing after it leaves
  // the box disabled.
  EXPECT_EQ(app_.calls.back(), (testing::Call{"enable_input", ""}));
}

aio::Awaitable<int> answer_after_yield(int v) {
  co_await aio::yield_now();
  co_return v;
}

// The exception comes after a suspension, so it is thrown while the loop is running the task and
// not while the task is being created.
aio::Awaitable<void> failing_body() {
  co_await aio::yield_now();
  throw std::runtime_error("disk full");
}

TEST_F(Utils, BackgroundTaskStartsWithoutRunningAndLogsFailures) {
  testing::LogCapture log("vilmep.utils");
  aio::run([]() -> aio::Awaitable<void> {
    aio::Task<int> task = background_task(answer_after_yield(7), "answer");
    // Creating the task only schedules it; the body first runs when this coroutine gives way at
    // co_await.
    EXPECT_FALSE(task.done());
    EXPECT_EQ(task.name(), "answer");
    const int answer = co_await task;
    EXPECT_EQ(answer, 7);
    std::vector<aio::AnyTask> failing{background_task(failing_body(), "doomed")};
    // The wait ends without rethrowing the task's exception, so the log line is where the failure
    // shows.
    co_await aio::wait_all(failing);
    co_await aio::yield_now();  // done-callbacks run from the loop
  }());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR Background task doomed failed: disk full"});
}

TEST(ParseCommand, SplitsLikeAShellWithAFallback) {
  struct Case {
    std::string line;
    std::optional<ParsedCommand> expected;
  };
  // In "/goal it's broken" the apostrophe opens a quote that never closes, so shell splitting
  // fails and the line is split at blanks, keeping the apostrophe. A line that does not start with
  // a slash, or an empty one, gives no command at all.
  const Case cases[] = {
      {"/linting set \"npm run lint\"", ParsedCommand{"/linting", {"set", "npm run lint"}}},
      {"/goal", ParsedCommand{"/goal", {}}},
      {"/testing  set  'make test'  ", ParsedCommand{"/testing", {"set", "make test"}}},
      {"/goal it's broken", ParsedCommand{"/goal", {"it's", "broken"}}},
      {"/load-goals my\\ goals.md", ParsedCommand{"/load-goals", {"my goals.md"}}},
      {"goal without slash", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_command(c.line), c.expected) << c.line;
}

TEST(CanonicalizeCommand, RemovesOnlyBlankDifferencesOutsideQuotes) {
  EXPECT_EQ(canonicalize_command("  ls   -la\tsrc  "), "ls -la src");
  EXPECT_EQ(canonicalize_command("echo 'a   b'  \"c   d\""), "echo 'a   b' \"c   d\"");
  // The blank after the backslash is part of the word and is kept; the two that follow shrink to
  // one, which leaves two blanks in the result.
  EXPECT_EQ(canonicalize_command("echo a\\   b"), "echo a\\  b");
  // Quoting and line breaks change what a shell runs, so they are kept.
  EXPECT_NE(canonicalize_command("echo '$(id)'"), canonicalize_command("echo $(id)"));
  EXPECT_NE(canonicalize_command("a\nb"), canonicalize_command("a b"));
  // An unclosed quote protects the blanks after it, so the three before x stay, but the ends of
  // the line are still trimmed.
  EXPECT_EQ(canonicalize_command(" echo 'unclosed   x "), "echo 'unclosed   x");
}

TEST(ApplyDefaults, CompletesNestedMapsAndKeepsPresentValues) {
  const json::Json values = json::parse(R"({"logging": true, "balance": {"auto_charge": false}})");
  const json::Json defaults = json::parse(
      R"({"login": {"auto": true}, "balance": {"auto_charge": true, "charge_amount": 10}})");
  // Present values keep their place and win: auto_charge stays false although its default is true.
  // Missing keys are appended at their own level, charge_amount inside balance and login at the
  // end.
  EXPECT_EQ(json::dumps_line(apply_defaults(values, defaults)),
            R"({"logging": true, "balance": {"auto_charge": false, "charge_amount": 10}, )"
            R"("login": {"auto": true}})");
  // The default for login is a map but the value is a number; the two cannot be merged, so the
  // present value is kept unchanged.
  EXPECT_EQ(apply_defaults(json::parse(R"({"login": 5})"), defaults)["login"], 5);
}

TEST_F(Utils, LastGoalRoundTripsUnderTheProjectRoot) {
  EXPECT_EQ(load_last_goal(), "");
  // The goal spans two lines, the second starting with "#", and must come back unaltered, with
  // neither line treated as a comment.
  save_last_goal("Add a --verbose flag\n#yolo");
  save_last_proposal("# Plan");
  EXPECT_EQ(load_last_goal(), "Add a --verbose flag\n#yolo");
  EXPECT_EQ(testing::read_file(dir_ / ".vilmep/last_proposal.md"), "# Plan");
}

TEST_F(Utils, InitialisedOnceTheSetUpHasWrittenTheIgnoreFileAndCompleted) {
  struct Case {
    const char* what;
    std::vector<const char*> files;
    bool initialised;
  };
  const std::vector<Case> cases = {
      {"a new project", {}, false},
      {"after a settings command", {".vilmeprc"}, false},
      {"after the set-up", {".vilmeprc", ".vilmepignore"}, true},
      {"the configuration removed later", {".vilmepignore"}, true},
      {"a set-up begun and not completed",
       {".vilmeprc", ".vilmepignore", ".vilmep/setup_pending"},
       false},
  };
  for (const Case& c : cases) {
    // All three files are cleared before each case, so a leftover ignore file cannot make a later
    // case look initialised.
    fs::remove(dir_ / ".vilmeprc");
    fs::remove(dir_ / ".vilmepignore");
    fs::remove(dir_ / ".vilmep/setup_pending");
    for (const char* name : c.files)
      write_file(dir_ / name, "{}");
    EXPECT_EQ(is_initialised(), c.initialised) << c.what;
  }
}

TEST_F(Utils, DevRateComesFromTheProjectConfiguration) {
  // The rate is 50 when no configuration is loaded, and also when the value is null or negative;
  // 72.5 shows that fractions are kept.
  EXPECT_EQ(get_dev_rate(), 50);
  get_project_state().project_config = json::parse(R"({"dev_rate": null})");
  EXPECT_EQ(get_dev_rate(), 50);
  get_project_state().project_config = json::parse(R"({"dev_rate": 72.5})");
  EXPECT_EQ(get_dev_rate(), 72.5);
  get_project_state().project_config = json::parse(R"({"dev_rate": -1})");
  EXPECT_EQ(get_dev_rate(), 50);
}

TEST(UtilsTexts, FormatsAndPromptTexts) {
  EXPECT_EQ(format_hours_to_h_m(1.5), "1h 30m");
  EXPECT_EQ(format_hours_to_h_m(0.01), "0h 1m");
  // Minutes are rounded before being split into hours: 26.999 hours is 1619.94 minutes, rounded to
  // 1620, which gives 27h 0m and not 26h 60m. In the same way 0.01 hours is 0.6 minutes and
  // becomes one minute, and a negative time is shown as zero.
  EXPECT_EQ(format_hours_to_h_m(26.999), "27h 0m");
  EXPECT_EQ(format_hours_to_h_m(-2), "0h 0m");
  EXPECT_EQ(print_clarification({}), "");
  // A blank line stands between two pairs, while the last pair ends with a single line break.
  EXPECT_EQ(
      print_clarification({{"Which DB?", "SQLite"}, {"Tests?", "No"}}),
      "**Question:** Which DB?\n**Answer:** SQLite\n\n**Question:** Tests?\n**Answer:** No\n");
  EXPECT_EQ(collate_deltas({{"a.py", false, "Added x"}, {"b.py", true, "Unused"}}),
            "- a.py: Added x\n- b.py (deleted): Unused\n");
  for (std::string_view t : {"text/plain", "text/x-c++", "application/json",
                             "application/vnd.api+json", "image/svg+xml", "application/x-sh"}) {
    EXPECT_TRUE(is_text_mime(t)) << t;
  }
  for (std::string_view t :
       {"image/png", "application/octet-stream", "application/pdf", "application/zip"}) {
    EXPECT_FALSE(is_text_mime(t)) << t;
  }
  const Environment env = detect_environment();
  // These values hold on Linux only, so this test expects to run there.
  EXPECT_EQ(env.os, "Linux");
  EXPECT_EQ(env.shell, "/bin/sh");
}

TEST(UtilsTexts, AgentsFileContents) {
  TempDir dir;
  EXPECT_EQ(get_agents_file_contents(dir.path()), "");
  write_file(dir / "AGENTS.md", "Use tabs.\n");
  EXPECT_EQ(get_agents_file_contents(dir.path()), "Use tabs.\n");
}

}  // namespace
}  // namespace vilmep
