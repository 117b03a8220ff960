// Which running programs hold files open, from /proc: a real program holding one file open for
// reading and another for appending, a file nobody holds, and this process's own descriptors.
#include "base/process/open_holders.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "tests/support/background_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

process::FileId id_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return {status.st_dev, status.st_ino};
}

TEST(OpenHolders, NamesTheProgramsThatHoldEachFileAndNoOthers) {
  const TempDir dir;
  for (const char* name : {"read", "appended", "nobodys", "ours"})
    write_file(dir / name, "x\n");
  // Held by this process alone: not another program's.
  const files::UniqueFd ours(::open((dir / "ours").c_str(), O_RDONLY | O_CLOEXEC));
  const test_support::BackgroundProcess sleeper({"/bin/sh", "-c",
                                                 "exec 3<'" + (dir / "read").string() + "' 4>>'" +
                                                     (dir / "appended").string() +
                                                     "'; exec sleep 600"});
  // Once the shell has become sleep, with both files open.
  const auto asleep = [&] {
    const auto held = process::open_holders({id_of(dir / "read")});
    return held.contains(id_of(dir / "read")) &&
           held.at(id_of(dir / "read")).front().name == "sleep";
  };
  ASSERT_TRUE(test_support::eventually(asleep));
  const auto held = process::open_holders(
      {id_of(dir / "read"), id_of(dir / "appended"), id_of(dir / "nobodys"), id_of(dir / "ours")});
  const std::vector<process::Holder> sleeping = {{.pid = sleeper.pid(), .name = "sleep"}};
  EXPECT_EQ(held.size(), 2U);
  EXPECT_EQ(held.at(id_of(dir / "read")), sleeping);
  EXPECT_EQ(held.at(id_of(dir / "appended")), sleeping);
}

}  // namespace
