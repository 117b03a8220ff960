// A confined child that sees its work folder through an overlay, with real bubblewrap, as root
// and as an unprivileged user: what it writes lands in the upper folder, which reads as its write
// report, and the work folder stays as it was.
#include "base/process/overlay.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/process/process.hpp"

#include "tests/base/process/written_lines.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::read_file;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;
using vilmep::testing::written_lines;

process::Confinement overlay_confinement(const fs::path& work) {
  return {.work_folder = work.string(),
          .overlay = process::Overlay{.upper = (work / ".run/upper").string(),
                                      .work = (work / ".run/work").string()},
          .read_folders = {"/usr", "/bin", "/lib", "/lib64", "/etc"},
          .hidden = {(work / ".run").string()}};
}

process::Result run_in_overlay(const fs::path& work, const std::string& command,
                               unsigned max_processes = 0) {
  process::Confinement confinement = overlay_confinement(work);
  confinement.max_processes = max_processes;
  return process::run(
      {.argv = {"/bin/sh", "-c", command}, .cwd = work.string(), .confinement = confinement},
      {.timeout = std::chrono::seconds(60)});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The work folder: the project's files and the run's empty upper and work folders.
void fill(const fs::path& work) {
  write_file(work / "a.txt", "a\n");
  write_file(work / "x", "x\n");
  write_file(work / "sub/s", "s\n");
  write_file(work / "m.sh", "m\n");
  fs::permissions(work / "m.sh", fs::perms(0644));
  write_file(work / "d2/f", "f\n");
  fs::create_directories(work / ".run/upper");
  fs::create_directories(work / ".run/work");
}

// The work folder filled, and given to the user run_unprivileged runs as when the test runs as root.
void fill_for_the_unprivileged_user(const fs::path& work) {
  fill(work);
  if (::geteuid() != 0) return;
  for (const auto& entry : fs::recursive_directory_iterator(work))
    ::lchown(entry.path().c_str(), 65534, 65534);
  ::chown(work.c_str(), 65534, 65534);
}

// 0 when the case held; else the number of the first check that failed.
int writes_land_in_the_upper_folder(const fs::path& work) {
  const process::Result r = run_in_overlay(
      work,
      "echo changed >> a.txt && echo b > b.txt && rm x && mv sub sub2 && chmod +x m.sh && "
      "rm -rf d2 && mkdir d2 && echo new > d2/g && ln -s a.txt l && ls -a .run && "
      "cat a.txt && id -u");
  if (r.returncode != 0) {
    std::fprintf(stderr, "%s%s\n", r.out.c_str(), r.err.c_str());
    return 1;
  }
  if (r.out != ".\n..\na\nchanged\n" + std::to_string(::geteuid()) + "\n") return 2;
  if (read_file(work / "a.txt") != "a\n" || !fs::exists(work / "x") ||
      !fs::exists(work / "sub/s") || fs::exists(work / "b.txt") || fs::exists(work / "l") ||
      mode_of(work / "m.sh") != 0644 || !fs::exists(work / "d2/f"))
    return 3;
  const files::UniqueFd upper(
      ::open((work / ".run/upper").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const process::WriteReport report = process::read_write_report(upper.get());
  // Root's overlay redirects the renamed folder; another user's mv copies it.
  const std::vector<std::string> renamed = {"sub removed", "sub2 renamed folder from sub"};
  const std::vector<std::string> copied = {"sub removed", "sub2 folder", "sub2/s file 0644"};
  std::vector<std::string> expected = {"a.txt file 0644", "b.txt file 0644", "d2 opaque folder",
                                       "d2/g file 0644",  "l link",          "m.sh file 0755"};
  for (const std::string& line : ::geteuid() == 0 ? renamed : copied)
    expected.push_back(line);
  expected.push_back("x removed");
  if (!report.complete || written_lines(report) != expected) {
    for (const std::string& line : written_lines(report))
      std::fprintf(stderr, "  %s\n", line.c_str());
    return 4;
  }
  if (read_file(work / ".run/upper/a.txt") != "a\nchanged\n") return 5;
  const files::UniqueFd run(::open((work / ".run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  process::remove_overlay_folder(run.get(), "work");
  process::remove_overlay_folder(run.get(), "upper");
  if (!fs::is_empty(work / ".run")) return 6;
  return 0;
}

TEST(Overlay, WritesLandInTheUpperFolderAndTheWorkFolderStaysAsItWas) {
  const TempDir dir;
  fill(dir.path());
  EXPECT_EQ(writes_land_in_the_upper_folder(dir.path()), 0)
      << "1: the command failed, 2: it saw the wrong view, 3: the work folder changed, 4: the "
         "report differs, 5: the upper file differs, 6: not removed";
}

TEST(Overlay, AnUnprivilegedUserGetsTheSameReport) {
  const TempDir dir;
  fill_for_the_unprivileged_user(dir.path());
  vilmep::testing::run_unprivileged(
      [&] {
        try {
          return writes_land_in_the_upper_folder(dir.path());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          return 7;
        }
      },
      "1: the command failed, 2: it saw the wrong view, 3: the work folder changed, 4: the "
      "report differs, 5: the upper file differs, 6: not removed, 7: it could not start");
}

// The options of the overlay mounted at `work`, as the confined command reads its mount table;
// "" when the command failed or no overlay is mounted there.
std::string overlay_options_seen(const fs::path& work) {
  const process::Result r = run_in_overlay(work, "cat /proc/self/mountinfo");
  std::istringstream lines(r.returncode == 0 ? r.out : "");
  std::string line;
  while (std::getline(lines, line)) {
    // "id parent major:minor root mount-point options ... - type source super-options"
    std::istringstream fields(line);
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    const auto dash = std::find(field.begin(), field.end(), "-");
    if (field.size() > 4 && field[4] == work.string() && field.end() - dash == 4 &&
        dash[1] == "overlay")
      return dash[3];
  }
  return "";
}

bool options_say_volatile(const std::string& options) {
  return ("," + options + ",").find("volatile,") != std::string::npos;
}

// The overlay is volatile, for root and for another user alike: its end does not sync the work
// folder's whole file system, whatever anyone else wrote there. (The run's folders are removed
// after it whatever its work folder marks: writes_land_in_the_upper_folder checks it.)
TEST(Overlay, TheOverlayIsMountedVolatile) {
  struct utsname system {};
  int major = 0, minor = 0;
  ASSERT_EQ(::uname(&system), 0);
  if (std::sscanf(system.release, "%d.%d", &major, &minor) != 2 ||
      std::pair(major, minor) < std::pair(5, 10))
    GTEST_SKIP() << "the kernel has no volatile overlays: " << system.release;
  const TempDir dir;
  fill(dir.path());
  const std::string options = overlay_options_seen(dir.path());
  EXPECT_TRUE(options_say_volatile(options)) << options;
  const TempDir other;
  fill_for_the_unprivileged_user(other.path());
  vilmep::testing::run_unprivileged(
      [&] {
        const std::string seen = overlay_options_seen(other.path());
        if (seen.empty()) return 1;
        return options_say_volatile(seen) ? 0 : 2;
      },
      "1: no overlay seen at the work folder, 2: not volatile");
}

// Root renames folders in place, nested and into a new folder, and the report names the folder
// each one was; for another user a rename of a folder fails (mv would copy it instead).
TEST(Overlay, RootsFolderRenamesAreRedirectsAnotherUsersFailWithEXDEV) {
  const TempDir dir;
  fill_for_the_unprivileged_user(dir.path());
  vilmep::testing::run_unprivileged(
      [&] {
        const process::Result r =
            run_in_overlay(dir.path(), "python3 -c 'import os; os.rename(\"sub\", \"lib\")'");
        return r.returncode != 0 && r.err.find("Invalid cross-device link") != std::string::npos
                   ? 0
                   : 1;
      },
      "1: the rename did not fail with EXDEV");
  if (::geteuid() != 0) return;
  const TempDir mine;
  fill(mine.path());
  write_file(mine.path() / "sub/in/i", "i\n");
  const process::Result r = run_in_overlay(
      mine.path(), "mv sub lib && mv lib/in lib/in2 && mv lib/s lib/s2 && mkdir new && "
                  "python3 -c 'import os; os.rename(\"d2\", \"new/d3\")'");
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(read_file(mine.path() / "sub/in/i"), "i\n");
  const files::UniqueFd upper(
      ::open((mine.path() / ".run/upper").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::vector<std::string> expected = {
      "d2 removed",    "lib renamed folder from sub", "lib/in removed",
      "lib/in2 renamed folder from sub/in", "lib/s removed", "lib/s2 file 0644",
      "new opaque folder", "new/d3 renamed folder from d2", "sub removed"};
  EXPECT_EQ(written_lines(process::read_write_report(upper.get())), expected);
}

// Through the overlay, a user who is not root is refused processes beyond the bound, counted for
// the command alone; a bound above the user's own is theirs instead, and the command runs.
TEST(Overlay, TheProcessBoundHoldsAndNeverExceedsTheUsersOwn) {
  const TempDir dir;
  fill_for_the_unprivileged_user(dir.path());
  const std::string sixty =
      "pids=; for i in $(seq 60); do sleep 600 & pids=\"$pids $!\"; done; kill $pids; echo ran";
  vilmep::testing::run_unprivileged(
      [&] {
        if (run_in_overlay(dir.path(), sixty, 30).out == "ran\n") return 1;
        if (run_in_overlay(dir.path(), sixty, 0).out != "ran\n") return 2;
        const rlimit own{.rlim_cur = 1000, .rlim_max = 1000};
        if (::setrlimit(RLIMIT_NPROC, &own) != 0) return 3;
        const process::Result above = run_in_overlay(dir.path(), "echo ran", 4096);
        if (above.out != "ran\n") {
          std::fprintf(stderr, "%s%s\n", above.out.c_str(), above.err.c_str());
          return 4;
        }
        return 0;
      },
      "1: all ran under the bound, 2: unbounded, not all ran, 3: no own bound could be set, "
      "4: a bound above the user's own stopped the command");
}

TEST(Overlay, AReportReadsNoMoreEntriesThanItsBoundAndSaysItIsIncomplete) {
  const TempDir dir;
  for (const char* name : {"a/1", "a/2", "a/3", "b/1", "b/2", "b/3"})
    write_file(dir.path() / name, "x\n");
  const files::UniqueFd upper(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const process::WriteReport whole = process::read_write_report(upper.get());
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.entries.size(), 8u);
  for (const std::size_t bound : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{7}}) {
    const process::WriteReport cut = process::read_write_report(upper.get(), bound);
    EXPECT_FALSE(cut.complete) << bound;
    EXPECT_LE(cut.entries.size(), bound);
  }
}

TEST(Overlay, AnOverlayThatCannotBeMountedIsASpawnErrorThatSaysSo) {
  const TempDir dir;
  fill(dir.path());
  fs::remove(dir.path() / ".run/work");
  try {
    run_in_overlay(dir.path(), "true");
    ADD_FAILURE() << "the child started without its overlay";
  } catch (const process::SpawnError& e) {
    EXPECT_NE(std::string(e.what()).find("overlay"), std::string::npos) << e.what();
  }
  fs::create_directories(dir.path() / ".run/work");
  process::Confinement on_another_file_system = overlay_confinement(dir.path());
  on_another_file_system.overlay->work = "/dev/shm";
  try {
    process::run(
        {.argv = {"true"}, .cwd = dir.path().string(), .confinement = on_another_file_system});
    ADD_FAILURE() << "the child started without its overlay";
  } catch (const process::SpawnError& e) {
    EXPECT_NE(std::string(e.what()).find("the overlay could not be mounted"), std::string::npos)
        << e.what();
  }
}

}  // namespace
