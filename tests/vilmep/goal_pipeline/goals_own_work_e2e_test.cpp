// What a goal's commit, change list, revert and advice hold when the user keeps working beside
// it, through the driver, the real runners, tools, shell, bubblewrap overlays and git: only what
// the goal's tools or its commands' applied reports wrote; a file of its plan is not the goal's
// until it writes it. Checked in git and on disk.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/config/settings_store.hpp"

#include "tests/vilmep/goal_pipeline/shared_project_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The goal's commit, its list of changes and its advice hold only what its tools or its
// commands' applied reports wrote: the plan's files are what the model is asked to change,
// never a record of what the goal changed; where its command writes over a change it never saw,
// the user and the model are told, with where that change is kept. Each beside the model's
// command. (The user's chmod: TheGoalsListsAndCommitHoldOnlyWhatDiffers.)
TEST_F(SharedProject, TheGoalsCommitHoldsOnlyWhatItWrote) {
  const fs::path api = root() / "api.py";
  const std::string users = "def get():\n    pass\n# the user's line\n";
  const auto users_line = [&] { write_file(api, users); };
  struct Case {
    std::string what;
    std::vector<std::string> plan;
    std::vector<ScriptedToolCall> writes;
    std::function<void()> meanwhile;
    bool tests_fail;
    std::string committed;  // the goal's commit's files; "": no commit
    std::string api_after;
  };
  const std::string twos = "def get():\n    return 2\n";
  const std::vector<Case> cases = {
      {"the refused save with the user's line",
       {"api.py"},
       {{"view_file", {{"filepath", "api.py"}}},
        shell(kGated),
        save("api.py", "def get():\n    return 1\n")},
       users_line,
       false,
       "",
       users},
      {"a plan file the goal never wrote",
       {"api.py", "made.txt"},
       {save("made.txt", "made\n"), shell(kGated)},
       users_line,
       false,
       "made.txt\n",
       users},
      {"the user's folder removal",
       {"pkg/mod.py", "made.txt"},
       {save("made.txt", "made\n"), shell(kGated)},
       [&] { fs::remove_all(root() / "pkg"); },
       false,
       "made.txt\n",
       "def get():\n    pass\n"},
      {"a patch over the user's new file",
       {"notes.py", "made.txt"},
       {save("made.txt", "made\n"), shell(kGated), patch("notes.py", "mine", "the model's")},
       [&] { write_file(root() / "notes.py", "# mine\n"); },
       false,
       "made.txt\n",
       "def get():\n    pass\n"},
      {"git pull during the goal",
       {"api.py", "made.txt"},
       {save("made.txt", "made\n"), shell(kGated)},
       [&] {
         git({"merge", "-q", "--ff-only", "other"});
       },
       false,
       "made.txt\n",
       "def get():\n    return 'other'\n"},
      {"a command's overwrite of a change made earlier in the goal",
       {"api.py"},
       {shell(kGated), shell("printf 'def get():\\n    return 2\\n' > api.py")},
       users_line,
       false,
       "api.py\n",
       twos},
      {"a failed goal's advice",
       {"api.py", "made.txt"},
       {save("made.txt", "made\n"), shell(kGated)},
       users_line,
       true,
       "",
       users},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    write_file(root() / ".vilmeprc",
               c.tests_fail
                   ? R"({"dev_rate": 62.5, "testing": {"enabled": true, "command": "exit 3"}})"
                   : R"({"dev_rate": 62.5})");
    config::load_project_config();
    models_.failing =
        c.tests_fail ? std::set<std::string>{"FailedTestFilesList"} : std::set<std::string>{};
    models_.plan = proposal_plan(c.plan, 1);
    models_.writes = c.writes;
    models_.deltas = json::Json::array();
    for (const std::string& path : c.plan)
      models_.deltas.push_back(delta(path, "Changed it."));
    const std::string before = head();
    beside(c.meanwhile);
    run_goal("Change the plan's files #full-auto #commit #yolo");
    join();
    const bool commits = !c.committed.empty();
    EXPECT_EQ(status(), commits ? GoalStatus::SUCCESS : GoalStatus::FAILURE) << said();
    if (commits) {
      const std::string parent = c.what == "git pull during the goal" ? other_ : before;
      EXPECT_EQ(git({"rev-parse", "HEAD~1"}), parent + "\n");
      EXPECT_EQ(last_commit_files(), c.committed);
    } else {
      EXPECT_EQ(head(), before);
    }
    EXPECT_EQ(read_file(api), c.api_after);
    const bool goals_api = c.committed == "api.py\n";
    EXPECT_EQ(printed({"\napi.py", "blue"}), goals_api);
    EXPECT_FALSE(any_line_holds("(DELETED)"));
    EXPECT_FALSE(any_line_holds("Restore them from the copies"));
    EXPECT_THAT(get_workflow_state().goal_left_changed, Not(HasSubstr("api.py")));
    if (c.what == "the refused save with the user's line") {
      EXPECT_TRUE(any_line_holds("The model reported changes, but no file was changed."));
    }
    if (c.what == "the user's folder removal") {
      EXPECT_FALSE(fs::exists(root() / "pkg"));
      EXPECT_EQ(git({"ls-files", "pkg"}), "pkg/mod.py\n");
    }
    if (c.what == "a patch over the user's new file") {
      EXPECT_EQ(read_file(root() / "notes.py"), "# mine\n");
      EXPECT_THAT(git({"status", "--porcelain", "--", "notes.py"}), HasSubstr("?? notes.py"));
    }
    if (c.what == "a command's overwrite of a change made earlier in the goal") {
      const std::string text = said();
      const std::string lead = "  - api.py (what it held is kept in ";
      const std::size_t at = text.find(lead);
      ASSERT_NE(at, std::string::npos) << text;
      const std::size_t from = at + lead.size();
      const std::string kept = text.substr(from, text.find(')', from) - from);
      EXPECT_EQ(read_file(root() / kept), users);
      bool model_told = false;
      for (const ProviderCallRecord& call : providers_.calls())
        for (const std::string& output : call.tool_outputs)
          if (output.find("replaced_unseen") != std::string::npos &&
              output.find(kept) != std::string::npos)
            model_told = true;
      EXPECT_TRUE(model_told);
    }
    if (c.what == "a failed goal's advice") {
      EXPECT_TRUE(printed({"Restore them by deleting the new files.", "white"})) << said();
    }
  }
}

// The model saves a file, the user saves it again during the model's command, then the model's
// answers fail: every failed attempt reverts, and the file, left as the user has it, is named
// once, and never in advice that would restore it over the user's change.
TEST_F(SharedProject, AFailedGoalsRevertNamesEachFileLeftAloneOnce) {
  const fs::path api = root() / "api.py";
  const std::string users = "def get():\n    pass\n# the user's line\n";
  models_.plan = proposal_plan({"api.py"}, 1);
  models_.writes = {save("api.py", "def get():\n    return 1\n"), shell(kGated)};
  models_.failing = {"GoalDeltas"};
  beside([&] { write_file(api, users); });
  run_goal("Return one #full-auto #commit #yolo");
  join();
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_EQ(read_file(api), users);
  const std::string text = said();
  const std::string named = "  - api.py (changed since the goal wrote it)";
  std::size_t count = 0;
  for (std::size_t at = text.find(named); at != std::string::npos; at = text.find(named, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << text;
  // The file holds the user's change: no advice to restore it from a copy.
  EXPECT_THAT(text, Not(HasSubstr("Restore them from the copies")));
  EXPECT_THAT(get_workflow_state().goal_left_changed,
              HasSubstr("These files the goal wrote changed since (you, or another program); "
                        "restoring them would lose that change:\n  - api.py"));
}

// Only what differs, once: a mode enters the goal's commit only where the goal's own command
// changed it (the user's chmod, before or after the goal's write, stays out); a pull during the
// goal (committed, clean) is not listed for the user to commit; seven new files of one folder are
// one line with a count.
TEST_F(SharedProject, TheGoalsListsAndCommitHoldOnlyWhatDiffers) {
  const fs::path api = root() / "api.py";
  git({"checkout", "-q", "-b", "upstream", base_});
  for (int i = 1; i <= 7; ++i)
    write_file(root() / ("lib/m" + std::to_string(i) + ".py"), "x\n");
  write_file(api, "def get():\n    return 'upstream'\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "upstream"});
  git({"checkout", "-q", "main"});
  const auto users_chmod = [&] { fs::permissions(api, fs::perms(0755)); };
  const std::string one = "def get():\n    return 1\n";
  struct Case {
    std::string what;
    std::vector<ScriptedToolCall> writes;  // the goal's file is api.py where they name it
    std::function<void()> meanwhile;
    std::string left_out;  // the list of what the commit leaves out; "": none
    std::string mode;      // api.py's mode in the goal's commit; "": the goal commits made.txt
    std::string api_after;
  };
  const std::vector<Case> cases = {
      {"the user's chmod", {save("api.py", one), shell(kGated)}, users_chmod, "", "100644", one},
      {"the user's chmod, then the goal's command writes the file",
       {shell(kGated), shell("echo '# more' >> api.py")},
       users_chmod,
       "",
       "100644",
       "def get():\n    pass\n# more\n"},
      {"the goal's chmod",
       {save("api.py", one), shell(kGated), shell("chmod +x api.py")},
       [] {},
       "",
       "100755",
       one},
      {"a pull",
       {save("made.txt", "made\n"), shell(kGated)},
       [&] {
         git({"merge", "-q", "--ff-only", "upstream"});
       },
       "",
       "",
       "def get():\n    return 'upstream'\n"},
      {"seven new files in one folder",
       {save("made.txt", "made\n"), shell(kGated)},
       [&] {
         for (int i = 1; i <= 7; ++i)
           write_file(root() / ("cache/c" + std::to_string(i)), "c\n");
       },
       "\nLeft out of the goal's commit, for you to commit:\n  - cache/ (7 files): no tool or "
       "command of the goal changed it (your change)",
       "",
       "def get():\n    pass\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const std::string file = c.mode.empty() ? "made.txt" : "api.py";
    models_.plan = proposal_plan({file}, 1);
    models_.writes = c.writes;
    models_.deltas = json::Json::array({delta(file, "Changed it.")});
    beside(c.meanwhile);
    run_goal("Change it #full-auto #commit #yolo");
    join();
    EXPECT_EQ(status(), GoalStatus::SUCCESS) << said();
    bool listed = false;
    for (const Printed& p : app_.printed) {
      if (p.text.starts_with("\nLeft out of the goal's commit")) {
        EXPECT_EQ(p.text, c.left_out);
        listed = true;
      }
    }
    EXPECT_EQ(listed, !c.left_out.empty()) << said();
    EXPECT_EQ(last_commit_files(), file + "\n");
    EXPECT_EQ(read_file(api), c.api_after);
    if (!c.mode.empty()) {
      EXPECT_THAT(git({"ls-tree", "HEAD", "api.py"}), ::testing::StartsWith(c.mode + " "));
      EXPECT_EQ(git({"show", "HEAD:api.py"}), c.api_after);
      // The work tree keeps whatever mode it was given.
      EXPECT_EQ(fs::status(api).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
  }
}

// The goal's commit holds HEAD's version of a file with the goal's edits put in, never a line
// the user saved beside them: before the goal's patch, between two of its patches, before its
// command rewrites the file; where the user's line touches the goal's hunk, the file is left out
// and named. Checked in git and on disk.
TEST_F(SharedProject, TheGoalsCommitHoldsItsEditsNotTheUsersLines) {
  const fs::path svc = root() / "svc.py";
  const std::string committed = "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n";
  const std::string users_line = "# USER saved this line during the goal\n";
  const ScriptedToolCall view{"view_file", {{"filepath", "svc.py"}}};
  struct Case {
    std::string what;
    std::vector<ScriptedToolCall> writes;
    std::string in_commit;  // svc.py in the goal's commit; "": left out and named
    std::string on_disk;
  };
  const std::vector<Case> cases = {
      {"the user's line before the goal's patch",
       {shell(kGated), view, patch("svc.py", "b = 2", "b = 20")},
       "a = 1\nb = 20\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n",
       "a = 1\nb = 20\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n" + users_line},
      {"the user's line between two patches",
       {patch("svc.py", "b = 2", "b = 20"), shell(kGated), view,
        patch("svc.py", "d = 4", "d = 40")},
       "a = 1\nb = 20\nc = 3\nd = 40\ne = 5\nf = 6\ng = 7\n",
       "a = 1\nb = 20\nc = 3\nd = 40\ne = 5\nf = 6\ng = 7\n" + users_line},
      {"the user's line before the goal's command writes the file",
       {shell(kGated), shell("sed -i 's/b = 2/b = 20/' svc.py")},
       "a = 1\nb = 20\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n",
       "a = 1\nb = 20\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n" + users_line},
      {"the user's line in the goal's hunk",
       {shell(kGated), view, patch("svc.py", "g = 7", "g = 70")},
       "",
       "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 70\n" + users_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    write_file(svc, committed);
    git({"add", "svc.py"});
    git({"commit", "-q", "-m", "svc"});
    models_.plan = proposal_plan({"svc.py", "made.txt"}, 1);
    models_.writes = c.writes;
    models_.writes.push_back(save("made.txt", "made\n"));
    models_.deltas =
        json::Json::array({delta("svc.py", "Changed it."), delta("made.txt", "Made.")});
    beside([&] { write_file(svc, read_file(svc) + users_line); });
    run_goal("Change the service #full-auto #commit #yolo");
    join();
    EXPECT_EQ(status(), GoalStatus::SUCCESS) << said();
    EXPECT_EQ(read_file(svc), c.on_disk);
    EXPECT_EQ(git({"show", "HEAD:made.txt"}), "made\n");
    if (c.in_commit.empty()) {
      EXPECT_EQ(last_commit_files(), "made.txt\n");
      EXPECT_THAT(said(),
                  HasSubstr("\nLeft out of the goal's commit, for you to commit:\n  - svc.py: "
                            "it changed beside the goal's edits"));
      EXPECT_EQ(git({"show", "HEAD:svc.py"}), committed);
    } else {
      EXPECT_EQ(last_commit_files(), "made.txt\nsvc.py\n");
      EXPECT_EQ(git({"show", "HEAD:svc.py"}), c.in_commit);
      EXPECT_EQ(git({"status", "--porcelain", "--", "svc.py"}), " M svc.py\n");
    }
  }
}

// A failed goal's revert takes the goal's edits out of the file as it is now: the user's line
// and the user's chmod after the goal's write stay; where the user's line touches the goal's
// hunk, the file is left as it is and named.
TEST_F(SharedProject, AFailedGoalsRevertTakesOutOnlyTheGoalsEdits) {
  const fs::path svc = root() / "svc.py";
  const std::string committed = "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n";
  const std::string users_line = "# USER saved this line during the goal\n";
  const auto add_line = [&] { write_file(svc, read_file(svc) + users_line); };
  struct Case {
    std::string what;
    std::string old_line, new_line;  // the goal's patch
    std::function<void()> meanwhile;
    std::string after;
    fs::perms mode;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the user's line after the goal's patch", "b = 2", "b = 20", add_line,
       committed + users_line, fs::perms(0644),
       "\n  - svc.py\nWhat the files held before this undo"},
      {"the user's chmod after the goal's patch", "b = 2", "b = 20",
       [&] { fs::permissions(svc, fs::perms(0755)); }, committed, fs::perms(0755),
       "\n  - svc.py\nWhat the files held before this undo"},
      {"the user's line in the goal's hunk", "g = 7", "g = 70", add_line,
       "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 70\n" + users_line, fs::perms(0644),
       "  - svc.py (changed since the goal wrote it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    write_file(svc, committed);
    fs::permissions(svc, fs::perms(0644));
    git({"add", "svc.py"});
    git({"commit", "-q", "-m", "svc"});
    const std::string before = head();
    models_.plan = proposal_plan({"svc.py"}, 1);
    models_.writes = {patch("svc.py", c.old_line, c.new_line), shell(kGated)};
    models_.failing = {"GoalDeltas"};
    beside(c.meanwhile);
    run_goal("Change the service #full-auto #commit #yolo");
    join();
    EXPECT_EQ(status(), GoalStatus::FAILURE);
    EXPECT_EQ(read_file(svc), c.after);
    EXPECT_EQ(fs::status(svc).permissions() & fs::perms::mask, c.mode);
    EXPECT_THAT(said(), HasSubstr(c.said));
    EXPECT_EQ(head(), before);
    // Nothing of the goal's is left to take out by hand, and no advice restores a copy.
    if (c.what != "the user's line in the goal's hunk")
      EXPECT_THAT(said(), Not(HasSubstr("Take the goal's edits out")));
    EXPECT_THAT(said(), Not(HasSubstr("Restore them from the copies")));
  }
}

// A failed goal's revert that holds says what it undid and no more: the mode the goal's command
// set (chmod 600) is put back and named; a file git ignores that the goal's command rewrote holds
// what it held again and is not named among the files the goal left changed.
TEST_F(SharedProject, ARevertThatHoldsSaysWhatItUndidAndNoMore) {
  struct Case {
    std::string what;
    std::string file;
    std::string command;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the goal's chmod 600", "svc.py", "chmod 600 svc.py",
       "\nUndid the goal step's changes to:\n  - svc.py (its mode 600 back to 644)\n"},
      {"the goal's rewrite of a file git ignores", ".env", "echo TOKEN=model > .env",
       "\nUndid the goal step's changes to:\n  - .env\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    write_file(root() / ".gitignore", ".vilmep/\n.gate*\n.env\n");
    write_file(root() / "svc.py", "a = 1\n");
    git({"add", ".gitignore", "svc.py"});
    git({"commit", "-q", "-m", "svc"});
    write_file(root() / ".env", "TOKEN=mine\n");
    for (const char* name : {"svc.py", ".env"})
      fs::permissions(root() / name, fs::perms(0644));
    models_.plan = proposal_plan({c.file}, 1);
    models_.writes = {shell(c.command)};
    models_.failing = {"GoalDeltas"};
    run_goal("Change it #full-auto #commit #yolo");
    EXPECT_EQ(status(), GoalStatus::FAILURE);
    EXPECT_EQ(read_file(root() / "svc.py"), "a = 1\n");
    EXPECT_EQ(read_file(root() / ".env"), "TOKEN=mine\n");
    EXPECT_EQ(fs::status(root() / c.file).permissions() & fs::perms::mask, fs::perms(0644));
    EXPECT_THAT(said(), HasSubstr(c.said));
    EXPECT_THAT(said(), Not(HasSubstr("left these files changed")));
    EXPECT_THAT(said(), Not(HasSubstr("Restore them")));
  }
}

// No advice names a folder to delete that holds a file the goal did not make: the goal's seven
// new files in gen/, beside the user's gen/user.txt, are named one by one.
TEST_F(SharedProject, AFailedGoalsAdviceNeverNamesAFolderThatHoldsTheUsersFile) {
  write_file(root() / "gen/user.txt", "the user's own\n");
  write_file(root() / ".vilmeprc",
             R"({"dev_rate": 62.5, "testing": {"enabled": true, "command": "exit 3"}})");
  config::load_project_config();
  models_.failing = {"FailedTestFilesList"};
  std::vector<std::string> made;
  models_.writes.clear();
  for (int i = 1; i <= 7; ++i) {
    made.push_back("gen/g" + std::to_string(i) + ".py");
    models_.writes.push_back(save(made.back(), "x\n"));
  }
  models_.plan = proposal_plan(made, 1);
  models_.deltas = json::Json::array();
  for (const std::string& path : made)
    models_.deltas.push_back(delta(path, "Made it."));
  run_goal("Generate #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  const std::string& left = get_workflow_state().goal_left_changed;
  EXPECT_THAT(left, Not(HasSubstr("gen/ (")));
  for (const std::string& path : made)
    EXPECT_THAT(left, HasSubstr("\n  - " + path + " (new: restoring deletes it)"));
  EXPECT_THAT(left, Not(HasSubstr("user.txt")));
  EXPECT_EQ(read_file(root() / "gen/user.txt"), "the user's own\n");
}

}  // namespace
}  // namespace vilmep::testing
