// The shared project of the goal's end-to-end tests: a git repository with a committed api.py
// and pkg/mod.py, an "other" branch that changes api.py, and a way to act beside one of the
// goal's confined commands while it waits at a gate.
//
//   beside([&] { write_file(root() / "api.py", "mine\n"); });   // while the command waits
//   models_.writes = {shell(kGated)};
//   run_goal("Change it #full-auto #commit #yolo");
//   join();
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/support/eventually.hpp"
#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {

// What a confined command runs first: it marks that it began (a name git ignores), then waits
// until the file .gate says "go", and takes its mark away again (a file git ignores that a
// command leaves is the goal's change). An overlay shows changes to a file it reads, not new
// entries.
inline constexpr const char* kGated =
    "echo > .gate-started && until grep -q go .gate; do sleep 0.02; done; rm -f .gate-started";

// Whether a confined command's overlay holds the mark that it began.
inline bool command_began(const std::filesystem::path& root) {
  std::error_code ec;
  for (const auto& run : std::filesystem::directory_iterator(root / ".vilmep/runs", ec))
    if (std::filesystem::exists(run.path() / "upper/.gate-started")) return true;
  return false;
}

class SharedProject : public GoalWorkflowTest {
 protected:
  SharedProject() {
    git_.init(root());
    write_file(root() / ".gitignore", ".vilmep/\n.gate*\n");
    write_file(root() / "api.py", "def get():\n    pass\n");
    write_file(root() / "pkg/mod.py", "x = 1\n");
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

  static ScriptedToolCall patch(const std::string& path, const std::string& old_string,
                                const std::string& new_string) {
    return {"patch_file",
            {{"filepath", path}, {"old_string", old_string}, {"new_string", new_string}}};
  }
  std::string head() {
    std::string id = git({"rev-parse", "HEAD"});
    id.pop_back();
    return id;
  }
  std::string last_commit_files() { return git({"show", "--name-only", "--format=", "HEAD"}); }
  bool any_line_holds(const std::string& piece) const {
    for (const Printed& p : app_.printed)
      if (p.text.find(piece) != std::string::npos) return true;
    return false;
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

}  // namespace vilmep::testing
