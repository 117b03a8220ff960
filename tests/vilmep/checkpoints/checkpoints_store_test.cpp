// The checkpoint store: path checks, the manifest, and the start-up clean-up.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"

#include "tests/vilmep/checkpoints/checkpoints_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class CheckpointStore : public CheckpointTest {};

TEST_F(CheckpointStore, ProjectPathsAreNormalisedAndLinksFollowed) {
  const fs::path r = root();
  fs::create_directories(r / "src");
  write_file(r / "README.md", "r");
  fs::create_symlink("README.md", r / "inside_link");
  struct Case {
    std::string path;
    std::string relative;
  };
  const std::vector<Case> cases = {
      {"src/../README.md", "README.md"},
      {"missing/../README.md", "README.md"},
      {"./x.txt", "x.txt"},
      {"new/dir/file.txt", "new/dir/file.txt"},
      {"inside_link", "README.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_project_filepath(dir_.path(), c.path),
              (ProjectFilePath{c.relative, r / c.relative}))
        << c.path;
  }
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(CheckpointStore, UnsafeProjectPathsAreRefusedWithAWarning) {
  fs::create_directories(dir_ / "src");
  fs::create_symlink(outside_.path(), dir_ / "escape");
  fs::create_symlink(outside_ / "new.txt", dir_ / "dangling");
  fs::create_symlink("l2", dir_ / "l1");
  fs::create_symlink(outside_ / "secret.txt", dir_ / "l2");
  write_file(dir_ / "file.txt", "f");
  struct Case {
    std::string path;
    std::string reason;  // the whole reason, or a part of it
  };
  const std::vector<Case> cases = {
      {"", "the project root is not a file path"},
      {".", "the project root is not a file path"},
      {"src/..", "the project root is not a file path"},
      {"/etc/passwd", "absolute paths are not allowed"},
      {"../outside.txt", "is not in the subpath of"},
      {"escape/secret.txt", "is not in the subpath of"},
      {"dangling", "is not in the subpath of"},
      {"missing/../escape/secret.txt", "is not in the subpath of"},
      {"file.txt/x/../../escape/secret.txt", "is not in the subpath of"},
      {"missing/../l1", "is not in the subpath of"},
      {std::string("a\0b", 3), "embedded null byte"},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(validate_project_filepath(dir_.path(), c.path), std::nullopt) << c.path;
    ASSERT_EQ(log_.lines().size(), 1u) << c.path;
    EXPECT_THAT(log_.lines()[0],
                HasSubstr("WARNING Skipping unsafe checkpoint path '" + c.path + "': "));
    EXPECT_THAT(log_.lines()[0], HasSubstr(c.reason)) << c.path;
  }
}

TEST_F(CheckpointStore, LocationDirectoryAndSourceChecks) {
  const fs::path r = root();
  fs::create_directories(r / "files" / "sub");
  write_file(r / "plain.txt", "x");
  fs::create_symlink(outside_.path(), r / "files" / "out");
  const fs::path sibling = r.string() + "x";

  EXPECT_TRUE(_validate_checkpoint_location(r, r));
  EXPECT_TRUE(_validate_checkpoint_location(r / "not" / "yet", r));
  EXPECT_THAT(log_.lines(), IsEmpty());
  EXPECT_FALSE(_validate_checkpoint_location(sibling, r));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0],
              HasSubstr("WARNING Skipping unsafe checkpoint path '" + sibling.string() + "'"));

  log_.clear();
  EXPECT_TRUE(_validate_checkpoint_directory(r / "files", r));
  EXPECT_FALSE(_validate_checkpoint_directory(r / "missing", r));
  EXPECT_FALSE(_validate_checkpoint_directory(r / "plain.txt", r));
  EXPECT_THAT(log_.lines(), IsEmpty());

  EXPECT_EQ(_validate_checkpoint_source(r / "files", r / "files" / "sub" / ".." / "a"),
            r / "files" / "a");
  EXPECT_EQ(_validate_checkpoint_source(r / "files", r / "files"), r / "files");
  EXPECT_EQ(_validate_checkpoint_source(r / "files", r / "files" / "out" / "secret"), std::nullopt);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], HasSubstr("WARNING Skipping unsafe checkpoint source '" +
                                         (r / "files" / "out" / "secret").string() + "': "));
}

TEST_F(CheckpointStore, UniqueFilepathsKeepFirstOccurrences) {
  EXPECT_EQ(_unique_filepaths({"b", "a", "b", "c", "a", "./a"}),
            (std::vector<std::string>{"b", "a", "c", "./a"}));
}

TEST_F(CheckpointStore, ManifestAppendsExactLinesAndReadsThemBack) {
  const fs::path manifest = dir_ / "checkpoint_manifest.jsonl";
  _append_manifest_entry(manifest, "a", true);
  _append_manifest_entry(manifest, "b/c", false);
  _append_manifest_entry(manifest, "d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80.txt", false);
  EXPECT_EQ(read_file(manifest),
            "{\"filepath\": \"a\", \"is_new\": true}\n"
            "{\"filepath\": \"b/c\", \"is_new\": false}\n"
            "{\"filepath\": \"d\\u00e9j\\u00e0/\\ud83d\\ude00.txt\", \"is_new\": false}\n");
  const std::vector<json::Json> entries = _read_manifest_entries(manifest);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], json::parse(R"({"filepath": "a", "is_new": true})"));
  EXPECT_EQ(entries[2]["filepath"], "d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80.txt");
  EXPECT_TRUE(_manifest_contains_filepath(entries, "b/c"));
  EXPECT_FALSE(_manifest_contains_filepath(entries, "B/c"));
  EXPECT_FALSE(_manifest_contains_filepath(entries, "./b/c"));
  EXPECT_FALSE(_manifest_contains_filepath({}, "a"));
}

TEST_F(CheckpointStore, ManifestReadingSkipsBadLines) {
  const fs::path manifest = dir_ / "m.jsonl";
  write_file(manifest,
             "{\"filepath\": \"a\", \"is_new\": false}\n\n   \nplain words\n[1, 2]\n"
             "{\"other\": 1}\r\n{\"filepath\": \"b\", \"is_new\": true}");
  const std::vector<json::Json> entries = _read_manifest_entries(manifest);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["filepath"], "a");
  EXPECT_EQ(entries[1], json::parse(R"({"other": 1})"));
  EXPECT_EQ(entries[2]["filepath"], "b");
  EXPECT_FALSE(_manifest_contains_filepath({entries[1]}, "a")) << "no filepath never matches";
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0],
              HasSubstr("ERROR Invalid JSON in checkpoint manifest '" + manifest.string() + "': "));

  log_.clear();
  write_file(dir_ / "empty.jsonl", "");
  fs::create_directory(dir_ / "dir.jsonl");
  EXPECT_THAT(_read_manifest_entries(dir_ / "missing.jsonl"), IsEmpty());
  EXPECT_THAT(_read_manifest_entries(dir_ / "empty.jsonl"), IsEmpty());
  EXPECT_THAT(_read_manifest_entries(dir_ / "dir.jsonl"), IsEmpty());
  EXPECT_THAT(log_.lines(), IsEmpty());

  write_file(dir_ / "bad.jsonl", "{\"filepath\": \"\xff\"}\n");
  EXPECT_THROW(_read_manifest_entries(dir_ / "bad.jsonl"), std::runtime_error);
}

// Finished copies outlive a start and the next goals: only those beyond the last 20 goals and
// older than 14 days go.
TEST_F(CheckpointStore, FinishedCopiesStayForTheLastGoalsOrTwoWeeks) {
  EXPECT_THAT(review_checkpoints_on_startup().changed_files, IsEmpty());
  EXPECT_THAT(log_.lines(), ElementsAre("INFO Completed checkpoints cleanup"));

  const fs::path checkpoints = dir_ / ".vilmep" / "checkpoints";
  const auto make = [&](const std::string& name, std::chrono::hours age) {
    write_file(checkpoints / name / "files" / "a", "a");
    fs::last_write_time(checkpoints / name, fs::file_time_type::clock::now() - age);
  };
  make("2025-01-10_14.03.27.45", std::chrono::hours(15 * 24));
  make("2025-01-11_14.03.27.45", std::chrono::hours(13 * 24));
  write_file(dir_ / ".vilmep" / "vilmep.log", "log");
  review_checkpoints_on_startup();
  remove_unowned_checkpoints();
  EXPECT_TRUE(fs::exists(checkpoints / "2025-01-10_14.03.27.45")) << "among the last 20 goals";
  for (int i = 0; i < 19; ++i)
    make("2025-02-" + std::to_string(10 + i) + "_14.03.27.45", std::chrono::hours(1));
  remove_unowned_checkpoints();
  // Twenty-one goals: the oldest one past 14 days goes; the young one stays, however many came.
  EXPECT_FALSE(fs::exists(checkpoints / "2025-01-10_14.03.27.45"));
  EXPECT_TRUE(fs::exists(checkpoints / "2025-01-11_14.03.27.45"));
  EXPECT_TRUE(fs::exists(checkpoints / "2025-02-28_14.03.27.45"));
  EXPECT_TRUE(fs::exists(dir_ / ".vilmep" / "vilmep.log"));
}

TEST_F(CheckpointStore, StartupAndGoalCleanupRefuseLinkedFolders) {
  // A project that ships .vilmep (or its checkpoints folder) as a link must not make the clean-up
  // delete what the link leads to.
  write_file(outside_ / "checkpoints" / "2025-01-10_14.03.27.45" / "keep.txt", "keep");
  fs::create_symlink(outside_.path(), dir_ / ".vilmep");
  review_checkpoints_on_startup();
  remove_unowned_checkpoints();
  EXPECT_TRUE(fs::exists(outside_ / "checkpoints" / "2025-01-10_14.03.27.45" / "keep.txt"));

  fs::remove(dir_ / ".vilmep");
  fs::create_directory(dir_ / ".vilmep");
  fs::create_symlink(outside_ / "checkpoints", dir_ / ".vilmep" / "checkpoints");
  review_checkpoints_on_startup();
  remove_unowned_checkpoints();
  EXPECT_TRUE(fs::exists(outside_ / "checkpoints" / "2025-01-10_14.03.27.45" / "keep.txt"));
  EXPECT_EQ(log_lines("WARNING Skipping unsafe checkpoint path").size(), 4u);
  EXPECT_THAT(log_lines("INFO Removed"), IsEmpty());
}

TEST(CheckpointStoreWithoutSession, StartupCleanupNeverThrows) {
  LogCapture log;
  review_checkpoints_on_startup();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              HasSubstr("ERROR Unexpected error during checkpoint cleanup: Session state has not "
                        "been initialized."));
}

}  // namespace
}  // namespace vilmep::testing
