#include "vilmep/write_record/command_overlay.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunsFolder = "runs";

void make_folder_at(int dir_fd, const std::string& name, mode_t mode) {
  if (::mkdirat(dir_fd, name.c_str(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), name);
}

// A mount point as the mount table writes it: blanks, tabs, newlines and backslashes as octal.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// What a trial of the project's overlay found: the plan, and whether it may be remembered.
struct Tried {
  OverlayPlan plan;
  bool lasting = true;
};

// The trial's words without what every confined start's failure says first.
std::string plain_problem(std::string problem) {
  constexpr std::string_view kPrefix = "confinement with an overlay: ";
  if (problem.starts_with(kPrefix)) problem.erase(0, kPrefix.size());
  return problem;
}

// What of renaming one name over another at once the file system of the folder `folder_fd`
// cannot do, tried on two files of its own there, then removed; "" when it can (or when the
// files cannot be made: nothing is known).
std::string missing_renames(int folder_fd) {
  const std::string a = "probe-a";
  const std::string b = "probe-b";
  const std::string c = "probe-c";
  std::string missing;
  for (const std::string& name : {a, b}) {
    const files::UniqueFd made(::openat(
        folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) {
      ::unlinkat(folder_fd, a.c_str(), 0);
      return "";
    }
  }
  if (::renameat2(folder_fd, a.c_str(), folder_fd, b.c_str(), RENAME_EXCHANGE) != 0 &&
      errno == EINVAL)
    missing = "swap two names at once (RENAME_EXCHANGE)";
  if (::renameat2(folder_fd, a.c_str(), folder_fd, c.c_str(), RENAME_NOREPLACE) != 0 &&
      errno == EINVAL && missing.empty())
    missing = "rename without replacing (RENAME_NOREPLACE)";
  for (const std::string& name : {a, b, c})
    ::unlinkat(folder_fd, name.c_str(), 0);
  return missing;
}

// missing_renames() tried in a folder `name` made for it in the folder `folder_fd` and removed
// after, so that a process killed meanwhile leaves one entry there, plainly named: "" when the
// folder cannot be made (nothing is known).
std::string missing_renames_in_own_folder(int folder_fd, const std::string& name) {
  if (::mkdirat(folder_fd, name.c_str(), 0700) != 0) return "";
  std::string missing;
  {
    const files::UniqueFd probe(
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (probe) missing = missing_renames(probe.get());
  }
  ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
  return missing;
}

// "a", "a and b", "a, b and c", each escaped.
std::string listed_mounts(const std::vector<std::string>& mounts) {
  std::string text;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (i > 0) text += i + 1 == mounts.size() ? " and " : ", ";
    text += text::quote_unprintable_name(mounts[i]);
  }
  return text;
}

// Why no overlay can be had over the project `root` at all, as the last trial `trial` found, and
// what would let one be had.
void say_no_overlay(const fs::path& root, const process::OverlayTrial& trial, OverlayPlan& plan) {
  plan.problem = plain_problem(trial.problem);
  if (::geteuid() != 0 && !plan.inner_mounts.empty()) {
    plan.problem = fmt::format(
        "a file system is mounted inside it at {}, and as a user other than root the kernel "
        "mounts no overlay over a folder holding another's mount",
        text::quote_unprintable_name(plan.inner_mounts.front()));
    plan.remedy = fmt::format("running vilmep as root, or unmounting what is mounted at {}",
                              listed_mounts(plan.inner_mounts));
  } else if (::geteuid() != 0 && trial.error == EOPNOTSUPP) {
    plan.remedy = "Linux 6.6 or later, or running vilmep as root";
  } else if (process::on_overlayfs(root.string())) {
    plan.remedy =
        "the project in a folder of a file system of its own (a volume or a bound folder of the "
        "container), not on its stacked overlays";
  }
}

// Tries the overlays of the project `root` (a real path). Where the run's folders cannot be made,
// that says nothing lasting of the project: the plan holds what was found of it (the file systems
// mounted inside it), the command makes its own folders (and is told why when they cannot be made
// either), and the next one tries again.
Tried try_overlay(const fs::path& root, std::uint64_t memory_bytes) {
  Tried tried;
  OverlayPlan& plan = tried.plan;
  plan.memory_bytes = memory_bytes;
  // A mount point over which another was mounted is listed once.
  for (std::string& inner : mounts_inside(root, read_mount_table())) {
    if (std::find(plan.inner_mounts.begin(), plan.inner_mounts.end(), inner) ==
        plan.inner_mounts.end())
      plan.inner_mounts.push_back(std::move(inner));
  }
  plan.redirect_folders = !process::on_overlayfs(root.string());
  std::optional<CommandOverlay> run;
  try {
    run.emplace(CommandOverlay::make(root, plan));
  } catch (const std::exception&) {
    tried.lasting = false;
    return tried;
  }
  // Applying swaps a name for another at once (RENAME_EXCHANGE) and places new names without
  // replacing (RENAME_NOREPLACE): where a file system cannot (NFS, many FUSE file systems), the
  // apply does without (apply_steps.hpp), which the start screen says.
  if (const std::string missing = missing_renames(run->run_fd()); !missing.empty())
    plan.without_flags.push_back({.at = "", .missing = missing});
  for (const std::string& inner : plan.inner_mounts) {
    try {
      const files::UniqueFd mount =
          files::open_beneath(run->root_fd(), inner, O_RDONLY | O_DIRECTORY);
      if (const std::string missing =
              missing_renames_in_own_folder(mount.get(), ".vilmep-" + run->name() + "-probe");
          !missing.empty())
        plan.without_flags.push_back({.at = inner, .missing = missing});
    } catch (const std::system_error&) {
      // A file mounted there, or a folder it may not open: no writes of a command land there.
    }
  }
  process::Overlay overlay = run->overlay();
  overlay.layers.reset();
  // Each turn that fails either gives up a layer (an inner mount's, the kernel refusing an overlay
  // over that file system, which is then seen read-only) or moves the main layer's folders into
  // memory: at most one turn more than there are inner mounts.
  for (;;) {
    const process::OverlayTrial trial = process::try_overlay_mount(root.string(), overlay);
    if (trial.problem.empty()) return tried;
    // A failure that passes says nothing of the file system: it is tried again with the next
    // command, and this one does not run.
    if (trial.may_pass()) {
      tried.lasting = false;
      plan.passing_problem = plain_problem(trial.problem);
      if (const std::string remedy = passing_failure_remedy(trial.error); !remedy.empty())
        plan.passing_problem += "; " + remedy;
      return tried;
    }
    const auto inner = std::find(plan.inner_mounts.begin(), plan.inner_mounts.end(), trial.at);
    if (!trial.at.empty() && inner != plan.inner_mounts.end()) {
      plan.read_only_mounts.push_back({.at = trial.at, .why = plain_problem(trial.problem)});
      plan.inner_mounts.erase(inner);
      overlay.inner_mounts = plan.inner_mounts;
      overlay.read_only_mounts.push_back(trial.at);
      continue;
    }
    if (!trial.at.empty() || plan.upper_in_memory) {
      say_no_overlay(root, trial, plan);
      return tried;
    }
    logging::get_logger("vilmep.session")
        .info("No overlay's folders can lie in the project {}: {}", root.string(), trial.problem);
    plan.upper_in_memory = true;
    plan.memory_reason = "it lies on " + process::file_system_name(root.string());
    overlay.upper.clear();
    overlay.work.clear();
  }
}

}  // namespace

std::string read_mount_table() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> mounts_inside(const fs::path& real_root, const std::string& mountinfo) {
  std::vector<std::string> inside;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // "id parent major:minor root mount-point options ..."
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    const fs::path point(unescaped(field));
    if (point.is_absolute() && point != real_root && files::is_within(point, real_root))
      inside.push_back(point.lexically_relative(real_root).string());
  }
  return inside;
}

OverlayPlan project_overlay_plan(const fs::path& root, std::uint64_t memory_bytes) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::uint64_t>, OverlayPlan> tried;
  fs::path real;
  try {
    real = files::real_path(fs::absolute(root));
  } catch (const std::exception& e) {
    return {.memory_bytes = memory_bytes, .problem = e.what()};
  }
  const auto key = std::make_pair(real.string(), memory_bytes);
  {
    const std::lock_guard lock(mutex);
    const auto found = tried.find(key);
    if (found != tried.end()) return found->second;
  }
  // Tried without the lock, so that another project's plan waits for no mount: two commands that
  // start at once may both try this one.
  Tried trial;
  try {
    trial = try_overlay(real, memory_bytes);
  } catch (const std::exception& e) {
    return {.memory_bytes = memory_bytes,
            .problem = std::string("no overlay could be tried: ") + e.what()};
  }
  if (trial.lasting) {
    const std::lock_guard lock(mutex);
    tried.emplace(key, trial.plan);
  }
  return trial.plan;
}

std::string passing_failure_remedy(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "free room on the disk that holds the project";
    case ENOMEM:
    case EAGAIN:
      return "free memory";
    case EMFILE:
    case ENFILE:
      return "fewer files open at once";
    default:
      return "";
  }
}

CommandOverlay CommandOverlay::make(const fs::path& root, const OverlayPlan& plan) {
  CommandOverlay run;
  run.root_ = root;
  run.inner_mounts_ = plan.inner_mounts;
  for (const ReadOnlyMount& mount : plan.read_only_mounts)
    run.read_only_mounts_.push_back(mount.at);
  run.memory_bytes_ = plan.memory_bytes;
  run.upper_in_memory_ = plan.upper_in_memory;
  run.redirect_folders_ = plan.redirect_folders;
  run.receiver_ = std::make_shared<process::OverlayLayers>();
  run.root_fd_ = files::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run.root_fd_) throw std::system_error(errno, std::generic_category(), root.string());
  struct stat root_status {};
  if (::fstat(run.root_fd_.get(), &root_status) != 0)
    throw std::system_error(errno, std::generic_category(), root.string());
  run.root_mode_ = root_status.st_mode & 07777;
  struct stat own {};
  run.made_own_folder_ = ::fstatat(run.root_fd_.get(), std::string(VILMEP_DIR).c_str(), &own,
                                   AT_SYMLINK_NOFOLLOW) != 0 &&
                         errno == ENOENT;
  const std::string runs = std::string(VILMEP_DIR) + "/" + std::string(kRunsFolder);
  CountedOwnFolder runs_folder = open_own_folder_counted(root, runs);
  run.runs_fd_ = std::move(runs_folder.folder);
  run.own_folder_opening_ = runs_folder.opening;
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
  if (plan.upper_in_memory) return run;
  // The root of the command's view takes the upper folder's mode, and with root's mount its
  // owner: those of the project root, as an upper folder in memory takes them.
  make_folder_at(folder, "upper", 0700);
  make_folder_at(folder, "work", 0700);
  if (::geteuid() == 0 &&
      ::fchownat(folder, "upper", root_status.st_uid, root_status.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::system_error(errno, std::generic_category(), "upper");
  if (::fchmodat(folder, "upper", root_status.st_mode & 07777, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "upper");
  run.upper_fd_ = files::open_beneath(folder, "upper", O_RDONLY | O_DIRECTORY);
  run.work_fd_ = files::open_beneath(folder, "work", O_RDONLY | O_DIRECTORY);
  return run;
}

void CommandOverlay::take_layers() {
  if (receiver_) layers_ = receiver_->take();
}

std::vector<RunLayer> CommandOverlay::layers() const {
  std::vector<RunLayer> layers;
  if (layers_.empty()) {
    if (upper_fd_) layers.push_back({.at = "", .upper = upper_fd_.get()});
    return layers;
  }
  for (const process::OverlayLayer& layer : layers_) {
    if (layer.place == process::UpperPlace::kNone) continue;
    // The main layer on disk is read through the folder opened when it was made.
    const bool on_disk = layer.place == process::UpperPlace::kOnDisk;
    layers.push_back(
        {.at = layer.mount_point,
         .upper = on_disk && layer.mount_point.empty() ? upper_fd_.get() : layer.upper.get(),
         .in_memory = !on_disk});
  }
  return layers;
}

bool CommandOverlay::memory_filled() const {
  for (const process::OverlayLayer& layer : layers_) {
    if (layer.place != process::UpperPlace::kInMemory) continue;
    // The layers in memory share one tmpfs: the first says it for all.
    struct statvfs space {};
    if (::fstatvfs(layer.upper.get(), &space) != 0) return false;
    const std::uint64_t size = std::uint64_t{space.f_blocks} * space.f_frsize;
    const std::uint64_t left = std::uint64_t{space.f_bavail} * space.f_frsize;
    constexpr std::uint64_t kLeast = std::uint64_t{1} << 20;
    return left < std::max(kLeast, size / 100) ||
           (space.f_files != 0 && space.f_favail < space.f_files / 100 + 1);
  }
  return false;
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
  runs_fd_.reset();
  // Gone only when nothing else came to be there, nor was about to, meanwhile.
  if (made_own_folder_) remove_made_own_folder(root_fd_.get(), own_folder_opening_, kRunsFolder);
}

std::string new_run_name() {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random)
    throw std::system_error(errno, std::generic_category(), "getrandom");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y%m%d-%H%M%S}-{:016x}", now, random);
}

std::string layer_path(const RunLayer& layer, std::string_view path) {
  if (layer.at.empty()) return std::string(path);
  if (path == layer.at) return "";
  return std::string(path.substr(layer.at.size() + 1));
}

process::WriteReport layer_report(const RunLayer& layer) {
  process::WriteReport report = process::read_write_report(layer.upper);
  if (layer.at.empty()) return report;
  for (process::WrittenEntry& entry : report.entries) {
    entry.path = layer.at + "/" + entry.path;
    if (!entry.origin.empty()) entry.origin = layer.at + "/" + entry.origin;
  }
  return report;
}

std::string CommandOverlay::shown_folder() const {
  return std::string(VILMEP_DIR) + "/" + std::string(kRunsFolder) + "/" + name_;
}

process::Overlay CommandOverlay::overlay() const {
  process::Overlay overlay{.inner_mounts = inner_mounts_,
                           .read_only_mounts = read_only_mounts_,
                           .memory_bytes = memory_bytes_,
                           .layers = receiver_,
                           .redirect_folders = redirect_folders_};
  if (upper_in_memory_) return overlay;
  const fs::path run = root_ / VILMEP_DIR / kRunsFolder / name_;
  overlay.upper = (run / "upper").string();
  overlay.work = (run / "work").string();
  return overlay;
}

}  // namespace vilmep
