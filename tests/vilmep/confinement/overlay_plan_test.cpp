// How a project's confined commands see it, as a trial decides: where the trial's own folders
// cannot be made, what it found of the project (the volumes mounted inside it) still holds for
// that command, and nothing is remembered, so that the next command tries again.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vilmep/write_record/command_overlay.hpp"

#include "tests/support/temp_files.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

TEST(OverlayPlan, FoldersThatCannotBeMadeKeepTheInnerMountsAndAreTriedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
  const TempDir dir;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  Mounted modules;
  if (const std::string why = onto_tmpfs(project / "node_modules", modules); !why.empty())
    GTEST_SKIP() << why;
  write_file(project / ".vilmep", "not a folder\n");
  const OverlayPlan first = project_overlay_plan(project, std::uint64_t{1} << 24);
  EXPECT_EQ(first.inner_mounts, std::vector<std::string>{"node_modules"});

  Mounted vendor;
  if (const std::string why = onto_tmpfs(project / "vendor", vendor); !why.empty())
    GTEST_SKIP() << why;
  const OverlayPlan second = project_overlay_plan(project, std::uint64_t{1} << 24);
  EXPECT_EQ(second.inner_mounts, (std::vector<std::string>{"node_modules", "vendor"}));
}

}  // namespace
}  // namespace vilmep::testing
