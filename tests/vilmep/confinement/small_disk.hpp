// A small ext4 file system of its own, mounted through a loop device as root, for tests of what
// happens when a disk is full.
//
//   SmallDisk disk(project());
//   if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device";
//   disk.leave(4096);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

// A small ext4 file system of its own at the project, for as long as the object lives.
class SmallDisk {
 public:
  // `format`: more options of mkfs.ext4 ("-I 128": times in whole seconds).
  explicit SmallDisk(const std::filesystem::path& at, const std::string& format = "") : at_(at) {
    const std::filesystem::path image = image_.path() / "disk.img";
    const auto sh = [](const std::string& line) {
      return process::run({.argv = process::shell_argv(line)}, {}).returncode == 0;
    };
    mounted_ =
        ::geteuid() == 0 && sh("truncate -s 16M '" + image.string() +
                               "' && mkfs.ext4 -q -m 0 -b 4096 " + format + " '" + image.string() +
                               "' && mount -o loop '" + image.string() + "' '" + at.string() + "'");
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Empties what leave() filled.
  void clear() { std::filesystem::remove(at_ / "filler"); }

  // Fills the disk but for about `left` bytes.
  void leave(std::uintmax_t left) {
    const std::filesystem::path filler = at_ / "filler";
    clear();
    struct statvfs space {};
    ASSERT_EQ(::statvfs(at_.c_str(), &space), 0);
    const std::uintmax_t free_bytes = std::uintmax_t{space.f_bavail} * space.f_frsize;
    ASSERT_GT(free_bytes, left);
    ASSERT_EQ(
        process::run(
            {.argv = {"fallocate", "-l", std::to_string(free_bytes - left), filler.string()}}, {})
            .returncode,
        0);
  }

 private:
  TempDir image_;
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace vilmep::testing
