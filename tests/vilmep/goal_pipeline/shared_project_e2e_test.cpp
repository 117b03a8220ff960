// A goal in a project someone else keeps working in, through the driver, the real runners, tools,
// shell, bubblewrap overlays and git: what the user (or another program) does while one of the
// goal's confined commands runs (the model's command, the project's tests) is never committed,
// listed or reverted as the goal's, and nothing of it is lost; checked in git and on disk.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vilmep/config/settings_store.hpp"

#include "tests/support/eventually.hpp"
#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What a confined command runs first: it marks that it began (a name git ignores), then waits
// until the file .gate says "go". An overlay shows changes to a file it reads, not new entries.
constexpr const char* kGated =
    "echo > .gate-started && until grep -q go .gate; do sleep 0.02; done";

// Whether a confined command's overlay holds the mark that it began.
bool command_began(const fs::path& root) {
  std::error_code ec;
  for (const auto& run : fs::directory_iterator(root / ".vilmep/runs", ec))
    if (fs::exists(run.path() / "upper/.gate-started")) return true;
  return false;
}

class SharedProject : public GoalWorkflowTest {
 protected:
  SharedProject() {
    git_.init(root());
    write_file(root() / ".gitignore", ".vilmep/\n.gate*\n");
    write_file(root() / "api.py", "def get():\n    pass\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "api"});
    base_ = git({"rev-parse", "HEAD"});
    base_.pop_back();
    git({"checkout", "-q", "-b", "other"});
    write_file(root() / "api.py", "def get():\n    return 'other'\n");
    git({"commit", "-q", "-am", "other"});
    other_ = git({"rev-parse", "HEAD"});
    other_.pop_back();
    git({"checkout", "-q", "main"});
  }
  ~SharedProject() override {
    if (beside_.joinable()) beside_.join();
  }

  // Runs `action` beside the goal, once one of its confined commands has begun, then lets that
  // command go on.
  void beside(std::function<void()> action) {
    write_file(root() / ".gate", "wait\n");
    beside_ = std::thread([this, action = std::move(action)] {
      const bool began = test_support::eventually([&] { return command_began(root()); },
                                                  {.every = std::chrono::milliseconds(10)});
      if (began) action();
      write_file(root() / ".gate", "go\n");
    });
  }
  void join() {
    if (beside_.joinable()) beside_.join();
  }

  static ScriptedToolCall shell(const std::string& command) {
    return {"unrestricted_shell", {{"command", command}, {"reason", "as planned"}}};
  }
  static ScriptedToolCall save(const std::string& path, const std::string& contents) {
    return {"save_file", {{"filepath", path}, {"contents", contents}}};
  }
  std::string last_commit_files() { return git({"show", "--name-only", "--format=", "HEAD"}); }
  bool any_line_holds(const std::string& piece) const {
    for (const Printed& p : app_.printed)
      if (p.text.find(piece) != std::string::npos) return true;
    return false;
  }
  std::string said() const {
    std::string text;
    for (const Printed& p : app_.printed)
      text += p.text + "\n";
    return text;
  }
  void reset() {
    git({"checkout", "-q", "-f", "main"});
    git({"branch", "-q", "-f", "other", other_});
    git({"reset", "-q", "--hard", base_});
    git({"clean", "-q", "-fd", "-e", ".vilmep"});
    git({"stash", "clear"});
  }

  std::thread beside_;
  std::string base_;   // main's first commit, where each case starts
  std::string other_;  // the other branch's commit
};

TEST_F(SharedProject, WhatTheUserDoesBesideAGoalsCommandStaysTheUsers) {
  const fs::path api = root() / "api.py";
  struct Case {
    std::string what;
    std::string before;               // the user's uncommitted api.py when the goal starts
    std::function<void()> meanwhile;  // the user, while the command runs
    std::string on_disk;              // api.py afterwards; "" absent
  };
  const std::vector<Case> cases = {
      {"the user's save", "", [&] { write_file(api, "def get():\n    pass\n# mine\n"); },
       "def get():\n    pass\n# mine\n"},
      {"an editor's rename-save", "",
       [&] {
         write_file(root() / ".api.py.swp", "def get():\n    return 'saved'\n");
         fs::rename(root() / ".api.py.swp", api);
       },
       "def get():\n    return 'saved'\n"},
      {"a new file", "", [&] { write_file(root() / "notes.txt", "the user's notes\n"); },
       "def get():\n    pass\n"},
      {"a delete", "", [&] { fs::remove(api); }, ""},
      {"a rename", "", [&] { fs::rename(api, root() / "api_user.py"); }, ""},
      {"a mode change", "", [&] { fs::permissions(api, fs::perms(0755)); },
       "def get():\n    pass\n"},
      {"git checkout", "",
       [&] {
         git({"checkout", "-q", "other"});
       },
       "def get():\n    return 'other'\n"},
      {"git stash", "def get():\n    return 'wip'\n",
       [&] {
         git({"stash", "-q"});
       },
       "def get():\n    pass\n"},
      {"a second vilmep's writes", "",
       [&] {
         write_file(root() / "b.py", "second\n");
         write_file(api, "def get():\n    pass\n# second vilmep\n");
       },
       "def get():\n    pass\n# second vilmep\n"},
  };
  for (const bool during_tests : {false, true}) {
    write_file(root() / ".vilmeprc",
               during_tests ? R"({"dev_rate": 62.5, "testing": {"enabled": true, "command": ")" +
                                  std::string(kGated) + R"(; echo covered > .gate-coverage"}})"
                            : R"({"dev_rate": 62.5})");
    config::load_project_config();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what +
                   (during_tests ? " during the project's tests" : " during the model's command"));
      reset();
      if (!c.before.empty()) write_file(api, c.before);
      std::vector<ScriptedToolCall> writes = {save("made.txt", "made\n")};
      if (!during_tests) writes.push_back(shell(std::string(kGated) + " && echo more >> made.txt"));
      models_.plan = proposal_plan({"made.txt"}, 1);
      models_.writes = writes;
      models_.deltas = json::Json::array({delta("made.txt", "Made it.")});
      beside(c.meanwhile);
      run_goal("Make a file #full-auto #commit #yolo");
      join();
      EXPECT_EQ(status(), GoalStatus::SUCCESS) << said();
      EXPECT_EQ(last_commit_files(), "made.txt\n");
      EXPECT_FALSE(printed({"\napi.py", "blue"}));
      EXPECT_FALSE(printed({"\napi.py (DELETED)", "red"}));
      if (c.on_disk.empty()) {
        EXPECT_FALSE(fs::exists(api));
      } else {
        EXPECT_EQ(read_file(api), c.on_disk);
      }
      if (c.what == "a rename") EXPECT_TRUE(fs::exists(root() / "api_user.py"));
      if (c.what == "a new file") {
        EXPECT_EQ(read_file(root() / "notes.txt"), "the user's notes\n");
        EXPECT_THAT(git({"status", "--porcelain", "--", "notes.txt"}), HasSubstr("?? notes.txt"));
      }
      if (c.what == "git stash") EXPECT_THAT(git({"stash", "list"}), HasSubstr("stash@{0}"));
      if (c.what == "a mode change")
        EXPECT_EQ(fs::status(api).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
      if (c.what != "git checkout" && c.what != "git stash" && c.what != "a new file") {
        EXPECT_TRUE(any_line_holds("  - api.py: no tool or command of the goal changed it"));
      }
    }
  }
}

// The model read the file, ran a command during which the user saved it, then saved the whole
// file from what it had read: the save is refused, and the user's line stays.
TEST_F(SharedProject, AWholeFileWriteNeedsAReadAfterTheFilesLastChange) {
  const fs::path api = root() / "api.py";
  models_.plan = proposal_plan({"api.py"}, 1);
  models_.writes = {{"view_file", {{"filepath", "api.py"}}},
                    shell(kGated),
                    save("api.py", "def get():\n    return 1\n")};
  models_.deltas = json::Json::array({delta("api.py", "Returns one.")});
  beside([&] { write_file(api, "def get():\n    pass\n# the user's line\n"); });
  run_goal("Return one #full-auto #commit #yolo");
  join();
  EXPECT_EQ(read_file(api), "def get():\n    pass\n# the user's line\n");
  EXPECT_TRUE(any_line_holds("Not overwriting api.py: it changed since the model read it"));
}

}  // namespace
}  // namespace vilmep::testing
