// What a confined command writes where it waits in memory (a volume mounted inside the project,
// here a tmpfs at node_modules): it lands whole or not at all, its room counted in blocks and
// entries of the volume (a sparse file's holes as holes); and a command that fills the memory's
// bound is told so, in its answer and, failing, as a failure the confinement caused. Real
// bubblewrap, overlays and mounts, as root.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vilmep/session/state.hpp"

#include "tests/vilmep/confinement/confined_project.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class MemoryLayer : public ConfinedProject {
 protected:
  // Mounts a tmpfs with `options` at the project's node_modules until `mounted` goes; why it
  // cannot, "" when it did.
  std::string volume(const std::string& options, Mounted& mounted) {
    if (::geteuid() != 0) return "volumes are mounted as root";
    const fs::path at = project() / "node_modules";
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return "no tmpfs could be mounted";
    mounted.at = at;
    return "";
  }
};

std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
    ++count;
  return count;
}

// New files for a volume with too few blocks (3,000 small files, a block each, on 8 MiB) or too
// few entries (500 on a volume of 200): none lands, it is said, and the command's versions are
// kept; with room enough every one lands.
TEST_F(MemoryLayer, AReportLandsWholeOrNotAtAllOnAVolume) {
  const struct {
    const char* what;
    std::string options;
    int files;
    bool fits;
    std::string said;
  } cases[] = {
      {"too few blocks", "size=8m", 3000, false, " needed, "},
      {"too few entries", "size=8m,nr_inodes=200", 500, false, "new entries, "},
      {"room enough", "size=64m", 500, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mounted mounted;
    if (const std::string why = volume(c.options, mounted); !why.empty()) GTEST_SKIP() << why;
    const ShellResult r =
        run("mkdir node_modules/pkg && for i in $(seq " + std::to_string(c.files) +
                "); do echo $i > node_modules/pkg/f$i; done",
            CommandOrigin::kModel);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    const std::size_t landed = entries_in(project() / "node_modules/pkg");
    if (c.fits) {
      EXPECT_EQ(landed, static_cast<std::size_t>(c.files));
      EXPECT_EQ(r.not_applied, "");
      continue;
    }
    EXPECT_EQ(landed, 0u);
    EXPECT_THAT(r.not_applied,
                HasSubstr("(nothing was applied: there is no room for what it wrote, which waits "
                          "in memory, on the file system mounted at node_modules ("));
    EXPECT_THAT(r.not_applied, HasSubstr(c.said));
    EXPECT_THAT(r.not_applied, HasSubstr("kept in .vilmep/kept/"));
  }
}

// A sparse file of 1 GiB that holds a few bytes lands on a volume of 16 MiB: its room is its
// blocks, and it lands sparse.
TEST_F(MemoryLayer, ASparseFileTakesItsBlocksNotItsSize) {
  Mounted mounted;
  if (const std::string why = volume("size=16m", mounted); !why.empty()) GTEST_SKIP() << why;
  const ShellResult r =
      run("truncate -s 1G node_modules/sparse.bin && echo end >> node_modules/sparse.bin",
          CommandOrigin::kModel);
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.not_applied, "");
  struct stat landed {};
  ASSERT_EQ(::stat((project() / "node_modules/sparse.bin").c_str(), &landed), 0);
  EXPECT_EQ(landed.st_size, (1 << 30) + 4);
  EXPECT_LT(landed.st_blocks * 512, 1 << 20);
}

// A command that writes more than the memory holds its writes (the setting's 64 MiB) is told
// that bound is why it found no room, and a configured one that fails says so as a failure the
// confinement caused, never as the project's. The control: the same command within the bound.
TEST_F(MemoryLayer, ACommandAtTheBoundIsToldSo) {
  Mounted mounted;
  if (const std::string why = volume("size=256m", mounted); !why.empty()) GTEST_SKIP() << why;
  get_state().user_settings["confinement"]["overlay_memory_mb"] = 64;
  const std::string said = "at most 64 MiB (\"overlay_memory_mb\" in the \"confinement\" settings";
  const auto write = [&](int mb) {
    return aio::run(run_shell_command(
        "head -c " + std::to_string(mb) + "M /dev/zero > node_modules/big.bin",
        {.timeout = 300s, .origin = CommandOrigin::kProject, .configured = true}));
  };
  const ShellResult over = write(80);
  EXPECT_NE(over.returncode, 0);
  EXPECT_THAT(over.not_applied, HasSubstr("The command found no room left: its writes to the "
                                          "project wait in memory until it ends, " +
                                          said));
  ASSERT_TRUE(over.withheld.has_value());
  EXPECT_THAT(*over.withheld, HasSubstr(said));
  const ShellResult within = write(16);
  EXPECT_EQ(within.returncode, 0) << within.stderr_text;
  EXPECT_EQ(within.not_applied, "");
  EXPECT_FALSE(within.withheld.has_value());
  EXPECT_EQ(fs::file_size(project() / "node_modules/big.bin"), std::uintmax_t{16} << 20);
}

}  // namespace
}  // namespace vilmep::testing
