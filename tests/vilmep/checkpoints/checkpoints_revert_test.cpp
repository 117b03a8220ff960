// Reverting the project to the current checkpoint.
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/aio/loop.hpp"
#include "base/crypto/digest.hpp"

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/write_record/goal_writes.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/vilmep/checkpoints/checkpoints_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class CheckpointRevert : public CheckpointTest {
 protected:
  RevertOutcome revert() { return aio::run(revert_to_checkpoint()); }
  // A tool of the goal writes `bytes` to the file (none: removes it), as the file tools record it.
  void goal_writes(const std::string& relative, const std::optional<std::string>& bytes) {
    const ProjectFile file = ProjectFile::below(root(), relative);
    const FileVersion before = current_version(file);
    if (bytes) {
      write_file(dir_ / relative, *bytes);
      note_file_written(file, before, version_of_bytes(*bytes));
    } else {
      std::error_code ec;
      fs::remove_all(dir_ / relative, ec);
      note_file_written(file, before, std::nullopt);
    }
  }
  // A checkpoint made by hand: files under files/ (recorded as taken), the manifest as given.
  std::string hand_made(const std::vector<std::pair<std::string, std::string>>& files,
                        const std::string& manifest) {
    const std::string id = "2025-01-10_14.03.27.45";
    for (const auto& [path, content] : files) {
      write_file(checkpoint_dir(id) / "files" / path, content);
      issue().checkpoint_copies.update([&](auto& copies) {
        copies[id + "/" + path] = CheckpointCopy{crypto::sha256(content), content.size()};
      });
    }
    write_file(checkpoint_dir(id) / "checkpoint_manifest.jsonl", manifest);
    issue().checkpoint_id.set(id);
    return id;
  }
};

TEST_F(CheckpointRevert, EditedFilesComeBackAndNewFilesGo) {
  const fs::path a = dir_ / "a.txt";
  write_file(a, "original\n");
  fs::permissions(a, fs::perms(0640));
  const struct timespec times[2] = {{1500000000, 1}, {1600000000, 2}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  write_file(dir_ / "c" / "d.txt", "deep\n");
  const FileMeta meta = meta_of(a);
  const std::string id = create_new_checkpoint({"a.txt"});

  // The agent's step: edit a.txt, add b.txt, remove c/ with its file.
  add_file_to_checkpoint("a.txt");
  goal_writes("a.txt", "edited\nmore\n");
  fs::permissions(a, fs::perms(0777));
  record_file_change("a.txt", "original\n", "edited\nmore\n");
  add_file_to_checkpoint("b.txt");
  goal_writes("b.txt", "new\n");
  record_file_change("b.txt", "", "new\n");
  add_file_to_checkpoint("c/d.txt");
  goal_writes("c/d.txt", std::nullopt);
  fs::remove_all(dir_ / "c");
  EXPECT_EQ(issue().line_change_count.get(), 4);
  log_.clear();

  const RevertOutcome outcome = revert();
  EXPECT_THAT(outcome.reverted, ::testing::UnorderedElementsAre("b.txt", "a.txt", "c/d.txt"));
  EXPECT_THAT(outcome.left_alone, IsEmpty());
  EXPECT_EQ(read_file(a), "original\n");
  EXPECT_EQ(meta_of(a), meta);
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
  EXPECT_EQ(read_file(dir_ / "c" / "d.txt"), "deep\n");
  EXPECT_EQ(issue().line_change_count.get(), 0);
  EXPECT_EQ(issue().checkpoint_id.get(), id);
  const std::vector<std::string> info = log_lines("INFO");
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[0], "INFO Reverting to checkpoint for checkpoint_id '" + id + "' from '" +
                         checkpoint_dir(id).string() + "'");
  EXPECT_EQ(info[1], "INFO Deleted new file 'b.txt' during reversion.");
  EXPECT_THAT(info, Contains("INFO Restored 'a.txt' from checkpoint."));
  EXPECT_THAT(info, Contains("INFO Restored 'c/d.txt' from checkpoint."));
  EXPECT_EQ(info[4],
            "INFO Successfully reverted codebase to checkpoint for checkpoint_id '" + id + "'.");

  // A second revert finds nothing new to delete and restores the same copies.
  goal_writes("a.txt", "edited again\n");
  log_.clear();
  revert();
  EXPECT_EQ(read_file(a), "original\n");
  EXPECT_THAT(log_lines("INFO Deleted"), IsEmpty());
}

TEST_F(CheckpointRevert, FilesThatChangedSinceTheGoalWroteThemAreLeftAsTheyAre) {
  // The goal patched api.py and created new.py; the user then saved api.py and another writer
  // changed new.py; the goal's model call failed and its step is reverted.
  write_file(dir_ / "api.py", "v1\n");
  write_file(dir_ / "other.py", "o1\n");
  create_new_checkpoint({"api.py", "other.py"});
  add_file_to_checkpoint("api.py");
  goal_writes("api.py", "v1\ngoal\n");
  add_file_to_checkpoint("new.py");
  goal_writes("new.py", "goal\n");
  add_file_to_checkpoint("mine.py");
  goal_writes("mine.py", "goal\n");
  write_file(dir_ / "api.py", "v1\ngoal\nthe user's line\n");
  write_file(dir_ / "new.py", "goal\nanother writer\n");
  write_file(dir_ / "other.py", "o2 by the user\n");  // never written by the goal

  const RevertOutcome outcome = revert();
  EXPECT_EQ(read_file(dir_ / "api.py"), "v1\ngoal\nthe user's line\n");
  EXPECT_EQ(read_file(dir_ / "new.py"), "goal\nanother writer\n");
  EXPECT_EQ(read_file(dir_ / "other.py"), "o2 by the user\n");
  EXPECT_FALSE(fs::exists(dir_ / "mine.py"));
  EXPECT_EQ(outcome.reverted, std::vector<std::string>{"mine.py"});
  EXPECT_THAT(
      outcome.left_alone,
      ::testing::UnorderedElementsAre(
          std::pair<std::string, std::string>{"new.py", "changed since the goal wrote it"},
          std::pair<std::string, std::string>{"api.py", "changed since the goal wrote it"},
          std::pair<std::string, std::string>{"other.py", "not written by the goal's file tools"}));
  const RevertOutcome shown{{"mine.py"}, {{"api.py", "changed since the goal wrote it"}}};
  EXPECT_EQ(describe_revert(shown),
            "\nUndid the goal step's changes to:\n  - mine.py"
            "\nLeft as they are, so that no one else's change is lost:"
            "\n  - api.py (changed since the goal wrote it)");
  EXPECT_EQ(describe_revert(RevertOutcome{}), "");
}

// A formatter the goal ran over a file it wrote leaves the goal's own work there: the revert
// undoes it. A save of the user's before a command the goal ran stays the user's, whatever the
// command did: the revert leaves it.
TEST_F(CheckpointRevert, WhatTheGoalsCommandsLeftInItsFilesIsRevertedAndTheUsersSaveIsNot) {
  struct Case {
    std::string what;
    std::optional<std::string> users_save;  // saved after the goal wrote, before the command
    std::string command;
    std::string left;  // what api.py holds after the revert
  };
  const std::vector<Case> cases = {
      {"the goal's formatter", std::nullopt, "printf 'v1\\ngoal  # formatted\\n' > api.py", "v1\n"},
      {"the tests, after the user's save", "v1\ngoal\nthe user's line\n", "cat api.py",
       "v1\ngoal\nthe user's line\n"},
      {"a formatter, after the user's save", "v1\ngoal\nthe user's line\n",
       "printf 'v1\\ngoal  # formatted\\nthe user'\\''s line\\n' > api.py",
       "v1\ngoal  # formatted\nthe user's line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    issue().written_files.set({});
    issue().seen_files.set({});
    write_file(dir_ / "api.py", "v1\n");
    create_new_checkpoint({"api.py"});
    add_file_to_checkpoint("api.py");
    goal_writes("api.py", "v1\ngoal\n");
    note_goal_write(issue(), "api.py", std::string("v1\ngoal\n"));
    if (c.users_save) write_file(dir_ / "api.py", *c.users_save);
    const ShellResult ran = aio::run(run_shell_command(c.command));
    ASSERT_EQ(ran.returncode, 0) << ran.stderr_text;

    const RevertOutcome outcome = revert();
    EXPECT_EQ(read_file(dir_ / "api.py"), c.left);
    EXPECT_EQ(outcome.reverted.empty(), c.users_save.has_value());
  }
}

// A file git ignores that the goal's command rewrote or removed is copied into the checkpoint
// before, like any other, and the revert brings it back.
TEST_F(CheckpointRevert, AnIgnoredFileTheGoalsCommandChangedIsRestored) {
  GitSandbox git;
  git.init(dir_.path());
  write_file(dir_ / ".gitignore", ".env\n.vilmep/\n");
  issue().before_applying_report = keep_before_report;
  const auto env = [&] {
    return fs::exists(dir_ / ".env") ? read_file(dir_ / ".env") : std::string("(none)");
  };
  for (const std::string command : {"echo TOKEN=model > .env", "rm -f .env"}) {
    SCOPED_TRACE(command);
    issue().written_files.set({});
    write_file(dir_ / ".env", "TOKEN=mine\n");
    create_new_checkpoint({});
    const ShellResult ran = aio::run(run_shell_command(command, {.origin = CommandOrigin::kModel}));
    ASSERT_EQ(ran.returncode, 0) << ran.stderr_text;
    ASSERT_NE(env(), "TOKEN=mine\n");
    revert();
    EXPECT_EQ(env(), "TOKEN=mine\n");
  }
}

// What a revert restores comes back with the mode it had, also after the goal's command made
// the file executable; a file of the goal's that became a link or a folder is named by its own
// name and left as it is; a goal's version the user staged is named, as the revert leaves the
// staging area alone.
TEST_F(CheckpointRevert, ModeStagingAreaAndChangedKindsAreSaid) {
  GitSandbox git;
  git.init(dir_.path());
  struct Case {
    std::string what;
    std::function<void()> after_goal;  // once the goal wrote run.sh
    std::string left;                  // what run.sh holds afterwards; "" when not a file
    std::string said;                  // a piece of what the revert says
    bool made_by_goal = false;         // run.sh is not there when the goal starts
  };
  const std::vector<Case> cases = {
      {"made executable by the goal's command",
       [this] {
         const ShellResult ran =
             aio::run(run_shell_command("chmod +x run.sh", {.origin = CommandOrigin::kModel}));
         EXPECT_EQ(ran.returncode, 0) << ran.stderr_text;
         EXPECT_EQ(meta_of(dir_ / "run.sh").mode & 0111, 0111u);
       },
       "echo v1\n", "Undid the goal step's changes to:\n  - run.sh"},
      {"staged by the user",
       [&] {
         git.run(dir_.path(), {"add", "run.sh"});
       },
       "echo v1\n",
       "Your staging area still holds the goal's change to these files (git restore --staged "
       "<file> drops it there):\n  - run.sh"},
      {"now a link",
       [&] {
         fs::remove(dir_ / "run.sh");
         fs::create_symlink("elsewhere.sh", dir_ / "run.sh");
       },
       "", "  - run.sh (it is now a symbolic link)"},
      {"made by the goal, now a link",
       [&] {
         fs::remove(dir_ / "run.sh");
         fs::create_symlink("elsewhere.sh", dir_ / "run.sh");
       },
       "", "  - run.sh (it is now a symbolic link)", /*made_by_goal=*/true},
      {"now a link out of the project",
       [&] {
         fs::remove(dir_ / "run.sh");
         fs::create_symlink(outside_ / "run.sh", dir_ / "run.sh");
       },
       "",
       "Left as they are, so that no one else's change is lost:\n  - run.sh (it is now a "
       "symbolic link that leads out of the project, not followed)"},
      {"made by the goal, now a link out of the project",
       [&] {
         fs::remove(dir_ / "run.sh");
         fs::create_symlink(outside_ / "run.sh", dir_ / "run.sh");
       },
       "", "  - run.sh (it is now a symbolic link that leads out of the project, not followed)",
       /*made_by_goal=*/true},
      {"now a folder",
       [&] {
         fs::remove(dir_ / "run.sh");
         fs::create_directory(dir_ / "run.sh");
       },
       "", "  - run.sh (it is now a folder)"},
  };
  write_file(outside_ / "run.sh", "outside\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "run.sh");
    git.run(dir_.path(), {"reset", "-q"});
    issue().written_files.set({});
    issue().seen_files.set({});
    if (!c.made_by_goal) {
      write_file(dir_ / "run.sh", "echo v1\n");
      fs::permissions(dir_ / "run.sh", fs::perms(0644));
    }
    create_new_checkpoint({"run.sh"});
    add_file_to_checkpoint("run.sh");
    goal_writes("run.sh", "echo goal\n");
    note_goal_write(issue(), "run.sh", std::string("echo goal\n"));
    c.after_goal();

    const RevertOutcome outcome = revert();
    EXPECT_THAT(describe_revert(outcome), HasSubstr(c.said));
    if (c.left.empty()) {
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir_ / "run.sh")));
      continue;
    }
    EXPECT_EQ(read_file(dir_ / "run.sh"), c.left);
    EXPECT_EQ(meta_of(dir_ / "run.sh").mode & 07777, 0644u);
  }
  EXPECT_EQ(read_file(outside_ / "run.sh"), "outside\n");
}

// A checkpoint someone removed (or replaced by a link) restores nothing; the revert says so and
// names the files whose changes therefore stay.
TEST_F(CheckpointRevert, ACheckpointThatIsGoneRestoresNothingAndSaysSo) {
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link" : "removed");
    issue().written_files.set({});
    issue().seen_files.set({});
    write_file(dir_ / "a.txt", "original\n");
    const std::string id = create_new_checkpoint({"a.txt"});
    add_file_to_checkpoint("a.txt");
    goal_writes("a.txt", "edited\n");
    fs::remove_all(checkpoint_dir(id));
    if (as_link) fs::create_directory_symlink(outside_.path(), checkpoint_dir(id));

    const RevertOutcome outcome = revert();
    EXPECT_EQ(read_file(dir_ / "a.txt"), "edited\n");
    EXPECT_THAT(outcome.reverted, IsEmpty());
    const std::string shown = ".vilmep/checkpoints/" + id;
    EXPECT_EQ(describe_revert(outcome),
              "\nNothing was restored: the checkpoint " + shown +
                  (as_link ? " leads out of the project through a symbolic link, not followed."
                           : " was removed.") +
                  "\nThe goal step's changes to these files stay:\n  - a.txt");
    fs::remove(checkpoint_dir(id));
  }
}

TEST_F(CheckpointRevert, NothingHappensWithoutAUsableCheckpoint) {
  write_file(dir_ / "a.txt", "a");
  issue().line_change_count.set(7);
  revert();
  EXPECT_THAT(log_.lines(), ElementsAre("WARNING Cannot revert to checkpoint: 'checkpoint_id' not "
                                        "found in app.issue."));

  log_.clear();
  issue().checkpoint_id.set("2025-01-10_14.03.27.45");
  revert();
  EXPECT_THAT(log_.lines(), ElementsAre("INFO No checkpoint directory found for checkpoint_id "
                                        "'2025-01-10_14.03.27.45' at '" +
                                        checkpoint_dir("2025-01-10_14.03.27.45").string() +
                                        "'. No reversion performed."));
  EXPECT_EQ(issue().line_change_count.get(), 7);
}

TEST_F(CheckpointRevert, CheckpointIdsThatLeaveTheCheckpointsFolderAreRefused) {
  // "../../src" would make the project's own src folder the checkpoint: its manifest could name
  // any project file as new.
  write_file(dir_ / "src" / "checkpoint_manifest.jsonl",
             "{\"filepath\": \"victim.txt\", \"is_new\": true}\n");
  write_file(dir_ / "victim.txt", "keep");
  for (const std::string id : {"../../src", "2025-01-10_14.03.27.4/", "/tmp"}) {
    issue().checkpoint_id.set(id);
    log_.clear();
    revert();
    ASSERT_EQ(log_.lines().size(), 1u) << id;
    EXPECT_THAT(log_.lines()[0], HasSubstr("WARNING Skipping unsafe checkpoint path")) << id;
  }
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "keep");

  // A well-formed id whose directory is a link out of the folder.
  write_file(outside_ / "checkpoint_manifest.jsonl",
             "{\"filepath\": \"victim.txt\", \"is_new\": true}\n");
  fs::create_directories(dir_ / ".vilmep" / "checkpoints");
  fs::create_symlink(outside_.path(), checkpoint_dir("2025-01-10_14.03.27.45"));
  issue().checkpoint_id.set("2025-01-10_14.03.27.45");
  revert();
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "keep");
}

TEST_F(CheckpointRevert, OnlyExactlyTrueNewEntriesAreDeleted) {
  for (const char* name : {"one.txt", "text.txt", "yes.txt", "folder/x"})
    goal_writes(name, "x");
  hand_made({},
            "{\"filepath\": \"one.txt\", \"is_new\": 1}\n"
            "{\"filepath\": \"text.txt\", \"is_new\": \"true\"}\n"
            "{\"filepath\": \"folder\", \"is_new\": true}\n"
            "{\"filepath\": \"../outside.txt\", \"is_new\": true}\n"
            "{\"filepath\": \"yes.txt\", \"is_new\": true}\n"
            "{\"filepath\": \"gone.txt\", \"is_new\": true}\n"
            "{\"is_new\": true}\n");
  revert();
  EXPECT_TRUE(fs::exists(dir_ / "one.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "text.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "folder" / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "yes.txt"));
  EXPECT_THAT(log_lines("INFO Deleted"),
              ElementsAre("INFO Deleted new file 'yes.txt' during reversion."));
  EXPECT_THAT(log_lines("INFO Successfully"), SizeIs(1));
  EXPECT_EQ(issue().line_change_count.get(), 0) << "a checkpoint without files still succeeds";
}

TEST_F(CheckpointRevert, NewEntriesLeadingOutThroughLinksAreNotDeleted) {
  write_file(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_.path(), dir_ / "escape");
  fs::create_symlink("l2", dir_ / "l1");
  fs::create_symlink(outside_ / "secret.txt", dir_ / "l2");
  write_file(dir_ / "file.txt", "f");
  hand_made({},
            "{\"filepath\": \"missing/../escape/secret.txt\", \"is_new\": true}\n"
            "{\"filepath\": \"file.txt/x/../../escape/secret.txt\", \"is_new\": true}\n"
            "{\"filepath\": \"missing/../l1\", \"is_new\": true}\n");
  revert();
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "secret");
  EXPECT_THAT(log_lines("WARNING Skipping unsafe checkpoint path"), SizeIs(3));
  EXPECT_THAT(log_lines("INFO Deleted"), IsEmpty());
}

TEST_F(CheckpointRevert, OnlyRecordedCopiesAreRestoredAndFailuresAreNamed) {
  const std::string id = hand_made({{"good.txt", "good"}, {"x/y.txt", "blocked"}}, "");
  write_file(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_ / "secret.txt", checkpoint_dir(id) / "files" / "leak.txt");
  write_file(checkpoint_dir(id) / "files" / "planted.txt", "never taken");
  // A file where a restored directory has to go: the restore of x/y.txt fails.
  write_file(dir_ / "x", "a file");
  goal_writes("good.txt", std::nullopt);
  goal_writes("x/y.txt", std::nullopt);
  goal_writes("planted.txt", std::nullopt);

  const RevertOutcome outcome = revert();
  EXPECT_EQ(read_file(dir_ / "good.txt"), "good");
  EXPECT_FALSE(fs::exists(dir_ / "leak.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "planted.txt"));
  EXPECT_EQ(outcome.reverted, std::vector<std::string>{"good.txt"});
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0].first, "x/y.txt");
  EXPECT_THAT(outcome.failed[0].second, HasSubstr("the restore failed: "));
  const std::vector<std::string> errors = log_lines("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("ERROR Unable to restore 'x/y.txt': the restore failed: "));
  EXPECT_THAT(log_lines("INFO Successfully"), SizeIs(1));
}

// Before a revert replaces or deletes what the goal step left, that content is kept beside the
// checkpoint, and the message says where.
TEST_F(CheckpointRevert, WhatARevertReplacesIsKeptBesideTheCheckpoint) {
  write_file(dir_ / "a.txt", "original\n");
  const std::string id = create_new_checkpoint({"a.txt"});
  add_file_to_checkpoint("a.txt");
  goal_writes("a.txt", "the goal's a\n");
  add_file_to_checkpoint("sub/b.txt");
  goal_writes("sub/b.txt", "the goal's b\n");

  const RevertOutcome outcome = revert();
  EXPECT_EQ(read_file(dir_ / "a.txt"), "original\n");
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "b.txt"));
  const fs::path kept = checkpoint_dir(id) / "replaced-1";
  EXPECT_EQ(read_file(kept / "a.txt"), "the goal's a\n");
  EXPECT_EQ(read_file(kept / "sub" / "b.txt"), "the goal's b\n");
  EXPECT_EQ(outcome.kept_in, ".vilmep/checkpoints/" + id + "/replaced-1");
  EXPECT_EQ(describe_revert(outcome),
            "\nUndid the goal step's changes to:\n  - sub/b.txt\n  - a.txt"
            "\nWhat the files held before this undo is kept in .vilmep/checkpoints/" +
                id + "/replaced-1 (kept for the last 20 goals or 14 days, whichever is longer).");

  // A second revert keeps its own copies, never over the first ones.
  goal_writes("a.txt", "the goal's second a\n");
  EXPECT_EQ(revert().kept_in, ".vilmep/checkpoints/" + id + "/replaced-2");
  EXPECT_EQ(read_file(kept / "a.txt"), "the goal's a\n");
  EXPECT_EQ(read_file(checkpoint_dir(id) / "replaced-2" / "a.txt"), "the goal's second a\n");
}

// A checkpoint copy is used only while it is what was taken: a regular file with one link, of the
// recorded size and digest. Otherwise the file keeps the goal's content and is named with why.
// (The project's code runs in the goal's steps and can reach the copies.)
TEST_F(CheckpointRevert, CopiesThatAreNotAsTakenAreNotRestored) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& copy, const fs::path& outside)> spoil;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"changed after it was taken",
       [](const fs::path& copy, const fs::path&) { write_file(copy, "changed\n"); },
       "its checkpoint copy changed after it was taken"},
      {"changed, same size",
       [](const fs::path& copy, const fs::path&) { write_file(copy, "ORIGINAL\n"); },
       "its checkpoint copy changed after it was taken"},
      {"a symbolic link to a file with the same bytes",
       [](const fs::path& copy, const fs::path& outside) {
         fs::remove(copy);
         fs::create_symlink(outside, copy);
       },
       "its checkpoint copy is a symbolic link"},
      {"a hard link to a file outside with the same bytes",
       [](const fs::path& copy, const fs::path& outside) {
         fs::remove(copy);
         fs::create_hard_link(outside, copy);
       },
       "its checkpoint copy has 2 hard links, so it may be another file's"},
      {"a named pipe",
       [](const fs::path& copy, const fs::path&) {
         fs::remove(copy);
         ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
       },
       "its checkpoint copy is a named pipe, not a regular file"},
      {"gone", [](const fs::path& copy, const fs::path&) { fs::remove(copy); },
       "its checkpoint copy is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / ".vilmep");
    write_file(dir_ / "a.txt", "original\n");
    write_file(outside_ / "same.txt", "original\n");
    const std::string id = create_new_checkpoint({"a.txt"});
    add_file_to_checkpoint("a.txt");
    goal_writes("a.txt", "the goal's\n");
    c.spoil(checkpoint_dir(id) / "files" / "a.txt", outside_ / "same.txt");

    const RevertOutcome outcome = revert();
    EXPECT_EQ(read_file(dir_ / "a.txt"), "the goal's\n");
    EXPECT_EQ(read_file(outside_ / "same.txt"), "original\n");
    EXPECT_THAT(outcome.reverted, IsEmpty());
    EXPECT_EQ(outcome.failed, (std::vector<std::pair<std::string, std::string>>{{"a.txt", c.why}}));
    EXPECT_EQ(describe_revert(outcome),
              "\nCould not undo the goal step's changes to (left as they are):\n  - a.txt (" +
                  c.why + ")");
  }
}

// A restore on a full disk: the copy is written to a temporary file that is renamed over the
// file, so the file keeps the goal's content whole, and the failure is said. The project lies on
// a small tmpfs made for the test (root only).
TEST_F(CheckpointRevert, ARestoreOnAFullDiskLeavesTheFileWholeAndSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path project = root();
  if (::mount("tmpfs", project.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  const std::unique_ptr<const char, void (*)(const char*)> unmount(
      project.c_str(), [](const char* path) { ::umount2(path, MNT_DETACH); });
  const std::string original(8192, 'o');
  const std::string goals(8192, 'g');
  write_file(dir_ / "a.txt", original);
  create_new_checkpoint({"a.txt"});
  add_file_to_checkpoint("a.txt");
  goal_writes("a.txt", goals);
  // Fill the disk, then free room for the kept copy of what a.txt holds, and no more.
  {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  fs::resize_file(dir_ / "filler", fs::file_size(dir_ / "filler") - 2 * 4096);

  const RevertOutcome outcome = revert();
  EXPECT_EQ(read_file(dir_ / "a.txt"), goals);
  EXPECT_THAT(outcome.reverted, IsEmpty());
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0], (std::pair<std::string, std::string>{
                                   "a.txt", "the restore failed: No space left on device"}));
  EXPECT_THAT(describe_revert(outcome),
              HasSubstr("\nCould not undo the goal step's changes to (left as they are):\n  - "
                        "a.txt (the restore failed: No space left on device)"));
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".a.txt.tmp")) << entry.path();
}

TEST_F(CheckpointRevert, AManifestThatIsNotUtf8ReachesTheCaller) {
  hand_made({}, "{\"filepath\": \"\xff\"}\n");
  EXPECT_THROW(revert(), std::runtime_error);
}

}  // namespace
}  // namespace vilmep::testing
