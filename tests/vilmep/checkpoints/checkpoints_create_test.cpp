// Checkpoint creation and capturing files before they change.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/session/own_files.hpp"

#include "tests/vilmep/checkpoints/checkpoints_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Drives create_new_checkpoint and add_file_to_checkpoint against a project folder on disk, then
// reads back the manifest, the copies under files/, the log and the issue's checkpoint_id.
// Creation makes a checkpoint current by storing its id in the issue, and a capture later finds
// its target through that same id, so the capture tests first create a checkpoint or set an id by
// hand. Failure cases also check that the id and the disk stay as they were.
class CheckpointCreate : public CheckpointTest {};

TEST_F(CheckpointCreate, CopiesSafePathsRecordsNewOnesAndBecomesCurrent) {
  write_file(dir_ / "a.txt", "alpha\n");
  // An unusual mode, so that a copy made with default permissions would fail the metadata
  // comparison below.
  fs::permissions(dir_ / "a.txt", fs::perms(0751));
  fs::create_directory(dir_ / "folder");
  const FileMeta before = meta_of(dir_ / "a.txt");
  // A non-zero start makes the reset to 0 on creation visible.
  issue().line_change_count.set(42);

  // Seven arguments give three manifest entries: both spellings of a.txt and its repeat collapse
  // into one, the two paths outside the project are dropped with a warning, and missing.txt and
  // the folder are recorded as new without a copy.
  const std::string id = create_new_checkpoint(
      {"a.txt", "./a.txt", "../x", "/etc/passwd", "missing.txt", "a.txt", "folder"});

  EXPECT_THAT(id,
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}\.[0-9]{2}\.[0-9]{2}\.[0-9]{2})"));
  EXPECT_EQ(issue().checkpoint_id.get(), id);
  EXPECT_EQ(issue().line_change_count.get(), 0);
  EXPECT_EQ(manifest_of(id),
            "{\"filepath\": \"a.txt\", \"is_new\": false}\n"
            "{\"filepath\": \"missing.txt\", \"is_new\": true}\n"
            "{\"filepath\": \"folder\", \"is_new\": true}\n");
  const fs::path copy = checkpoint_dir(id) / "files" / "a.txt";
  EXPECT_EQ(read_file(copy), "alpha\n");
  EXPECT_EQ(meta_of(copy), before);
  EXPECT_FALSE(fs::exists(checkpoint_dir(id) / "files" / "folder"));
  EXPECT_FALSE(fs::exists(checkpoint_dir(id + ".tmp")));
  EXPECT_EQ(log_lines("WARNING Skipping unsafe checkpoint path").size(), 2u);
  // The 6 equals the number of distinct strings passed in, with the repeated "a.txt" counted once;
  // it is not the number of files under files/, which is one here.
  EXPECT_THAT(log_lines("INFO"),
              ElementsAre(fmt::format("INFO Created new checkpoint '{}' at '{}' (copied 6 files).",
                                      id, checkpoint_dir(id).string())));
}

TEST_F(CheckpointCreate, EmptyCheckpointsAndIdsThatFollowEachOther) {
  const std::string first = create_new_checkpoint();
  EXPECT_TRUE(fs::is_directory(checkpoint_dir(first) / "files"));
  EXPECT_TRUE(fs::is_empty(checkpoint_dir(first) / "files"));
  EXPECT_EQ(manifest_of(first), "");
  const std::string second = create_new_checkpoint({});
  // Plain string comparison orders ids by time because their fields are zero-padded and run from
  // year down to hundredths.
  EXPECT_GT(second, first) << "a later hundredth of a second";
  EXPECT_EQ(issue().checkpoint_id.get(), second);
  EXPECT_TRUE(fs::is_directory(checkpoint_dir(first))) << "earlier checkpoints stay";
}

TEST_F(CheckpointCreate, GivesUpWhenEveryCandidateIdIsTaken) {
  // Occupy every id of the next thirty seconds, which outlast the attempts on a loaded machine.
  const auto now = std::chrono::system_clock::now();
  // Starts 100 ms in the past and ends 30 s ahead, one folder per hundredth, 3010 in all.
  for (int hundredths = -10; hundredths < 3000; ++hundredths) {
    const auto t = now + std::chrono::milliseconds(10 * hundredths);
    const auto since = t.time_since_epoch();
    const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    std::tm local{};
    ::localtime_r(&secs, &local);
    // The name must match the generated form exactly, in local time, or the id would count as
    // free. The last field is the hundredth within the second: 457891 microseconds gives 45.
    fs::create_directories(checkpoint_dir(
        fmt::format("{:%Y-%m-%d_%H.%M.%S}.{:02d}", local, (micros % 1000000) / 10000)));
  }
  issue().checkpoint_id.set("before");
  try {
    create_new_checkpoint({"a.txt"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not generate a unique checkpoint id");
  }
  EXPECT_EQ(issue().checkpoint_id.get(), "before");
}

TEST_F(CheckpointCreate, AFailingSetUpLeavesTheCurrentCheckpoint) {
  // A regular file at this path keeps the checkpoints folder from being created, so creation fails
  // before the id is replaced.
  write_file(dir_ / ".vilmep" / "checkpoints", "a file where the folder belongs");
  issue().checkpoint_id.set("before");
  EXPECT_THROW(create_new_checkpoint({"a.txt"}), OwnFileError);
  EXPECT_EQ(issue().checkpoint_id.get(), "before");
}

class CheckpointCapture : public CheckpointTest {
 protected:
  // An empty checkpoint, so whatever a test later finds in the manifest came from its own
  // captures.
  std::string make_current() { return create_new_checkpoint(); }
};

TEST_F(CheckpointCapture, NothingIsCapturedWithoutACurrentCheckpoint) {
  write_file(dir_ / "a.txt", "a");
  add_file_to_checkpoint("a.txt");
  EXPECT_THAT(log_.lines(),
              ElementsAre("WARNING Cannot create checkpoint for a.txt: 'checkpoint_id' not found "
                          "in app.issue."));
  EXPECT_FALSE(fs::exists(dir_ / ".vilmep"));
}

TEST_F(CheckpointCapture, TheFirstCaptureOfAPathWins) {
  const std::string id = make_current();
  write_file(dir_ / "src" / "a.txt", "original");
  log_.clear();
  add_file_to_checkpoint("src/a.txt");
  // Without the check for an existing entry, the next capture would overwrite the original content
  // with this edit.
  write_file(dir_ / "src" / "a.txt", "changed");
  add_file_to_checkpoint("src/a.txt");
  add_file_to_checkpoint("./src/a.txt");

  EXPECT_EQ(read_file(checkpoint_dir(id) / "files" / "src" / "a.txt"), "original");
  EXPECT_EQ(manifest_of(id), "{\"filepath\": \"src/a.txt\", \"is_new\": false}\n");
  EXPECT_THAT(log_.lines(),
              ElementsAre("INFO Created checkpoint copy for 'src/a.txt'.",
                          "INFO Checkpoint entry for 'src/a.txt' already exists. Skipping.",
                          "INFO Checkpoint entry for 'src/a.txt' already exists. Skipping."));
}

TEST_F(CheckpointCapture, NewFilesAreRecordedWithoutACopy) {
  const std::string id = make_current();
  add_file_to_checkpoint("new.txt");
  write_file(dir_ / "new.txt", "created by the agent");
  // The file exists by now, yet its entry must stay is_new: true, since a revert deletes new files
  // on the strength of that flag.
  add_file_to_checkpoint("new.txt");
  EXPECT_EQ(manifest_of(id), "{\"filepath\": \"new.txt\", \"is_new\": true}\n");
  EXPECT_FALSE(fs::exists(checkpoint_dir(id) / "files" / "new.txt"));
}

TEST_F(CheckpointCapture, CreatesAMissingCheckpointDirectory) {
  write_file(dir_ / "a.txt", "a");
  // A well-formed id with no folder behind it; the capture has to make the folder and the manifest
  // itself.
  issue().checkpoint_id.set("2025-01-10_14.03.27.45");
  add_file_to_checkpoint("a.txt");
  EXPECT_EQ(manifest_of("2025-01-10_14.03.27.45"),
            "{\"filepath\": \"a.txt\", \"is_new\": false}\n");
}

TEST_F(CheckpointCapture, UnsafePathsAndIdsCreateNothing) {
  // The id is valid here, so the refusals come from the paths alone, and they come before any
  // folder is made.
  issue().checkpoint_id.set("2025-01-10_14.03.27.45");
  EXPECT_THROW(add_file_to_checkpoint("/etc/passwd"), CheckpointError);
  EXPECT_THROW(add_file_to_checkpoint("../outside.txt"), CheckpointError);
  EXPECT_FALSE(fs::exists(dir_ / ".vilmep"));
  EXPECT_EQ(log_lines("WARNING Skipping unsafe checkpoint path").size(), 2u);

  // An id that is not of the generated form would put the checkpoint anywhere.
  write_file(dir_ / "a.txt", "a");
  // From .vilmep/checkpoints, three steps up reach the parent of the project, which is why the
  // check below looks for "elsewhere" there.
  issue().checkpoint_id.set("../../../elsewhere");
  log_.clear();
  EXPECT_THROW(add_file_to_checkpoint("a.txt"), CheckpointError);
  EXPECT_FALSE(fs::exists(dir_ / ".vilmep"));
  EXPECT_FALSE(fs::exists(dir_ / ".." / "elsewhere"));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], HasSubstr("WARNING Skipping unsafe checkpoint path"));
}

// A file over the copy limit is refused with the reason before anything is copied (the edit that
// asked for the copy must not go ahead); a named pipe is never opened, only recorded as new.
TEST_F(CheckpointCapture, AFileOverTheLimitIsRefusedAndAPipeIsNeverOpened) {
  const std::string id = make_current();
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  write_file(dir_ / "huge.bin", "");
  // Extends the empty file to 1 GiB, sixteen times the 64 MiB limit, without writing the data.
  fs::resize_file(dir_ / "huge.bin", std::uintmax_t{1} << 30);
  try {
    add_file_to_checkpoint("huge.bin");
    ADD_FAILURE() << "a 1 GiB file was captured";
  } catch (const CheckpointError& e) {
    EXPECT_STREQ(e.what(),
                 "could not save a checkpoint copy of 'huge.bin': it is larger than 64 MiB");
  }
  // Opening a pipe for reading normally blocks until a writer appears, so a capture that opened it
  // would hang the test.
  add_file_to_checkpoint("pipe");
  EXPECT_FALSE(fs::exists(checkpoint_dir(id) / "files" / "huge.bin"));
  // The refused huge.bin has no entry either: a refusal leaves the manifest untouched.
  EXPECT_EQ(manifest_of(id), "{\"filepath\": \"pipe\", \"is_new\": true}\n");
}

// The program's folder replaced by a link to a folder outside: no checkpoint folder, copy or
// manifest is made there.
TEST_F(CheckpointCapture, NothingIsMadeThroughAFolderThatLeadsOut) {
  write_file(dir_ / "a.txt", "a");
  // Made while .vilmep is still a real folder, so the id is valid and the link is what makes the
  // later calls fail.
  const std::string id = make_current();
  fs::remove_all(dir_ / ".vilmep");
  fs::create_directory_symlink(outside_.path(), dir_ / ".vilmep");
  EXPECT_THROW(add_file_to_checkpoint("a.txt"), CheckpointError);
  // Creation reports the link as OwnFileError, while a capture reports it as CheckpointError.
  EXPECT_THROW(create_new_checkpoint({"a.txt"}), OwnFileError);
  EXPECT_TRUE(fs::is_empty(outside_.path()));
  EXPECT_EQ(issue().checkpoint_id.get(), id);
}

}  // namespace
}  // namespace vilmep::testing
