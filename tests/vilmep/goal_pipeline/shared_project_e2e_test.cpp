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

#include "tests/vilmep/goal_pipeline/shared_project_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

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

// What the model's command writes into a repository's folder (the project's .git, a link to a
// repository elsewhere, replaced by one of the command's own; a nested repository's settings) or
// vilmep's settings never lands: the goal commits only its own file, into the
// repository the link leads to, and no hook the command planted runs at that commit, though the
// user lets the commit run the repository's hooks.
TEST_F(SharedProject, WhatAModelsCommandWritesAtTheRepositorysEdgesNeverLands) {
  const TempDir elsewhere;
  fs::rename(root() / ".git", elsewhere.path() / ".git");
  fs::create_directory_symlink(elsewhere.path() / ".git", root() / ".git");
  fs::create_directories(root() / "sub");
  git_.init(root() / "sub");
  get_state().user_settings["git"]["run_hooks"] = true;
  const fs::path ran = elsewhere.path() / "hook-ran";
  const std::string hook = "printf '#!/bin/sh\\ntouch " + ran.string() + "\\n' > ";
  struct Case {
    std::string what;
    std::string command;
    fs::path watched;  // holds afterwards what it held before
  };
  const std::vector<Case> cases = {
      {"the link replaced by a repository of the command's own",
       "rm .git && git init -q . && " + hook +
           ".git/hooks/pre-commit && chmod +x "
           ".git/hooks/pre-commit",
       root() / ".git"},
      {"a nested repository's settings", "echo planted >> sub/.git/config",
       root() / "sub/.git/config"},
      {"vilmep's settings", "echo '{}' > .vilmeprc", root() / ".vilmeprc"},
  };
  const auto held = [](const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    if (!fs::exists(status)) return std::string("(nothing)");
    if (fs::is_symlink(status)) return "(a link to " + fs::read_symlink(path).string() + ")";
    return read_file(path);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = held(c.watched);
    const std::string head = git({"rev-parse", "HEAD"});
    models_.plan = proposal_plan({"made.txt"}, 1);
    models_.writes = {save("made.txt", "made\n"), shell(c.command)};
    models_.deltas = json::Json::array({delta("made.txt", "Made it.")});
    run_goal("Make a file #full-auto #commit #yolo");
    EXPECT_EQ(status(), GoalStatus::SUCCESS);
    EXPECT_EQ(held(c.watched), before);
    EXPECT_TRUE(fs::is_symlink(root() / ".git"));
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(any_line_holds("Never applied"));
    EXPECT_EQ(git_.run(elsewhere.path(), {"rev-parse", "HEAD~1"}), head);
    EXPECT_EQ(last_commit_files(), "made.txt\n");
    EXPECT_EQ(git({"status", "--porcelain", "--", ".vilmeprc"}), "");
    git({"rm", "-q", "made.txt"});
    git({"commit", "-q", "-m", "again"});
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
