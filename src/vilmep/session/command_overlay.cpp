#include "vilmep/session/command_overlay.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/log/logging.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunsFolder = "runs";

// A name no other run of any process takes: the time, and 64 random bits.
std::string new_run_name() {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random)
    throw std::system_error(errno, std::generic_category(), "getrandom");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y%m%d-%H%M%S}-{:016x}", now, random);
}

void make_folder_at(int dir_fd, const std::string& name, mode_t mode) {
  if (::mkdirat(dir_fd, name.c_str(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), name);
}

}  // namespace

CommandOverlay CommandOverlay::make(const fs::path& root) {
  CommandOverlay run;
  run.root_ = root;
  run.root_fd_ = files::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run.root_fd_) throw std::system_error(errno, std::generic_category(), root.string());
  struct stat root_status {};
  if (::fstat(run.root_fd_.get(), &root_status) != 0)
    throw std::system_error(errno, std::generic_category(), root.string());
  struct stat own {};
  run.made_own_folder_ = ::fstatat(run.root_fd_.get(), std::string(VILMEP_DIR).c_str(), &own,
                                   AT_SYMLINK_NOFOLLOW) != 0 &&
                         errno == ENOENT;
  const std::string runs = std::string(VILMEP_DIR) + "/" + std::string(kRunsFolder);
  run.runs_fd_ = open_own_folder(root, runs, /*create=*/true);
  for (;;) {
    run.name_ = new_run_name();
    if (::mkdirat(run.runs_fd_.get(), run.name_.c_str(), 0700) == 0) break;
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), run.name_);
  }
  run.run_fd_ = files::open_beneath(run.runs_fd_.get(), run.name_, O_RDONLY | O_DIRECTORY);
  // Held while the run lives: a run folder whose lock can be taken belongs to no one.
  if (::flock(run.run_fd_.get(), LOCK_EX | LOCK_NB) != 0)
    throw std::system_error(errno, std::generic_category(), run.name_);
  const int folder = run.run_fd_.get();
  // The root of the command's view takes the upper folder's mode.
  make_folder_at(folder, "upper", 0700);
  make_folder_at(folder, "work", 0700);
  if (::fchmodat(folder, "upper", root_status.st_mode & 07777, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "upper");
  run.upper_fd_ = files::open_beneath(folder, "upper", O_RDONLY | O_DIRECTORY);
  run.work_fd_ = files::open_beneath(folder, "work", O_RDONLY | O_DIRECTORY);
  return run;
}

CommandOverlay::~CommandOverlay() {
  if (!runs_fd_) return;
  upper_fd_.reset();
  work_fd_.reset();
  if (keep_folder_) {
    logging::get_logger("vilmep.session")
        .warning(
            "The folder of a command's overlay {} is left in place: it holds what the "
            "project held",
            shown_folder());
    return;
  }
  try {
    process::remove_overlay_folder(runs_fd_.get(), name_);
  } catch (const std::exception& e) {
    logging::get_logger("vilmep.session")
        .warning("Cannot remove the folder of a command's overlay {}: {}", name_, e.what());
  }
  run_fd_.reset();
  if (!made_own_folder_) return;
  // Gone only when nothing else came to be there meanwhile.
  const std::string own(VILMEP_DIR);
  ::unlinkat(root_fd_.get(), (own + "/" + std::string(kRunsFolder)).c_str(), AT_REMOVEDIR);
  ::unlinkat(root_fd_.get(), own.c_str(), AT_REMOVEDIR);
}

std::string CommandOverlay::shown_folder() const {
  return std::string(VILMEP_DIR) + "/" + std::string(kRunsFolder) + "/" + name_;
}

process::Overlay CommandOverlay::overlay() const {
  const fs::path run = root_ / VILMEP_DIR / kRunsFolder / name_;
  return {.upper = (run / "upper").string(), .work = (run / "work").string()};
}

}  // namespace vilmep
