// A confined child's overlay with its upper folders in memory and a layer of its own for each
// file system mounted inside the work folder, with real mounts (an overlayfs lower, a tmpfs and a
// file bound inside), as root and as an unprivileged user: what the child wrote is read through
// the descriptors handed back, after the child has ended, and nothing below it changes.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/process/overlay.hpp"
#include "base/process/process.hpp"

#include "tests/base/process/written_lines.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::give_to_nobody;
using vilmep::testing::in_own_mount_namespace;
using vilmep::testing::kNamespaceCodes;
using vilmep::testing::read_file;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;
using vilmep::testing::written_lines;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

bool mount_overlayfs(const fs::path& lower, const fs::path& upper, const fs::path& work,
                     const fs::path& at) {
  const std::string options =
      "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
  return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
}

process::Result run_confined(const fs::path& work, const process::Overlay& overlay,
                             const std::string& command) {
  process::Confinement confinement{.work_folder = work.string(),
                                   .overlay = overlay,
                                   .read_folders = {"/usr", "/bin", "/lib", "/lib64", "/etc"}};
  if (!overlay.upper.empty()) confinement.hidden = {(work / ".run").string()};
  return process::run(
      {.argv = {"/bin/sh", "-c", command}, .cwd = work.string(), .confinement = confinement},
      {.timeout = std::chrono::seconds(60)});
}

bool in_memory(int fd) {
  struct statfs status {};
  return ::fstatfs(fd, &status) == 0 && status.f_type == TMPFS_MAGIC;
}

// Where a layer's upper folder lies, as its descriptor shows: "on disk" (none: the caller has
// it), "in memory", "none" (no descriptor), or "wrong" when that is not what its place says.
std::string place_seen(const process::OverlayLayer& layer) {
  switch (layer.place) {
    case process::UpperPlace::kOnDisk:
      return layer.upper ? "wrong" : "on disk";
    case process::UpperPlace::kInMemory:
      return layer.upper && in_memory(layer.upper.get()) ? "in memory" : "wrong";
    case process::UpperPlace::kNone:
      return layer.upper ? "wrong" : "none";
  }
  return "wrong";
}

// The content of the file `name` of the open folder `dir_fd`; "" when it cannot be read.
std::string read_at(int dir_fd, const char* name) {
  const files::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string content;
  char chunk[256];
  ssize_t n = 0;
  while (fd && (n = ::read(fd.get(), chunk, sizeof chunk)) > 0)
    content.append(chunk, static_cast<std::size_t>(n));
  return content;
}

bool report_is(const process::WriteReport& report, const Lines& expected) {
  const Lines lines = written_lines(report);
  if (report.complete && lines == expected) return true;
  for (const std::string& line : lines)
    std::fprintf(stderr, "  %s\n", line.c_str());
  return false;
}

class OverlayInMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the mounts of these tests need root";
    // The unprivileged user reaches the folders it is given below.
    fs::permissions(dir_.path(), fs::perms(0755));
  }
  TempDir dir_;
};

// The project lies on overlayfs, which cannot hold an overlay's upper folder: the child's writes
// (an append, a new file, a removal, a folder removed and made again) land in memory, read
// through the descriptor once the child has ended, and the project stays as it was.
TEST_F(OverlayInMemory, WritesOverAProjectOnOverlayfsLandInMemory) {
  for (const bool unprivileged : {false, true}) {
    const fs::path base = dir_ / (unprivileged ? "nobody" : "root");
    const fs::path project = base / "project";
    write_file(base / "lower/a.txt", "a\n");
    write_file(base / "lower/x", "x\n");
    write_file(base / "lower/d2/f", "f\n");
    for (const char* folder : {"upper", "work", "project"})
      fs::create_directories(base / folder);
    // The project's root shows the mode of its overlayfs upper folder; the child's view of it
    // shows its own upper folder's, which takes the same.
    fs::permissions(base / "upper", fs::perms(0750));
    const auto setup = [&] {
      if (unprivileged) give_to_nobody(base);
      return mount_overlayfs(base / "lower", base / "upper", base / "work", project) ? 0 : 1;
    };
    const auto body = [&] {
      const auto layers = std::make_shared<process::OverlayLayers>();
      const process::Result r = run_confined(
          project, {.memory_bytes = 16 * kMiB, .layers = layers},
          "echo changed >> a.txt && echo b > b.txt && rm x && rm -rf d2 && mkdir d2 && "
          "echo new > d2/g && cat a.txt");
      if (r.returncode != 0 || r.out != "a\nchanged\n") {
        std::fprintf(stderr, "%s%s\n", r.out.c_str(), r.err.c_str());
        return 2;
      }
      if (read_file(project / "a.txt") != "a\n" || !fs::exists(project / "x") ||
          fs::exists(project / "b.txt") || !fs::exists(project / "d2/f") ||
          !fs::is_empty(base / "upper"))
        return 3;
      std::vector<process::OverlayLayer> got = layers->take();
      struct stat upper {};
      if (got.size() != 1 || !got[0].mount_point.empty() ||
          got[0].place != process::UpperPlace::kInMemory || !in_memory(got[0].upper.get()) ||
          ::fstat(got[0].upper.get(), &upper) != 0 || (upper.st_mode & 07777) != 0750)
        return 4;
      if (!report_is(process::read_write_report(got[0].upper.get()),
                     {"a.txt file 0644", "b.txt file 0644", "d2 opaque folder", "d2/g file 0644",
                      "x removed"}))
        return 5;
      return read_at(got[0].upper.get(), "a.txt") == "a\nchanged\n" ? 0 : 6;
    };
    EXPECT_EQ(in_own_mount_namespace(setup, body, unprivileged), 0)
        << (unprivileged ? "unprivileged" : "root")
        << ": 1: no overlayfs, 2: the command failed, 3: the project changed, 4: not one layer in "
           "memory with the root's mode, 5: the report differs, 6: the upper file cannot be read"
        << kNamespaceCodes;
  }
}

// A tmpfs mounted inside the project, and one inside that, get a layer each: the child sees them
// (not the folders below them), its writes there land in their layers' reports, paths below their
// mount points, and the tmpfs stay as they were; a write above them lands in the main layer, on
// disk. A file bound inside is seen as it is, read-only. In a user namespace the kernel refuses an
// overlay over a folder holding a mount from outside it, and the spawn says so.
TEST_F(OverlayInMemory, AFileSystemMountedInsideGetsALayerOfItsOwn) {
  for (const bool unprivileged : {false, true}) {
    const fs::path base = dir_ / (unprivileged ? "nobody" : "root");
    const fs::path project = base / "project";
    write_file(project / "top.txt", "t\n");
    write_file(project / "mnt/below-the-mount", "hidden\n");
    write_file(project / "settings", "");
    write_file(base / "settings-source", "secret=1\n");
    fs::create_directories(project / ".run/upper");
    fs::create_directories(project / ".run/work");
    const auto setup = [&] {
      if (::mount("tmpfs", (project / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0 ||
          !fs::create_directory(project / "mnt/inner") ||
          ::mount("tmpfs", (project / "mnt/inner").c_str(), "tmpfs", 0, "size=1m") != 0 ||
          ::mount((base / "settings-source").c_str(), (project / "settings").c_str(), nullptr,
                  MS_BIND, nullptr) != 0)
        return 1;
      write_file(project / "mnt/m.txt", "m\n");
      write_file(project / "mnt/sub/s", "s\n");
      write_file(project / "mnt/inner/k.txt", "k\n");
      if (unprivileged) give_to_nobody(base);
      return 0;
    };
    const auto body = [&] {
      const auto layers = std::make_shared<process::OverlayLayers>();
      const process::Overlay overlay{.upper = (project / ".run/upper").string(),
                                     .work = (project / ".run/work").string(),
                                     .inner_mounts = {"settings", "mnt/inner", "mnt"},
                                     .memory_bytes = 16 * kMiB,
                                     .layers = layers};
      const std::string command =
          "cat mnt/m.txt settings mnt/inner/k.txt && echo more >> mnt/m.txt && "
          "echo n > mnt/n.txt && echo i > mnt/inner/i.txt && rm mnt/sub/s && "
          "echo top > new-top.txt && ls mnt && "
          "{ (echo x >> settings) 2>/dev/null || echo refused; }";
      if (unprivileged) {
        try {
          run_confined(project, overlay, command);
          return 7;
        } catch (const process::SpawnError& e) {
          const bool says = std::string(e.what()).find(
                                "in a user namespace the kernel refuses an overlay over a folder "
                                "with a file system mounted inside it") != std::string::npos;
          if (!says) std::fprintf(stderr, "%s\n", e.what());
          return says && !layers->holding() ? 0 : 8;
        }
      }
      const process::Result r = run_confined(project, overlay, command);
      if (r.returncode != 0 || r.out != "m\nsecret=1\nk\ninner\nm.txt\nn.txt\nsub\nrefused\n") {
        std::fprintf(stderr, "%s%s\n", r.out.c_str(), r.err.c_str());
        return 2;
      }
      if (read_file(project / "mnt/m.txt") != "m\n" || fs::exists(project / "mnt/n.txt") ||
          !fs::exists(project / "mnt/sub/s") || fs::exists(project / "mnt/inner/i.txt") ||
          fs::exists(project / "new-top.txt") ||
          read_file(base / "settings-source") != "secret=1\n")
        return 3;
      const std::vector<process::OverlayLayer> got = layers->take();
      Lines places;
      for (const process::OverlayLayer& layer : got)
        places.push_back(layer.mount_point + " " + place_seen(layer));
      if (places != Lines{" on disk", "mnt in memory", "mnt/inner in memory", "settings none"})
        return 4;
      const files::UniqueFd upper(::open((project / ".run/upper").c_str(), O_RDONLY | O_DIRECTORY));
      if (!report_is(process::read_write_report(upper.get()), {"new-top.txt file 0644"})) return 5;
      if (!report_is(process::read_write_report(got[1].upper.get()),
                     {"m.txt file 0644", "n.txt file 0644", "sub folder", "sub/s removed"}) ||
          !report_is(process::read_write_report(got[2].upper.get()), {"i.txt file 0644"}))
        return 6;
      return 0;
    };
    EXPECT_EQ(in_own_mount_namespace(setup, body, unprivileged), 0)
        << (unprivileged ? "unprivileged" : "root")
        << ": 1: no mounts, 2: the command failed or saw the wrong view, 3: a mount or the "
           "project changed, 4: the layers differ, 5: the main report differs, 6: an inner "
           "report differs, 7: unprivileged, it started, 8: unprivileged, it did not say why"
        << kNamespaceCodes;
  }
}

// A child that writes more than the bound gets "No space left on device", as on a full disk; it
// goes on, and what it wrote within the bound is in its report.
TEST_F(OverlayInMemory, TheMemoryHoldsNoMoreThanItsBound) {
  write_file(dir_ / "a.txt", "a\n");
  const auto layers = std::make_shared<process::OverlayLayers>();
  const process::Result r =
      run_confined(dir_.path(), {.memory_bytes = kMiB, .layers = layers},
                   "head -c 3000000 /dev/zero > big; rm big && echo ok > small && cat small");
  EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  const std::vector<process::OverlayLayer> got = layers->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(written_lines(process::read_write_report(got[0].upper.get())),
            Lines{"small file 0644"});
  EXPECT_EQ(read_file(dir_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(dir_ / "small"));
}

// Neither the tmpfs nor the socket that hands it back reaches the command; the parent's
// descriptors close on exec; and a receiver still holding a child's layers is not given another's.
TEST_F(OverlayInMemory, NoDescriptorLeaksAndUntakenLayersAreKept) {
  fs::create_directories(dir_ / "mnt");
  const auto setup = [&] {
    return ::mount("tmpfs", (dir_ / "mnt").c_str(), "tmpfs", 0, "size=1m") == 0 ? 0 : 1;
  };
  const auto body = [&] {
    const auto layers = std::make_shared<process::OverlayLayers>();
    const process::Overlay overlay{
        .inner_mounts = {"mnt"}, .memory_bytes = 16 * kMiB, .layers = layers};
    const process::Result r = run_confined(dir_.path(), overlay, "ls /proc/self/fd > mnt/fds");
    if (r.returncode != 0) {
      std::fprintf(stderr, "%s\n", r.err.c_str());
      return 2;
    }
    try {
      run_confined(dir_.path(), overlay, "echo again > mnt/fds");
      return 3;
    } catch (const process::SpawnError& e) {
      if (e.code() != EBUSY) return 4;
    }
    const std::vector<process::OverlayLayer> got = layers->take();
    if (got.size() != 2) return 5;
    for (const process::OverlayLayer& layer : got) {
      if (::fcntl(layer.upper.get(), F_GETFD) != FD_CLOEXEC) return 6;
    }
    // ls reads the folder through descriptor 3.
    const std::string fds = read_at(got[1].upper.get(), "fds");
    if (fds != "0\n1\n2\n3\n") {
      std::fprintf(stderr, "%s", fds.c_str());
      return 7;
    }
    return 0;
  };
  EXPECT_EQ(in_own_mount_namespace(setup, body, false), 0)
      << "1: no tmpfs, 2: the command failed, 3: the second child started, 4: not EBUSY, 5: the "
         "first child's layers are gone, 6: a layer's descriptor stays open on exec, 7: the "
         "command holds more descriptors"
      << kNamespaceCodes;
}

// The trial says what failed in plain words, naming the file systems where the kernel refused a
// layer and the inner mount whose layer it was, and tells a failure that may pass from one that
// lasts; with the upper folder in memory, the same project takes an overlay, and so it does with
// the refused inner mount shown read-only instead.
TEST_F(OverlayInMemory, TheTrialSaysWhyAndWhetherItMayPass) {
  const fs::path project = dir_ / "project";
  fs::create_directories(dir_ / "lower/.run/upper");
  fs::create_directories(dir_ / "lower/.run/work");
  fs::create_directories(dir_ / "lower/real");
  fs::create_symlink("real", dir_ / "lower/link");
  for (const char* folder : {"upper", "work", "project", "upper2", "work2"})
    fs::create_directories(dir_ / folder);
  // At real, an overlayfs over the overlayfs project: the kernel stacks no overlay over it.
  const auto setup = [&] {
    return mount_overlayfs(dir_ / "lower", dir_ / "upper", dir_ / "work", project) &&
                   mount_overlayfs(project / "real", dir_ / "upper2", dir_ / "work2",
                                   project / "real")
               ? 0
               : 1;
  };
  const auto body = [&] {
    const std::string on_disk_upper = (project / ".run/upper").string();
    const std::string on_disk_work = (project / ".run/work").string();
    const struct {
      const char* what;
      process::Overlay overlay;
      std::string says;  // "" when the overlay mounts
      std::string at;    // the inner mount whose layer failed
    } cases[] = {
        {"an upper folder on overlayfs",
         {.upper = on_disk_upper, .work = on_disk_work},
         "the overlay could not be mounted: Invalid argument (the work folder is on overlayfs, "
         "its upper folder on overlayfs)"},
        {"the upper folder in memory", {.memory_bytes = kMiB}, ""},
        {"an inner mount through a link",
         {.inner_mounts = {"link"}, .memory_bytes = kMiB},
         "the file system mounted at link inside the work folder could not be opened: a link lies "
         "on the way, which is not followed",
         "link"},
        {"an inner mount outside",
         {.inner_mounts = {"../x"}, .memory_bytes = kMiB},
         "the mount point ../x is not a path inside the work folder"},
        {"memory without a bound", {.inner_mounts = {"real"}}, "have no size bound"},
        {"an inner mount that cannot lie below an overlay",
         {.inner_mounts = {"real"}, .memory_bytes = kMiB},
         "the overlay of the file system mounted at real could not be mounted: Invalid argument "
         "(that file system is overlayfs, its upper folder in memory)",
         "real"},
        {"that inner mount shown read-only",
         {.inner_mounts = {"real"}, .read_only_mounts = {"real"}, .memory_bytes = kMiB},
         ""},
    };
    if (!process::on_overlayfs(project.string()) || process::on_overlayfs("/proc") ||
        process::on_overlayfs((dir_ / "nothing").string()))
      return 4;
    int failed = 0;
    for (const auto& c : cases) {
      const process::OverlayTrial trial = process::try_overlay_mount(project.string(), c.overlay);
      const bool says = c.says.empty() ? trial.problem.empty() && trial.error == 0
                                       : trial.problem.find(c.says) != std::string::npos &&
                                             trial.error != 0 && !trial.may_pass();
      if (!says || trial.at != c.at) {
        std::fprintf(stderr, "%s: %s (%d) at '%s'\n", c.what, trial.problem.c_str(), trial.error,
                     trial.at.c_str());
        failed = 2;
      }
    }
    if (!process::failure_may_pass(ENOSPC) || !process::failure_may_pass(ENOMEM) ||
        process::failure_may_pass(EINVAL))
      return 3;
    return failed;
  };
  EXPECT_EQ(in_own_mount_namespace(setup, body, false), 0)
      << "1: no overlayfs, 2: a trial said the wrong thing, 3: passing failures not told apart, 4: "
         "overlayfs not told"
      << kNamespaceCodes;
}

bool write_own(const char* name, const char* text) {
  const files::UniqueFd fd(::open((std::string("/proc/self/") + name).c_str(), O_WRONLY));
  const auto size = static_cast<ssize_t>(std::strlen(text));
  return fd && ::write(fd.get(), text, static_cast<std::size_t>(size)) == size;
}

// Root of a user namespace of its own, as in a container without root's rights, may mount but
// may not set trusted.* attributes on the tmpfs: the overlay is mounted in a user namespace below
// it instead, which keeps user.* attributes there, with only the ids its own namespace holds.
TEST_F(OverlayInMemory, RootOfItsOwnUserNamespaceMountsInOneBelow) {
  write_file(dir_ / "a.txt", "a\n");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER) != 0 || !write_own("uid_map", "0 0 1\n") ||
        !write_own("setgroups", "deny") || !write_own("gid_map", "0 0 1\n"))
      ::_exit(98);
    const process::OverlayTrial trial =
        process::try_overlay_mount(dir_.path().string(), {.memory_bytes = kMiB});
    if (trial.problem.find("keeps no user.* extended attributes") != std::string::npos) ::_exit(4);
    if (!trial.problem.empty()) {
      std::fprintf(stderr, "%s\n", trial.problem.c_str());
      ::_exit(2);
    }
    ::_exit(process::overlay_redirects_folders() ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "this kernel keeps no user.* attributes on tmpfs";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: the trial failed, 3: it says root's own mounts still redirect folders, 98: no user "
         "namespace";
}

}  // namespace
