// File systems mounted by a test as root, standing for a container's: a project on overlayfs, and
// a volume mounted inside a project (a tmpfs); and a project on FUSE (bindfs, as sshfs), which
// cannot swap two names at once. Each is unmounted with its Mounted object.
//
//   Mounted mounted;
//   if (std::string why = onto_tmpfs(project / "node_modules", mounted); !why.empty())
//     GTEST_SKIP() << why;
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mount.h>

#include "base/process/process.hpp"

namespace vilmep::testing {

// A file system mounted in a test, unmounted with the object.
struct Mounted {
  std::filesystem::path at;
  Mounted() = default;
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Puts the folder `at` on a tmpfs of its own mounted there, with what it held (made when
// missing). Answers why it cannot, "" when it did. What it held is copied file by file: names of
// one file there become separate files, so a test that needs them linked links them again after.
inline std::string onto_tmpfs(const std::filesystem::path& at, Mounted& mounted) {
  namespace fs = std::filesystem;
  const fs::path aside = at.string() + ".before-mount";
  fs::create_directories(at);
  fs::rename(at, aside);
  fs::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m,mode=755") != 0) {
    const std::string why = std::string("no tmpfs could be mounted: ") + std::strerror(errno);
    fs::remove(at);
    fs::rename(aside, at);
    return why;
  }
  mounted.at = at;
  fs::copy(aside, at, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(aside);
  return "";
}

// Mounts an overlayfs over the folder `project`, its own folders in `spare`, as a container's
// root file system holds a project. Answers why it cannot, "" when it did.
inline std::string put_on_overlayfs(const std::filesystem::path& project,
                                    const std::filesystem::path& spare, Mounted& mounted) {
  std::filesystem::create_directories(spare / "upper");
  std::filesystem::create_directories(spare / "work");
  const std::string options = "lowerdir=" + project.string() +
                              ",upperdir=" + (spare / "upper").string() +
                              ",workdir=" + (spare / "work").string();
  if (::mount("overlay", project.c_str(), "overlay", 0, options.c_str()) != 0)
    return std::string("the kernel mounts no overlay here: ") + std::strerror(errno);
  mounted.at = project;
  return "";
}

// Shows the folder `real` at `at` (the same folder or another) through bindfs, a FUSE file
// system that refuses renameat2's flags (EINVAL). Answers why it cannot, "" when it did.
inline std::string through_bindfs(const std::filesystem::path& real,
                                  const std::filesystem::path& at, Mounted& mounted) {
  const process::Result r = process::run({.argv = {"bindfs", real.string(), at.string()}},
                                         {.timeout = std::chrono::seconds(30)});
  if (r.returncode != 0) return "bindfs: " + r.err;
  mounted.at = at;
  return "";
}

}  // namespace vilmep::testing
