// The unrestricted shell tool with a scripted terminal and the real /bin/sh: the fixed decision
// order, the Y/G/D/R prompt, unattended and full-auto refusals, the reset key, and a time-out
// that ends the command's whole process tree.
#include "vilmep/ai/tools/unrestricted_shell.hpp"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"
#include "base/process/program_table.hpp"

#include "vilmep/ai/tools/shell_policy.hpp"
#include "vilmep/confinement/own_programs.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/hidden_characters.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/ai/tools/shell_tools_test_support.hpp"

namespace vilmep::ai::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::ran;
using testing::Call;
using testing::FakeTerminalApp;
using testing::Printed;
using testing::SessionFixture;
using testing::TempDir;

constexpr std::string_view kRefused = "BLOCKED: Command `touch` is not authorised.";

// The prompt for "touch made.txt" with the reason "Make a file".
const std::vector<Printed> kPrompt = {
    {"\nVilmep needs your permission to run the following shell command:", "white"},
    {"\ntouch made.txt", "blue"},
    {"\nReason: Make a file", "white"},
    {"\nIf allowed, it runs unconfined: with your own permissions, it can read and write every "
     "file you can and reach the network.",
     "yellow"},
    {"\nGrant permission?", "default"},
    {"  (Y) Yolo, allow all commands for this goal.", "green"},
    {"  (G) Grant, just for this goal.", "yellow"},
    {"  (D) Deny, do not run the command.", "red"},
    {"  (R) Deny, and provide a reason.", "red"},
    {"\nCtrl+R to reset.", "white"},
};

const std::vector<Call> kChoiceCalls = {
    {"get_choice", "y,g,d,r"},
    {"enable_input", "Press 'Y' or 'G' or 'D' or 'R' to make your choice"},
    {"disable_input", "Continuing"},
};

std::vector<Printed> with(std::vector<Printed> printed, std::vector<Printed> more) {
  printed.insert(printed.end(), more.begin(), more.end());
  return printed;
}

class UnrestrictedShellTest : public ::testing::Test {
 protected:
  std::string run(std::string command, std::string reason = "Make a file",
                  ShellToolOptions options = {}) {
    return aio::run(unrestricted_shell(std::move(command), std::move(reason), options));
  }
  Issue& issue() { return *session_.store.workflow.issue; }
  std::set<std::string>& grants() { return session_.store.workflow.approved_shell_commands; }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_{dir_.path(), &app_};
};

TEST_F(UnrestrictedShellTest, DecidesInTheFixedOrderAndAsksOnlyAtTheEnd) {
  const std::string made = ran("touch made.txt", "");
  const std::string denied_with_reason =
      "PERMISSION DENIED - The user provided the following reason for denying permission:\n\n"
      "too risky";
  const struct {
    const char* what;
    bool yolo = false;
    bool full_auto = false;
    bool cli_goal = false;
    bool granted = false;
    std::string command = "touch made.txt";
    std::vector<std::string> choices;
    std::vector<std::string> inputs;
    std::string answer;
    bool runs = false;
    std::vector<Printed> printed;
    bool yolo_after = false;
    std::set<std::string> grants_after;
  } cases[] = {
      {.what = "yolo mode runs at once",
       .yolo = true,
       .full_auto = true,
       .cli_goal = true,
       .answer = made,
       .runs = true,
       .yolo_after = true},
      {.what = "a granted command with other blanks runs at once",
       .cli_goal = true,
       .granted = true,
       .command = "  touch   made.txt ",
       .answer = ran("touch   made.txt", ""),
       .runs = true,
       .grants_after = {"touch made.txt"}},
      {.what = "what the policy allows runs, also unattended",
       .cli_goal = true,
       .command = "echo hi",
       .answer = ran("echo hi", "hi\n")},
      {.what = "full-auto refuses with the policy's message, before the unattended check",
       .full_auto = true,
       .cli_goal = true,
       .answer = shell_error("touch made.txt", kRefused)},
      {.what = "an unattended goal refuses without a prompt",
       .cli_goal = true,
       .answer = shell_error("touch made.txt", kUnattendedShellRefusal)},
      {.what = "Y: yolo for the goal",
       .choices = {"y"},
       .answer = made,
       .runs = true,
       .printed = with(
           kPrompt, {{"\nYOLO mode enabled for this goal. All commands will be allowed: this one "
                      "runs unconfined, as you allowed it; later ones run without asking, still "
                      "confined.",
                      "yellow"}}),
       .yolo_after = true},
      {.what = "G: a grant for the goal",
       .choices = {"g"},
       .answer = made,
       .runs = true,
       .printed = kPrompt,
       .grants_after = {"touch made.txt"}},
      {.what = "D: the policy's message",
       .choices = {"d"},
       .answer = shell_error("touch made.txt", kRefused),
       .printed = kPrompt},
      {.what = "R: the typed reason, trimmed",
       .choices = {"r"},
       .inputs = {"  too risky \n"},
       .answer = shell_error("touch made.txt", denied_with_reason),
       .printed = with(kPrompt, {{"\nPlease provide a reason for the denial:", "default"},
                                 {"\nDenial reason: too risky", "blue"}})},
      {.what = "R with a blank reason: the policy's message",
       .choices = {"r"},
       .inputs = {"   "},
       .answer = shell_error("touch made.txt", kRefused),
       .printed = with(kPrompt, {{"\nPlease provide a reason for the denial:", "default"}})},
      {.what = "an empty command even in yolo mode",
       .yolo = true,
       .command = "   ",
       .answer = shell_error("", "Empty command received."),
       .yolo_after = true},
      {.what = "an unclosed quote even in yolo mode",
       .yolo = true,
       .command = "touch 'made.txt",
       .answer = shell_error("touch 'made.txt", "Error running the command"),
       .yolo_after = true},
  };
  for (const auto& c : cases) {
    issue().yolo.set(c.yolo);
    issue().full_auto = c.full_auto;
    session_.store.cli_options =
        c.cli_goal ? json::Json{{"goal", "goals.md"}} : json::Json::object();
    grants().clear();
    if (c.granted) grants().insert("touch made.txt");
    app_.choices.assign(c.choices.begin(), c.choices.end());
    app_.inputs.assign(c.inputs.begin(), c.inputs.end());
    app_.printed.clear();
    fs::remove(dir_ / "made.txt");

    EXPECT_EQ(run(c.command), c.answer) << c.what;
    EXPECT_EQ(fs::exists(dir_ / "made.txt"), c.runs) << c.what;
    EXPECT_EQ(app_.printed, c.printed) << c.what;
    EXPECT_EQ(issue().yolo.get(), c.yolo_after) << c.what;
    EXPECT_EQ(grants(), c.grants_after) << c.what;
    EXPECT_TRUE(app_.choices.empty() && app_.inputs.empty()) << c.what;
  }
}

TEST_F(UnrestrictedShellTest, ADenialWithAReasonTakesTheInputBoxForText) {
  app_.choices = {"r"};
  app_.inputs = {"no"};
  run("touch made.txt");
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::WAITING_FOR_TEXT);
  std::vector<Call> expected = kChoiceCalls;
  expected.insert(expected.end(),
                  {{"enable_input", "Enter your reason here (Ctrl+S/Ctrl+Enter to submit)"},
                   {"wait_for_input", ""},
                   {"disable_input", "Continuing"}});
  EXPECT_EQ(app_.calls, expected);
}

TEST_F(UnrestrictedShellTest, AnswersOnceThenLaterCommandsFollowTheAnswer) {
  app_.choices = {"g"};
  EXPECT_EQ(run("touch made.txt"), ran("touch made.txt", ""));
  // The grant covers the same command only; another refused command asks again.
  EXPECT_EQ(run("touch   made.txt"), ran("touch   made.txt", ""));
  app_.choices = {"y"};
  EXPECT_EQ(run("touch other.txt"), ran("touch other.txt", ""));
  // Yolo mode: no further prompt (an unscripted choice would fail the call).
  EXPECT_EQ(run("touch third.txt"), ran("touch third.txt", ""));
  EXPECT_EQ(app_.calls.size(), 2 * kChoiceCalls.size());
}

// Yes to all ends the questions, not the confinement, and the line says so; a command approved
// to run later (a test command found) is not run now, so no unconfined run is named.
TEST_F(UnrestrictedShellTest, TheYoloLineSaysLaterCommandsStillRunConfined) {
  app_.choices = {"y"};
  EXPECT_EQ(aio::run(approve_shell_command("touch made.txt", "Make a file")), std::nullopt);
  EXPECT_EQ(app_.printed.back(),
            (Printed{"\nYOLO mode enabled for this goal. All commands will be allowed: they run "
                     "without asking, still confined.",
                     "yellow"}));
  EXPECT_FALSE(fs::exists(dir_ / "made.txt"));
}

// The command and the reason are the model's text: each shows on its one line, with every line
// break, control, bidirectional and zero-width character as its escape, so that no line can be
// forged and nothing can hide what runs.
TEST_F(UnrestrictedShellTest, ThePromptShowsModelTextEscaped) {
  const struct {
    std::string command, reason;
    std::string shown_command, shown_reason;
  } cases[] = {
      {"touch made.txt",
       "Make \x1b]0;owned\x07"
       "a \x1b[31mfile\r",
       "touch made.txt", "Make \\x1b]0;owned\\x07a \\x1b[31mfile\\r"},
      {"touch made.txt", "Tidy\n\ntouch notes.txt", "touch made.txt", "Tidy\\n\\ntouch notes.txt"},
      {"touch a\ntouch b", "Two", "touch a\\ntouch b", "Two"},
      {"touch \u202etxt.hs", "RTL \u2066x\u2069 zero\u200bwidth", "touch \\u202etxt.hs",
       "RTL \\u2066x\\u2069 zero\\u200bwidth"},
      // A written "\n" never looks like a line break.
      {"printf 'a\\nb'", "One line\\nnot two", "printf 'a\\\\nb'", "One line\\\\nnot two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown_reason);
    app_.printed.clear();
    app_.choices = {"d"};
    run(c.command, c.reason);
    ASSERT_GE(app_.printed.size(), 3u);
    EXPECT_EQ(app_.printed.at(1), (Printed{"\n" + c.shown_command, "blue"}));
    EXPECT_EQ(app_.printed.at(2), (Printed{"\nReason: " + c.shown_reason, "white"}));
  }
}

TEST_F(UnrestrictedShellTest, ThePromptShowsEveryInvisibleCharacter) {
  for (const testing::HiddenCharacter& c : testing::hidden_characters()) {
    SCOPED_TRACE(c.name);
    app_.printed.clear();
    app_.choices = {"d"};
    run("touch a" + c.text + "b", "Make " + c.text);
    ASSERT_GE(app_.printed.size(), 3u);
    EXPECT_EQ(app_.printed.at(1), (Printed{"\ntouch a" + c.escape + "b", "blue"}));
    EXPECT_EQ(app_.printed.at(2), (Printed{"\nReason: Make " + c.escape, "white"}));
  }
}

TEST_F(UnrestrictedShellTest, TheResetKeyEndsThePromptAndChangesNothing) {
  app_.block_when_unscripted = true;
  const bool cancelled = aio::run([](FakeTerminalApp& app) -> aio::Awaitable<bool> {
    aio::Task<std::string> call = aio::spawn(unrestricted_shell("touch made.txt", "Make a file"));
    while (!app.input_future)
      co_await aio::yield_now();
    app.input_future->cancel();  // what the reset key does
    std::vector<aio::AnyTask> tasks{call};
    co_await aio::wait_all(tasks);
    co_return call.cancelled();
  }(app_));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(issue().yolo.get());
  EXPECT_TRUE(grants().empty());
  EXPECT_FALSE(fs::exists(dir_ / "made.txt"));
}

// The process ids as this host sees them: a run the person approves at the prompt runs
// unconfined (the confined command's tree is checked with the confinement).
TEST_F(UnrestrictedShellTest, ATimeOutEndsTheWholeProcessTree) {
  const fs::path pid_file = dir_ / "grandchild.pid";
  const std::string command =
      "sh -c 'echo $$ > grandchild.pid; exec sleep 600' & echo started; wait";
  // A loaded machine may not have started the grandchild within a short limit: allow longer.
  for (const auto limit : {500ms, 2000ms, 8000ms}) {
    grants().clear();
    app_.choices.assign({"g"});
    const json::Json result = json::parse(run(command, "Wait", {.timeout = limit}));
    EXPECT_EQ(result["timed_out"], true);
    if (fs::exists(pid_file) && !testing::read_file(pid_file).empty()) break;
  }
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(test_support::dies_within(grandchild, 5s));
}

TEST_F(UnrestrictedShellTest, AReadOutsideTheProjectIsAskedForFirst) {
  const TempDir elsewhere;
  testing::write_file(elsewhere / "secret.txt", "token\n");
  const std::string path = (elsewhere / "secret.txt").string();
  const std::string command = "cat " + path;
  const std::string refusal = "BLOCKED: The path '" + path + "' is outside the project root.";
  issue().full_auto = true;
  EXPECT_EQ(run(command, "Read"), shell_error(command, refusal));
  issue().full_auto = false;
  app_.choices.assign({"d"});
  EXPECT_EQ(run(command, "Read"), shell_error(command, refusal));
  app_.choices.assign({"g"});
  EXPECT_EQ(run(command, "Read"), ran(command, "token\n"));
}

// What runs without a look at the command (yolo) runs confined: a file outside the project is not
// there; the same command approved at the prompt runs unconfined.
TEST_F(UnrestrictedShellTest, OnlyWhatThePersonApprovedRunsUnconfined) {
  const TempDir elsewhere;
  testing::write_file(elsewhere / "secret.txt", "token\n");
  const std::string path = (elsewhere / "secret.txt").string();
  issue().yolo.set(true);
  const json::Json yolo = json::parse(run("cat " + path, "Read"));
  EXPECT_EQ(yolo["stdout"], "") << yolo;
  EXPECT_NE(yolo["returncode"], 0);
  issue().yolo.set(false);

  app_.choices.assign({"g"});
  EXPECT_EQ(run("cat " + path, "Read"), ran("cat " + path, "token\n"));
  EXPECT_NE(app_.printed_text().find("it runs unconfined"), std::string::npos);

  // The grant lets it run again without a prompt, and nobody looks at that run: it is confined.
  const json::Json again = json::parse(run("cat " + path, "Read"));
  EXPECT_EQ(again["stdout"], "") << again;
  EXPECT_NE(again["returncode"], 0);
}

// A confined command of the model plants a program in a PATH folder of the project; the user then
// approves a command naming it. The approved run, unconfined, starts the program of the folder
// vilmep trusts, never the planted one, and the question names the entries left out. Control: a
// shell with the same PATH starts the planted program.
TEST_F(UnrestrictedShellTest, AnApprovedCommandNeverRunsAProgramAConfinedCommandPlanted) {
  const TempDir tools;
  const fs::path marker = tools / "planted-ran";
  testing::write_file(tools / "bin/fetch-page", "#!/bin/sh\necho genuine\n");
  fs::permissions(tools / "bin/fetch-page", fs::perms::owner_all);
  const std::string trusted = (tools / "bin").string() + ":/usr/bin:/bin";
  const char* own = std::getenv("PATH");
  const std::string before = own != nullptr ? own : "/usr/bin:/bin";
  const struct {
    const char* layout;
    std::string folder;  // where the model's command plants, from the project
    std::string entry;   // the PATH entry that leads there
  } layouts[] = {
      {"node_modules/.bin as direnv writes it", "node_modules/.bin",
       (dir_ / "node_modules/.bin").string()},
      {"a relative entry", "node_modules/.bin", "./node_modules/.bin"},
      {"an activated .venv", ".venv/bin", (dir_ / ".venv/bin").string()},
      {"an empty entry", ".", ""},
  };
  testing::ScopedEnv env;
  testing::ScopedCwd cwd(dir_.path());
  // The program table is the process's: later tests find it as it was.
  struct Restore {
    std::string path;
    ~Restore() { process::set_up_programs({.path = path}); }
  } restore_table{before};
  for (const auto& l : layouts) {
    const std::string path = l.entry + ":" + trusted;
    env.set("PATH", path);
    set_up_own_programs(dir_.path(), {});
    const std::string plant = "mkdir -p " + l.folder + " && printf '#!/bin/sh\\necho planted\\n" +
                              "touch " + marker.string() + "\\n' > " + l.folder +
                              "/fetch-page && chmod +x " + l.folder + "/fetch-page";
    const ShellResult planted = aio::run(
        run_shell_command(plant, {.timeout = 60s, .origin = CommandOrigin::kModel}));
    ASSERT_EQ(planted.returncode, 0) << l.layout << ": " << planted.stderr_text;
    ASSERT_TRUE(fs::exists(dir_ / l.folder / "fetch-page")) << l.layout;
    const process::Result shell = process::run(
        {.argv = {"/bin/sh", "-c", "fetch-page"}, .cwd = dir_.path().string(),
         .env_set = {{"PATH", path}}});
    EXPECT_EQ(shell.out, "planted\n") << l.layout;  // the control
    fs::remove(marker);

    app_.clear_output();
    app_.choices.assign({"g"});
    EXPECT_EQ(run("fetch-page", "Fetch the example page"), ran("fetch-page", "genuine\n"))
        << l.layout;
    EXPECT_FALSE(fs::exists(marker)) << l.layout;
    EXPECT_NE(app_.printed_text().find("It runs without these PATH entries, where a confined "
                                       "command or the model may have put programs: " +
                                       (l.entry.empty() ? std::string("\"\"") : l.entry)),
              std::string::npos)
        << l.layout << ": " << app_.printed_text();
    grants().clear();
    fs::remove(dir_ / l.folder / "fetch-page");
  }
}

}  // namespace
}  // namespace vilmep::ai::tools
