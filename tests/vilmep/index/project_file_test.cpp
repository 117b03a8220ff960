// A folder of the project swapped for a link to a folder outside between the check of a path and
// its use: ProjectFile refuses the use, and the file tools and checkpoint restore, which reach
// files through it, neither read nor write outside while another thread keeps swapping.
#include "vilmep/session/project_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/tools/save_file.hpp"
#include "vilmep/ai/tools/view_file.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/index/list_folder.hpp"
#include "vilmep/session/paths.hpp"

#include "tests/vilmep/checkpoints/checkpoints_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

class ProjectFileTest : public CheckpointTest {
 protected:
  void SetUp() override {
    write_file(dir_ / "d/f.txt", "inside\n");
    write_file(outside_ / "f.txt", "SECRET\n");
    write_file(outside_ / "elsewhere.txt", "");
  }
  // d becomes a link to the outside folder.
  void swap_out() const {
    fs::rename(dir_ / "d", dir_ / "d.away");
    fs::create_directory_symlink(outside_.path(), dir_ / "d");
  }
  void expect_outside_untouched() const {
    EXPECT_EQ(read_file(outside_ / "f.txt"), "SECRET\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_.path()), {}), 2);
  }
};

TEST_F(ProjectFileTest, ReadsOnlyRegularFilesAndNeverWaitsOnAPipe) {
  ASSERT_EQ(::mkfifo((dir_ / "d/pipe").c_str(), 0600), 0);
  try {
    ProjectFile::locate("d/pipe", dir_.path()).read();
    ADD_FAILURE() << "a named pipe was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "d/pipe is a named pipe, not a regular file");
  }
  try {
    ProjectFile::locate("d", dir_.path()).read();
    ADD_FAILURE() << "a folder was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
  EXPECT_EQ(ProjectFile::locate("d/f.txt", dir_.path()).read(), "inside\n");
}

TEST_F(ProjectFileTest, RefusesEveryUseOnceAFolderOnTheWayIsALink) {
  const std::vector<std::pair<std::string, std::function<void(const ProjectFile&)>>> uses = {
      {"read", [](const ProjectFile& f) { f.read(); }},
      {"open", [](const ProjectFile& f) { f.open(O_WRONLY | O_CREAT | O_TRUNC, 0600); }},
      {"write", [](const ProjectFile& f) { f.write_atomic("x", /*create_folders=*/false); }},
      {"write, making folders", [](const ProjectFile& f) { f.write_atomic("x", true); }},
      {"make folders", [](const ProjectFile& f) { f.make_folders(); }},
      {"status", [](const ProjectFile& f) { f.status(); }},
      {"remove", [](const ProjectFile& f) { f.remove(); }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    const ProjectFile file = ProjectFile::locate("d/f.txt", dir_.path());
    EXPECT_EQ(file.relative(), "d/f.txt");
    EXPECT_EQ(file.read(), "inside\n");
    swap_out();
    try {
      use(file);
      ADD_FAILURE() << "no refusal";
    } catch (const OutsideProjectRootError& e) {
      EXPECT_EQ(e.what(), "d/f.txt goes through d, a link to " + outside_.path().string() +
                              ", which is not followed");
    }
    expect_outside_untouched();
    fs::remove(dir_ / "d");
    fs::rename(dir_ / "d.away", dir_ / "d");
  }
}

// A link that stays inside the project, met on the way of a path that was not resolved first: the
// refusal says that it is a link and where it leads, not that the path is outside.
TEST_F(ProjectFileTest, ARefusedLinkIsNamedWithWhereItLeads) {
  write_file(dir_ / "d/process/changes.rst", "x");
  fs::create_symlink("process/changes.rst", dir_ / "d/Changes");
  fs::create_symlink("new\nline", dir_ / "d/odd");
  fs::create_directory_symlink("d", dir_ / "docs");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d/Changes", "d/Changes is a link to process/changes.rst, which is not followed"},
      {"d/odd", "d/odd is a link to 'new\\nline', which is not followed"},
      {"docs/process/changes.rst",
       "docs/process/changes.rst goes through docs, a link to d, which is not followed"},
  };
  for (const auto& [relative, reason] : cases) {
    SCOPED_TRACE(relative);
    try {
      ProjectFile::below(dir_.path(), relative).read();
      ADD_FAILURE() << "no refusal";
    } catch (const OutsideProjectRootError& e) {
      EXPECT_EQ(e.what(), reason);
    }
  }
}

// Exchanges d with a link to the outside folder and back until stopped (each exchange atomic,
// so that d always exists), counting the swaps.
class Swapper {
 public:
  Swapper(const fs::path& root, const fs::path& outside)
      : d_((root / "d").string()), link_((root / "d.link").string()) {
    fs::create_directory_symlink(outside, link_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!exchange() || !exchange()) return;
        swaps_.fetch_add(1);
      }
    });
  }
  ~Swapper() { stop(); }
  // Stops the swapping with d back in place; answers how many swaps were made.
  long stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }

 private:
  bool exchange() {
    const bool done =
        ::renameat2(AT_FDCWD, d_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
    EXPECT_TRUE(done) << std::strerror(errno);
    return done;
  }

  std::string d_;
  std::string link_;
  std::atomic<long> swaps_{0};
  std::jthread thread_;
};

// Runs `op` up to `count` times (at most 10 s, however slow the machine) while d keeps being
// swapped; each run must see at least a few swaps in total.
void while_swapping(const fs::path& root, const fs::path& outside, int count,
                    const std::function<void()>& op) {
  Swapper swapper(root, outside);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < count && std::chrono::steady_clock::now() < give_up; ++i)
    op();
  EXPECT_GT(swapper.stop(), 0);
}

TEST_F(ProjectFileTest, FileToolsNeitherReadNorWriteOutsideWhileAFolderIsSwapped) {
  int inside_reads = 0;
  while_swapping(dir_.path(), outside_.path(), 300, [&] {
    try {
      const std::string listed = aio::run(list_folder({{"folder_path", "d"}}));
      ASSERT_EQ(listed.find("elsewhere"), std::string::npos);
    } catch (const std::system_error&) {
      // The resolver met d between two looks (a link, then a folder): a failure, not a leak.
    }
    const std::string seen = ai::tools::view_file({{"filepath", "d/f.txt"}});
    ASSERT_EQ(seen.find("SECRET"), std::string::npos);
    if (seen == "inside\n") ++inside_reads;
    ai::tools::save_file({{"filepath", "d/f.txt"}, {"contents", "inside\n"}});
    ai::tools::save_file({{"filepath", "d/deeper/new.txt"}, {"contents", "new\n"}});
    ASSERT_EQ(read_file(outside_ / "f.txt"), "SECRET\n");
  });
  EXPECT_GT(inside_reads, 0);
  expect_outside_untouched();
}

TEST_F(ProjectFileTest, CheckpointRestoreWritesNothingOutsideWhileAFolderIsSwapped) {
  create_new_checkpoint({"d/f.txt"});
  // As if the goal had written what d/f.txt holds, so that the revert restores it.
  const ProjectFile file = ProjectFile::below(root(), "d/f.txt");
  note_file_written(file, current_version(file), version_of_bytes(read_file(dir_ / "d/f.txt")));
  while_swapping(dir_.path(), outside_.path(), 200, [&] {
    revert_to_checkpoint_at(dir_.path(), issue());
    ASSERT_EQ(read_file(outside_ / "f.txt"), "SECRET\n");
  });
  expect_outside_untouched();
  EXPECT_EQ(read_file(dir_ / "d/f.txt"), "inside\n");
}

}  // namespace
}  // namespace vilmep::testing
