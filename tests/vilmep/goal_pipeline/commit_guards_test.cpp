// The goal's commit runs nothing the work tree holds unless the user's setting asks, says what it
// left in a submodule, and notes itself while it runs so that a start after a kill can tell
// whether it was made.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/tools/save_file.hpp"
#include "vilmep/goal_pipeline/auto_commit.hpp"
#include "vilmep/goal_pipeline/commit_intent.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/scripted_providers.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGuardedTitle = "Add the retry loop";

class CommitGuards : public BackendTest {
 protected:
  CommitGuards() : providers_([](const ProviderCallRecord&) { return answer(kGuardedTitle); }) {
    sign_in(std::chrono::hours(1));
    session().project.project_config = json::Json{{"auto_commit", false}};
    git_.init(dir_.path());
  }

  // A goal that asked for a commit and saved `files` through its file tool.
  std::vector<Printed> commit_saved(const std::vector<std::pair<std::string, std::string>>& files) {
    Issue& issue = *get_workflow_state().issue;
    issue = Issue{};
    issue.goal = "Make downloads retry #commit";
    issue.commit = true;
    for (const auto& [path, content] : files) {
      ai::tools::save_file(json::Json{{"filepath", path}, {"contents", content}});
      issue.deltas.push_back({path, false, "Changed."});
    }
    app_.printed.clear();
    run(goal_pipeline::run_auto_commit());
    return app_.printed;
  }
  std::string git(const std::vector<std::string>& args) { return git_.run(dir_.path(), args); }

  GitSandbox git_;
  ScriptedProviders providers_;
  TempDir outside_;
};

// A hook whose code lies in the work tree (a confined command may have rewritten it) runs only
// when the user's settings say `"git": {"run_hooks": true}`; while it runs, the commit's note is
// in place, and it is gone once the commit has ended.
TEST_F(CommitGuards, HooksRunOnlyWhenTheUserAsksAndSeeTheCommitNoted) {
  struct Case {
    std::string name;
    json::Json user_settings;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"no setting", json::Json::object(), false},
      {"hooks asked for", {{"git", {{"run_hooks", true}}}}, true},
      {"a value that is not true", {{"git", {{"run_hooks", "yes"}}}}, false},
      {"off", {{"git", {{"run_hooks", false}}}}, false},
  };
  const fs::path copy = outside_ / "note";
  write_file(dir_ / "tools/hook.sh",
             "#!/bin/sh\ncp .vilmep/commit_intent.json '" + copy.string() + "'\n");
  fs::permissions(dir_ / "tools/hook.sh", fs::perms::owner_all);
  fs::create_symlink(dir_ / "tools/hook.sh", dir_ / ".git/hooks/pre-commit");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::remove(copy);
    get_state().user_settings = c.user_settings;
    const std::string parent = git({"rev-parse", "HEAD"});
    EXPECT_EQ(commit_saved({{"a.txt", "a " + std::to_string(i) + "\n"}}),
              (std::vector<Printed>{{"\nChanges committed to branch 'main'.", "green"}}));
    EXPECT_EQ(fs::exists(copy), c.runs);
    if (c.runs) {
      const json::Json note = json::Json::parse(read_file(copy));
      EXPECT_EQ(note.at("parent").get<std::string>() + "\n", parent);
    }
    EXPECT_FALSE(fs::exists(dir_ / goal_pipeline::kCommitIntentFile));
  }
}

// A file the goal changed inside a submodule is named, not committed; the rest is committed.
TEST_F(CommitGuards, AChangeInsideASubmoduleIsSaidAndNotCommitted) {
  fs::create_directories(dir_ / "vendor/lib");
  git_.init(dir_ / "vendor/lib");
  git({"add", "vendor/lib"});
  git({"commit", "-q", "-m", "add lib"});
  const std::string lib_head = git_.run(dir_ / "vendor/lib", {"rev-parse", "HEAD"});
  const std::vector<Printed> left_out = {
      {"\nLeft out of the goal's commit, for you to commit:\n  - vendor/lib/README: it lies in "
       "a submodule or another repository inside the project, which the goal's commit does not "
       "enter: commit it in that repository",
       "yellow"}};

  std::vector<Printed> expected = left_out;
  expected.push_back({"Nothing was committed.", "yellow"});
  EXPECT_EQ(commit_saved({{"vendor/lib/README", "changed inside\n"}}), expected);
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "2\n");

  expected = left_out;
  expected.push_back({"\nChanges committed to branch 'main'.", "green"});
  EXPECT_EQ(commit_saved({{"vendor/lib/README", "changed again\n"}, {"a.txt", "a\n"}}), expected);
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
  EXPECT_EQ(git_.run(dir_ / "vendor/lib", {"rev-parse", "HEAD"}), lib_head);
  EXPECT_EQ(git_.run(dir_ / "vendor/lib", {"status", "--porcelain"}), " M README\n");
}

}  // namespace
}  // namespace vilmep::testing
