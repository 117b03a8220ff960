// Checkpoints made, filled, reverted and cleaned while another process swaps `.vilmep` or its
// checkpoints folder for a link to a folder outside the project, back and forth: every step
// either works inside the project or fails, and nothing is ever written outside.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/aio/loop.hpp"

#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"

#include "tests/vilmep/checkpoints/checkpoints_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below `folder`, as paths relative to it.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    entries.push_back(entry.path().lexically_relative(folder).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

class CheckpointRace : public CheckpointTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CheckpointRace, NothingIsWrittenOutsideWhileAFolderIsSwappedForALink) {
  constexpr int kRounds = 100;
  constexpr int kMostSwaps = 200000;
  const fs::path swapped = root() / GetParam();
  write_file(dir_ / "a.txt", "a\n");
  write_file(dir_ / "b.txt", "b\n");
  create_new_checkpoint({"a.txt"});
  // What the link leads to looks like the real folder, so that a write through it would work.
  fs::create_directories(outside_ / "checkpoints");
  const std::vector<std::string> outside_before = tree_of(outside_.path());
  const fs::path link = swapped.parent_path() / "swap-link";
  fs::create_directory_symlink(outside_.path(), link);

  std::atomic<bool> done = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    while (!done && swaps < kMostSwaps) {
      if (::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  // On a loaded machine the swapper may start late: rounds go on until it has swapped (bounded).
  for (int round = 0; round < kRounds || (swaps == 0 && round < 100 * kRounds); ++round) {
    try {
      create_new_checkpoint({"a.txt", "b.txt"});
      add_file_to_checkpoint("c.txt");
      write_file(dir_ / "c.txt", "c\n");
      aio::run(revert_to_checkpoint());
      review_checkpoints_on_startup();
      remove_unowned_checkpoints();
      finish_goal_checkpoints(issue());
    } catch (const std::exception&) {
      // A step that met the link fails; the next round tries again.
    }
  }
  done = true;
  swapper.join();
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(tree_of(outside_.path()), outside_before);
}

INSTANTIATE_TEST_SUITE_P(Folders, CheckpointRace,
                         ::testing::Values(".vilmep", ".vilmep/checkpoints"), [](const auto& info) {
                           return std::string(info.param) == ".vilmep" ? "OwnFolder"
                                                                       : "CheckpointsFolder";
                         });

}  // namespace
}  // namespace vilmep::testing
