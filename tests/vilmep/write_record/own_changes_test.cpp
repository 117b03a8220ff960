// While a report is applied, only the apply's own changes of the project's folders count as its
// own: a name someone else removes in such a folder meanwhile, even while the apply copies a
// large file, is not taken for one that was never there. Real folders, and a second thread
// standing for the other writer.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "vilmep/session/own_files.hpp"
#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/git_held.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/write_report.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// On a thread of its own, removes `doomed` as soon as `read` is first read, and tells whether
// that fell while `busy` still held (the removal fell in the middle of the step that reads it).
class RemoveOnWrite {
 public:
  RemoveOnWrite(const fs::path& read, fs::path doomed, const std::atomic<bool>& busy)
      : inotify_(::inotify_init1(IN_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (!inotify_ || !stop_ || ::inotify_add_watch(inotify_.get(), read.c_str(), IN_ACCESS) < 0) {
      ADD_FAILURE() << "cannot watch " << read << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this, doomed = std::move(doomed), &busy] {
      pollfd waits[2] = {{.fd = inotify_.get(), .events = POLLIN},
                         {.fd = stop_.get(), .events = POLLIN}};
      while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
      }
      if ((waits[0].revents & POLLIN) == 0) return;
      std::error_code ec;
      removed_ = fs::remove(doomed, ec);
      in_the_middle_ = removed_ && busy;
    });
  }
  ~RemoveOnWrite() { finish(); }
  RemoveOnWrite(const RemoveOnWrite&) = delete;
  RemoveOnWrite& operator=(const RemoveOnWrite&) = delete;

  // Stops watching; whether the removal fell in the middle of the writing.
  bool finish() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
    }
    return in_the_middle_;
  }
  bool removed() const { return removed_; }

 private:
  files::UniqueFd inotify_;
  files::UniqueFd stop_;
  bool removed_ = false;
  bool in_the_middle_ = false;
  std::thread thread_;
};

fs::path upper_of(const CommandOverlay& run) {
  return run.root() / run.shown_folder() / "upper";
}

// Two commands began at one moment: the first rewrote `busy/big`, a file of two names, whose
// other name keeps what it held: the copy kept of it becomes a file of its own, read whole (the
// apply's longest step); the second wrote `busy/gone.txt`. While the first's report is applied,
// someone else removes `busy/gone.txt`: the second's version must not make it again, but be kept
// and named. The removal is tried until it falls in the middle of that reading, a few times at
// most.
TEST(OwnChanges, ANameRemovedWhileAKeptCopyIsMadeIsNotMadeAgainByALaterReport) {
  constexpr std::uintmax_t kBig = std::uintmax_t{64} << 20;
  constexpr int kMostTries = 6;
  for (int attempt = 0; attempt < kMostTries; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const TempDir dir;
    const fs::path root = dir.path();
    write_file(root / "busy/big", std::string(kBig, 'o'));
    fs::create_hard_link(root / "busy/big", root / "big-too");
    write_file(root / "busy/gone.txt", "theirs\n");
    // git tracks it: the name existed, whatever the folder holds when the report is applied.
    GitSandbox git;
    git.init(root);
    write_file(root / ".gitignore", ".vilmep/\n");
    git.run(root, {"add", ".gitignore", "busy/gone.txt"});
    git.run(root, {"commit", "-q", "-m", "base"});
    CommandOverlay first = CommandOverlay::make(root);
    CommandOverlay second = CommandOverlay::make(root);
    const ProjectStats before = ProjectStats::since_now(first.root_fd(), first.run_fd());
    write_file(upper_of(first) / "busy/big", "new\n");
    write_file(upper_of(second) / "busy/gone.txt", "mine\n");

    std::atomic<bool> applying = true;
    RemoveOnWrite someone_else(root / "big-too", root / "busy/gone.txt", applying);
    const AppliedReport written = apply_write_report(first, before, {});
    applying = false;
    const bool in_the_middle = someone_else.finish();
    ASSERT_TRUE(written.all_applied()) << describe_unapplied(written);
    ASSERT_EQ(read_file(root / "busy/big"), "new\n");
    ASSERT_EQ(fs::file_size(root / "big-too"), kBig);
    ASSERT_TRUE(someone_else.removed());

    const AppliedReport applied = apply_write_report(
        second, before,
        {.git_held = [&](const std::vector<std::string>& paths) { return git_held(root, paths); }});
    EXPECT_FALSE(fs::exists(root / "busy/gone.txt")) << "made again where someone removed it";
    EXPECT_THAT(describe_unapplied(applied),
                HasSubstr("  - busy/gone.txt (changed while the command ran"));
    EXPECT_EQ(read_file(root / applied.kept_in / "busy/gone.txt"), "mine\n");
    if (in_the_middle || HasFailure()) return;
  }
}

// A command's run that made `.vilmep` removes it again when it ends, unless something else in
// this process opened it meanwhile: the index made by a command typed at start, while the start's
// trial of an overlay ends, lands in its folder. Control: alone, the run leaves no `.vilmep`.
TEST(OwnChanges, TheProgramsFolderStaysForWhatOpenedItDuringARun) {
  const TempDir dir;
  const fs::path root = dir.path();
  { const CommandOverlay alone = CommandOverlay::make(root); }
  EXPECT_FALSE(fs::exists(root / ".vilmep"));

  std::optional<CommandOverlay> trial(CommandOverlay::make(root));
  const files::UniqueFd own = open_own_folder(root, ".vilmep", /*create=*/true);
  trial.reset();
  const files::UniqueFd made(
      ::openat(own.get(), "codebase_index.sqlite", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(made) << std::strerror(errno);
  EXPECT_TRUE(fs::exists(root / ".vilmep/codebase_index.sqlite"));
}

// A save of the same size with its times put back, made after the apply's first look at the file
// and before its swap, is caught by the last look right before the swap: the user's version stays
// and the command's is kept and named. The run's journal is a pipe here, so that the apply waits
// at its first note (once the kept folder is made, after that first look) until the save is done.
TEST(OwnChanges, ASameSizeSaveWithItsTimesPutBackBeforeTheSwapStays) {
  const TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "a.txt", "the user's text\n");
  struct stat was {};
  ASSERT_EQ(::stat((root / "a.txt").c_str(), &was), 0);
  CommandOverlay run = CommandOverlay::make(root);
  const ProjectStats before = ProjectStats::since_now(run.root_fd(), run.run_fd());
  write_file(upper_of(run) / "a.txt", "by the command\n");
  const std::string saved = "the user's save\n";
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(was.st_size));
  ASSERT_EQ(::mkfifoat(run.run_fd(), "applied", 0600), 0);
  AppliedReport applied;
  std::thread applying([&] { applied = apply_write_report(run, before, {}); });
  const bool kept_folder_made = test_support::eventually([&] {
    std::error_code ec;
    return fs::exists(root / ".vilmep/kept", ec) && !fs::is_empty(root / ".vilmep/kept", ec);
  });
  EXPECT_TRUE(kept_folder_made);
  // The user's save: in place, the same size, its times put back.
  const files::UniqueFd saving(::open((root / "a.txt").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_TRUE(saving);
  const timespec times[2] = {was.st_atim, was.st_mtim};
  EXPECT_EQ(::pwrite(saving.get(), saved.data(), saved.size(), 0),
            static_cast<ssize_t>(saved.size()));
  EXPECT_EQ(::futimens(saving.get(), times), 0);
  // The journal is read to its end, which lets the apply go on.
  const files::UniqueFd journal(
      ::open((root / run.shown_folder() / "applied").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(journal);
  char chunk[4096];
  while (::read(journal.get(), chunk, sizeof chunk) > 0) {
  }
  applying.join();
  EXPECT_EQ(read_file(root / "a.txt"), "the user's save\n");
  EXPECT_THAT(describe_unapplied(applied), HasSubstr("  - a.txt (changed while the command ran"));
  EXPECT_EQ(read_file(root / applied.kept_in / "a.txt"), "by the command\n");
}

}  // namespace
}  // namespace vilmep::testing
