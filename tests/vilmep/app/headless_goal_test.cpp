// The unattended goal run against the real goal workflow, scripted models and
// the backend stand-in, with the recording terminal application.
#include "vilmep/app/headless_goal.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/files/unique_fd.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/app/entry_point.hpp"
#include "vilmep/config/settings_store.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/hidden_characters.hpp"
#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

const Call kRunningGoal{"disable_input", "Running goal from CLI"};

class HeadlessGoal : public GoalWorkflowTest {
 protected:
  HeadlessGoal() {
    models_.plan = proposal_plan({"hello.txt"}, 3);
    models_.writes = {{"save_file", {{"filepath", "hello.txt"}, {"contents", "hi\n"}}}};
    models_.deltas = json::Json::array({delta("hello.txt", "Added the greeting.")});
    git_.init(root());
  }

  // Writes the goal file and puts it, and --exit when asked, into the
  // command-line options.
  void goal_file(const std::string& text, bool exit) {
    write_file(goal_path(), text);
    session().cli_options["goal"] = goal_path().string();
    if (exit) session().cli_options["exit"] = true;
  }
  fs::path goal_path() const { return dir_.path() / "g.md"; }

  // Runs headless_goal to its end and answers what it wrote to standard error.
  std::string run_headless() {
    ::testing::internal::CaptureStderr();
    run_and_drain(headless_goal());
    return ::testing::internal::GetCapturedStderr();
  }

  bool called(const Call& call) const {
    for (const Call& c : app_.calls)
      if (c == call) return true;
    return false;
  }
};

// Every way the goal never starts: nothing to run, a file that cannot be read,
// no signed-in user.
TEST_F(HeadlessGoal, GoalsThatNeverStart) {
  struct Case {
    std::string name;
    std::optional<std::string> goal;  // the "goal" entry; "{dir}" is a folder
    bool exit;
    bool signed_in;
    std::vector<Printed> printed;
    std::string stderr_text;  // "{path}" stands for the goal entry
    std::string log;          // a captured log line that must appear
  };
  const std::string no_login = "\nAutomatic login failed; aborting CLI goal: {path}";
  const std::vector<Case> cases = {
      {"no goal entry", std::nullopt, true, true, {}, "", ""},
      {"empty goal entry", "", true, true, {}, "", ""},
      {"a folder",
       "{dir}",
       true,
       true,
       {{"\nFailed to read goal file: {path}", "red"}},
       "Error: failed to read goal file {path}: {path}: Is a directory\n",
       "ERROR Error reading CLI goal file {path}: {path}: Is a directory"},
      {"a folder without --exit",
       "{dir}",
       false,
       true,
       {{"\nFailed to read goal file: {path}", "red"}},
       "Error: failed to read goal file {path}: {path}: Is a directory\n",
       ""},
      {"not signed in", "g.md", true, false, {{no_login, "red"}}, no_login + "\n", ""},
      {"not signed in, no --exit", "g.md", false, false, {{no_login, "red"}}, no_login + "\n", ""},
  };
  fs::create_directories(dir_.path() / "folder");
  write_file(goal_path(), "Add a greeting #full-auto");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.printed.clear();
    app_.calls.clear();
    app_.exit_count = 0;
    log_.clear();
    session().cli_options = json::Json{{"no_index", true}};
    std::string path;
    if (c.goal) {
      path = *c.goal == "{dir}" ? (dir_.path() / "folder").string()
             : c.goal->empty()  ? ""
                                : goal_path().string();
      session().cli_options["goal"] = path;
    }
    if (c.exit) session().cli_options["exit"] = true;
    session().auth.user_id = c.signed_in ? std::optional<std::string>(kUserId) : std::nullopt;
    get_workflow_state().goal_status = GoalStatus::FAILURE;
    auto fill = [&path](const std::string& s) { return text::replace(s, "{path}", path); };

    const std::string err = run_headless();

    std::vector<Printed> printed;
    for (const Printed& p : c.printed)
      printed.push_back({fill(p.text), p.style, {}});
    EXPECT_EQ(app_.printed, printed);
    EXPECT_EQ(err, fill(c.stderr_text));
    if (!c.log.empty()) {
      EXPECT_THAT(log_.lines(), Contains(HasSubstr(fill(c.log))));
    }
    const bool closes = c.exit && !c.printed.empty();
    EXPECT_EQ(app_.exit_count, closes ? 1 : 0);
    EXPECT_FALSE(called(kRunningGoal));
    EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::FAILURE);
    EXPECT_TRUE(models_.asked.empty());
  }
}

// A goal file with nothing to do, more than the models take, bytes that are not text or no
// regular file at all is refused before any model call: status FAILURE (exit status 1), the
// cause on the screen and on standard error, nothing written.
TEST_F(HeadlessGoal, GoalsRefusedBeforeAnyModelCall) {
  struct Case {
    std::string name;
    std::string text;  // the goal file's bytes; "{fifo}": a named pipe instead
    std::string stderr_text;
  };
  std::string long_goal = "Add a greeting";
  for (int i = 0; i < 110000; ++i)
    long_goal += " word";
  const std::string no_text =
      "CLI goal refused. The goal has no text: it holds only directives or blank lines.\n";
  const std::vector<Case> cases = {
      {"empty", "", no_text},
      {"a lone #", "#\n", no_text},
      {"directives only", "#full-auto #focus(src/**)\n\n  #yolo\n", no_text},
      {"too long", long_goal,
       "CLI goal refused. The goal is too long for the models: 110,003 tokens, the limit is "
       "100,000.\n"},
      {"invalid UTF-8", "Add a \xff greeting",
       "Error: failed to read goal file {path}: {path} is not valid UTF-8 (byte offset 6)\n"},
      {"a folder", "{folder}", "Error: failed to read goal file {path}: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.exit_count = 0;
    fs::remove(goal_path());
    session().cli_options = json::Json{{"no_index", true}};
    if (c.text == "{folder}") {
      fs::create_directory(goal_path());
      session().cli_options["goal"] = goal_path().string();
      session().cli_options["exit"] = true;
    } else {
      goal_file(c.text, true);
    }
    get_workflow_state().goal_status = GoalStatus::SUCCESS;

    const std::string err = run_headless();
    fs::remove(goal_path());

    EXPECT_THAT(
        err, ::testing::StartsWith(text::replace(c.stderr_text, "{path}", goal_path().string())));
    EXPECT_NE(get_workflow_state().goal_status, GoalStatus::SUCCESS);
    EXPECT_EQ(app_.exit_count, 1);
    EXPECT_TRUE(models_.asked.empty());
    EXPECT_FALSE(called(kRunningGoal));
    EXPECT_FALSE(fs::exists(root() / "hello.txt"));
  }
}

// A goal from a pipe (a named pipe with its writer, as "--goal <(...)" gives) is read to its end,
// and a byte-order mark before it never reaches the model.
TEST_F(HeadlessGoal, AGoalFromAPipeIsReadWithoutItsByteOrderMark) {
  ASSERT_EQ(::mkfifo(goal_path().c_str(), 0600), 0);
  session().cli_options =
      json::Json{{"no_index", true}, {"goal", goal_path().string()}, {"exit", true}};
  std::thread writer([path = goal_path()] {
    // The writer opens once the goal's reader has: a pipe without a reader refuses it.
    files::UniqueFd fd;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fd && std::chrono::steady_clock::now() < until) {
      fd.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (!fd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string goal =
        "\xEF\xBB\xBF"
        "Add a greeting #full-auto\n";
    if (fd) EXPECT_EQ(::write(fd.get(), goal.data(), goal.size()), ssize_t(goal.size()));
  });
  const std::string err = run_headless();
  writer.join();
  EXPECT_EQ(err, "CLI goal completed successfully.\n");
  EXPECT_EQ(read_file(root() / "hello.txt"), "hi\n");
  ASSERT_FALSE(models_.prompts.empty());
  bool named = false;
  for (const std::string& prompt : models_.prompts) {
    EXPECT_EQ(prompt.find("\xEF\xBB\xBF"), std::string::npos);
    named = named || prompt.find("Add a greeting") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

TEST_F(HeadlessGoal, WaitsForTheSignInTaskBeforeTestingIt) {
  struct Case {
    bool sign_in_fails;
    std::string stderr_text;
  };
  goal_file("Add a greeting\r\nfile #full-auto", true);
  session().auth.user_id.reset();
  const std::string no_login =
      "\nAutomatic login failed; aborting CLI goal: " + goal_path().string() + "\n";
  for (const Case& c : {Case{true, no_login}, Case{false, "CLI goal completed successfully.\n"}}) {
    SCOPED_TRACE(c.sign_in_fails);
    app_.exit_count = 0;
    log_.clear();
    auto sign_in_later = [](bool fails) -> aio::Awaitable<void> {
      co_await aio::yield_now();
      if (fails) throw std::runtime_error("no saved login");
      get_state().auth.user_id = kUserId;
    };
    auto body = [&]() -> aio::Awaitable<void> {
      session().tasks.auto_login_task = aio::spawn(sign_in_later(c.sign_in_fails));
      co_await headless_goal();
      co_await drain_background_tasks();
    };
    ::testing::internal::CaptureStderr();
    run(body());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.stderr_text);
    EXPECT_EQ(app_.exit_count, 1);
    const std::vector<std::string> lines = log_.lines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("DEBUG auto_login_task raised an exception");
    });
    EXPECT_EQ(logged, c.sign_in_fails);
  }
  EXPECT_EQ(issue().goal, "Add a greeting\nfile");
}

TEST_F(HeadlessGoal, OutcomeLinesAndClosing) {
  struct Case {
    std::string name;
    bool exit;
    bool model_fails;
    GoalStatus status;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {"success", true, false, GoalStatus::SUCCESS, "CLI goal completed successfully.\n"},
      // The cause, as the screen gives it.
      {"failure", true, true, GoalStatus::FAILURE, "CLI goal failed. model down for Selections\n"},
      {"success without --exit", false, false, GoalStatus::SUCCESS, ""},
      {"failure without --exit", false, true, GoalStatus::FAILURE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each successful run writes the greeting anew: a rewrite with the same bytes is no change.
    if (!c.model_fails) fs::remove(root() / "hello.txt");
    app_.calls.clear();
    app_.exit_count = 0;
    models_.failing = c.model_fails ? std::set<std::string>{"Selections"} : std::set<std::string>{};
    session().cli_options = json::Json{{"no_index", true}};
    goal_file("Add a greeting #full-auto", c.exit);

    app_.printed.clear();
    const std::string err = run_headless();

    EXPECT_EQ(get_workflow_state().goal_status, c.status);
    EXPECT_EQ(err, c.stderr_text);
    if (c.status == GoalStatus::FAILURE) {
      EXPECT_THAT(app_.printed,
                  Contains(Printed{"\nFailed to complete goal. model down for Selections", "red"}));
    }
    EXPECT_EQ(app_.exit_count, c.exit ? 1 : 0);
    ASSERT_FALSE(app_.calls.empty());
    EXPECT_EQ(app_.calls.front(), kRunningGoal);
    EXPECT_TRUE(get_workflow_state().current_goal_task.valid());
    EXPECT_TRUE(get_workflow_state().current_goal_task.done());
  }
  EXPECT_EQ(read_file(root() / "hello.txt"), "hi\n");
}

// A script reads standard error: a failed goal's files left changed are there too, under its
// outcome line, as the screen gives them.
TEST_F(HeadlessGoal, AFailureNamesTheFilesItLeftChangedOnStandardError) {
  write_file(root() / ".vilmeprc", R"({"testing": {"enabled": true, "command": "exit 3"}})");
  config::load_project_config();
  models_.failing = {"FailedTestFilesList"};  // the test repair gives up: the tests still fail
  session().cli_options = json::Json{{"no_index", true}};
  goal_file("Add a greeting #full-auto", true);

  const std::string err = run_headless();

  EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::FAILURE);
  EXPECT_EQ(err,
            "CLI goal failed. The tests do not pass.\n"
            "The goal left these files changed, not committed:\n"
            "  - hello.txt (new: restoring deletes it)\n"
            "Restore them by deleting the new files.\n");
  EXPECT_THAT(app_.printed, Contains(Printed{"Restore them by deleting the new files.", "white"}));
  EXPECT_EQ(app_.exit_count, 1);
}

// A goal none of whose writes landed does not report success: the user saved the planned file
// after the goal began, so the model's save of it, never having read it, is refused. The run
// ends unsuccessfully with the cause as its last line, and the user's file stays.
TEST_F(HeadlessGoal, AGoalThatChangedNoFileFails) {
  const fs::path hello = root() / "hello.txt";
  write_file(hello, "hello\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "hello"});
  providers_.set_tool_script([this, hello](const ProviderCallRecord& call) {
    if (ScriptedModels::format_of(call) != "GoalDeltas") return std::vector<ScriptedToolCall>{};
    write_file(hello, "hello\n# the user's line\n");
    return models_.writes;
  });
  session().cli_options = json::Json{{"no_index", true}};
  goal_file("Add a greeting #full-auto", true);

  const std::string err = run_headless();

  EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::FAILURE);
  EXPECT_EQ(err, "CLI goal failed. The model reported changes, but no file was changed.\n");
  EXPECT_EQ(read_file(hello), "hello\n# the user's line\n");
  EXPECT_EQ(app_.exit_count, 1);
}

// A goal whose command writes only files git ignores (it replaces the user's .env and removes
// secret.key) has changed them: it succeeds and names them, and its due commit, which cannot
// hold them, is said not to be made, with the unattended run's status for that. When its tests
// fail, the failure names them among the files it left changed, with the copy that restores
// .env.
TEST_F(HeadlessGoal, WritesToIgnoredFilesAreTheGoalsChanges) {
  write_file(root() / ".gitignore", ".env\nsecret.key\n.vilmep/\n");
  git({"add", ".gitignore"});
  git({"commit", "-q", "-m", "ignore"});
  models_.plan = proposal_plan({".env"}, 1);
  models_.deltas = json::Json::array({delta(".env", "Pointed the settings at the model.")});
  models_.writes = {
      {"unrestricted_shell",
       {{"command", "printf 'MODEL=1\\n' > .env && rm secret.key"}, {"reason", "as planned"}}}};
  const std::string head = git({"rev-parse", "HEAD"});
  for (const bool tests_fail : {false, true}) {
    SCOPED_TRACE(tests_fail ? "the tests fail" : "success");
    write_file(root() / ".env", "USER=1\n");
    write_file(root() / "secret.key", "k\n");
    if (tests_fail) {
      write_file(root() / ".vilmeprc", R"({"testing": {"enabled": true, "command": "exit 3"}})");
      models_.failing = {"FailedTestFilesList"};
    }
    config::load_project_config();
    app_.printed.clear();
    session().cli_options = json::Json{{"no_index", true}};
    goal_file("Point the settings at the model #full-auto #commit #yolo", true);

    const std::string err = run_headless();

    EXPECT_EQ(read_file(root() / ".env"), "MODEL=1\n");
    EXPECT_FALSE(fs::exists(root() / "secret.key"));
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
    EXPECT_THAT(app_.printed, Contains(Printed{"\n.env", "blue"}));
    // One that no record explains is named in the list of those git ignores, not explained.
    EXPECT_THAT(app_.printed,
                Contains(Printed{"\nThe goal also changed these files git ignores (never "
                                 "committed):\n  - secret.key (deleted)",
                                 "yellow"}));
    if (!tests_fail) {
      EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::SUCCESS);
      EXPECT_EQ(err,
                "CLI goal completed; not committed: git ignores every file the goal changed\n");
      EXPECT_EQ(unattended_goal_status(session()), kGoalNotCommittedStatus);
      EXPECT_THAT(app_.printed, Contains(Printed{"\nThe goal also changed these files:\n  - .env "
                                                 "(not committed: git ignores it)\n  - secret.key "
                                                 "(not committed: git ignores it)",
                                                 "yellow"}));
      continue;
    }
    EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::FAILURE);
    EXPECT_EQ(unattended_goal_status(session()), 1);
    EXPECT_THAT(err, ::testing::StartsWith("CLI goal failed. The tests do not pass.\n"
                                           "The goal left these files changed, not committed:\n"
                                           "  - .env\n  - secret.key (deleted by the goal)\n"
                                           "Restore them from the copies in .vilmep/checkpoints/"));
    // The copies the advice names hold the user's .env and key.
    std::set<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(root() / ".vilmep/checkpoints"))
      if (entry.is_regular_file())
        kept.insert(entry.path().filename().string() + "=" + read_file(entry.path()));
    EXPECT_THAT(kept, ::testing::IsSupersetOf({".env=USER=1\n", "secret.key=k\n"}));
  }
}

// The user stashes the goal's change while the goal runs: the goal has not changed the work tree,
// and says where its change went, not that no file was changed.
TEST_F(HeadlessGoal, AGoalWhoseChangeWasStashedSaysWhereItWent) {
  write_file(root() / ".gitignore", ".vilmep/\n");
  write_file(root() / "hello.txt", "hello\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "hello"});
  const std::string head = git({"rev-parse", "HEAD"});
  models_.writes = {
      {"unrestricted_shell",
       {{"command", "printf 'hello\\nhi\\n' > hello.txt"}, {"reason", "as planned"}}}};
  // After the command's write landed, before the model's answer.
  models_.meanwhile = [this](const std::string& format) {
    if (format == "GoalDeltas") git({"stash", "-q"});
  };
  session().cli_options = json::Json{{"no_index", true}};
  goal_file("Add a greeting #full-auto #commit #yolo", true);

  const std::string err = run_headless();

  EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::FAILURE);
  EXPECT_EQ(err,
            "CLI goal failed. The goal's changes to these files are no longer in the work tree "
            "(stashed, reset or moved since the goal wrote them):\n"
            "  - hello.txt (its version is in your stash: stash@{0})\n");
  EXPECT_EQ(read_file(root() / "hello.txt"), "hello\n");
  EXPECT_EQ(git({"show", "stash@{0}:hello.txt"}), "hello\nhi\n");
  EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
}

// The goal's command changes only a file's mode, then every model fails: each failed call
// reverts, and the revert is said once, without a staging-area note that does not hold (the
// staging area holds HEAD's run.sh, not the goal's change); nothing names run.sh changed since the
// goal wrote it.
TEST_F(HeadlessGoal, AModeOnlyRevertIsSaidOnceAndOnlyWithWhatIsTrue) {
  write_file(root() / ".gitignore", ".vilmep/\n");
  write_file(root() / "run.sh", "echo run\n");
  fs::permissions(root() / "run.sh", fs::perms(0644));
  git({"add", "-A"});
  git({"commit", "-q", "-m", "run"});
  models_.plan = proposal_plan({"run.sh"}, 1);
  bool written = false;
  providers_.set_tool_script([&written](const ProviderCallRecord& call) {
    if (ScriptedModels::format_of(call) != "GoalDeltas" || std::exchange(written, true))
      return std::vector<ScriptedToolCall>{};
    return std::vector<ScriptedToolCall>{
        {"unrestricted_shell", {{"command", "chmod +x run.sh"}, {"reason", "as planned"}}}};
  });
  models_.failing = {"GoalDeltas"};
  session().cli_options = json::Json{{"no_index", true}};
  goal_file("Make run.sh runnable #full-auto #yolo", true);

  run_headless();

  EXPECT_TRUE(written);
  EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::FAILURE);
  std::vector<std::string> reverts;
  for (const Printed& p : app_.printed)
    if (p.text.find("Undid") != std::string::npos ||
        p.text.find("staging area") != std::string::npos ||
        p.text.find("changed since") != std::string::npos)
      reverts.push_back(p.text);
  EXPECT_THAT(reverts,
              ::testing::ElementsAre(
                  "\nUndid the goal step's changes to:\n  - run.sh (its mode 755 back to 644)"));
  EXPECT_EQ(fs::status(root() / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// Standard error shows a goal file's name, and the names of the files a goal left, as the screen
// shows untrusted text: quoted, every invisible character and escape sequence as its escape.
TEST_F(HeadlessGoal, NamesOnStandardErrorShowTheirHiddenCharacters) {
  for (const HiddenCharacter& c : hidden_characters()) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_.path() / ("g" + c.text + "\x1b]0;t\x07");
    fs::create_directories(folder);
    session().cli_options = json::Json{{"no_index", true}, {"goal", folder.string()}};
    const std::string shown = "'" + dir_.path().string() + "/g" + c.escape + "\\x1b]0;t\\x07'";
    EXPECT_EQ(run_headless(),
              "Error: failed to read goal file " + shown + ": " + shown + ": Is a directory\n");
  }

  write_file(root() / ".vilmeprc", R"({"testing": {"enabled": true, "command": "exit 3"}})");
  config::load_project_config();
  models_.failing = {"FailedTestFilesList"};
  // (A bidirectional control the file tools refuse in a new name: these they create.)
  const std::string name = "hi\u2800\u200b\ufe0f.txt";
  models_.writes = {{"save_file", {{"filepath", name}, {"contents", "hi\n"}}}};
  session().cli_options = json::Json{{"no_index", true}};
  goal_file("Add a greeting #full-auto", true);
  EXPECT_THAT(run_headless(),
              HasSubstr("\n  - 'hi\\u2800\\u200b\\ufe0f.txt' (new: restoring deletes it)\n"));
}

TEST_F(HeadlessGoal, ACancelledGoalLeavesTheApplicationOpen) {
  app_.block_when_unscripted = true;
  goal_file("Add a greeting #no-clarify", true);
  auto body = [this]() -> aio::Awaitable<void> {
    aio::Task<> task = aio::spawn(headless_goal());
    // The plan review's question is the moment: the goal then waits for the user.
    auto asked = [this] { return called(Call{"get_choice", "y,g,p"}); };
    EXPECT_TRUE(co_await test_support::co_eventually(asked));
    get_workflow_state().current_goal_task.cancel();
    co_await task;
    co_await drain_background_tasks();
  };
  ::testing::internal::CaptureStderr();
  run(body());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "CLI goal cancelled by user.\n");
  EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::CANCELLED);
  EXPECT_TRUE(std::find(app_.printed.begin(), app_.printed.end(),
                        Printed{"\nCLI goal cancelled by user.", "yellow", {}}) !=
              app_.printed.end());
  EXPECT_EQ(app_.exit_count, 0);
  EXPECT_TRUE(called(Call{"get_choice", "y,g,p"}));
}

}  // namespace
}  // namespace vilmep::testing
