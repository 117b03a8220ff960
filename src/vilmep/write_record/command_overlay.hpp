// The folders of one confined command's overlay in a project: `.vilmep/runs/<name>/upper`, where
// what the command writes lands (its write report), and `work`, the overlay's own. They lie on
// the project's file system, so that applying the report is a rename, and inside the program's
// own folder, which the command does not see. `.vilmep` is made when the project has none yet,
// and removed again with the run when nothing else came to be in it.
//
//   CommandOverlay run = CommandOverlay::make(root);
//   confinement.overlay = run.overlay();
//   ... process::run(...) ...
//   AppliedReport applied = apply_write_report(run, before, options);   // write_report.hpp
//
// Run names are the time and 64 random bits, each folder made exclusively, so that no two runs
// share one, across processes and pid namespaces alike. The run's folder is locked (flock) while
// the object lives: a run folder whose lock can be taken is a dead run's. The folders are reached
// through no link (own_files.hpp) and held open; removed when the object goes, unless
// keep_folder() was called (it holds what the project held). Whether an overlay can be mounted over
// a project at all is tried in that project (project_overlay_problem): a project on overlayfs or
// FUSE, or one with a file system mounted inside it, has none, and its confined commands write it
// directly. Blocking: worker threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/files/unique_fd.hpp"
#include "base/process/overlay.hpp"

namespace vilmep {

class CommandOverlay {
 public:
  // Makes the run's folders below `root`. Throws OwnFileError (a `.vilmep` that may not be used)
  // and std::system_error.
  static CommandOverlay make(const std::filesystem::path& root);

  CommandOverlay(CommandOverlay&&) noexcept = default;
  CommandOverlay& operator=(CommandOverlay&&) noexcept = default;
  ~CommandOverlay();

  // The overlay for the confinement: the paths of the upper and work folders, which exist while
  // this object lives.
  process::Overlay overlay() const;

  const std::filesystem::path& root() const noexcept { return root_; }
  // The project root, opened; what applying starts from.
  int root_fd() const noexcept { return root_fd_.get(); }
  // The upper folder, opened.
  int upper_fd() const noexcept { return upper_fd_.get(); }
  // The run's folder (`.vilmep/runs/<name>`), opened.
  int run_fd() const noexcept { return run_fd_.get(); }
  // `.vilmep/runs/<name>`, as the messages show it.
  std::string shown_folder() const;
  // Leaves the run's folder in place when the object goes.
  void keep_folder() noexcept { keep_folder_ = true; }
  // The run's name, unique in the project (also the name of its kept folder).
  const std::string& name() const noexcept { return name_; }
  // The project root's permission bits when the run was made, which the upper folder (the root
  // of the command's view) took.
  mode_t root_mode() const noexcept { return root_mode_; }

 private:
  CommandOverlay() = default;

  std::filesystem::path root_;
  std::string name_;
  files::UniqueFd root_fd_;
  files::UniqueFd runs_fd_;
  files::UniqueFd run_fd_;
  files::UniqueFd upper_fd_;
  files::UniqueFd work_fd_;
  mode_t root_mode_ = 0;
  bool made_own_folder_ = false;
  bool keep_folder_ = false;
};

// Why no command's overlay can be mounted over the project `root`; "" when one can. A file system
// mounted inside the project (a volume at node_modules, a bind mount at data) would be hidden by
// the overlay, which shows the project's own file system alone; otherwise an overlay is mounted
// in the project as a command's would be, and what fails is said (a project on overlayfs or
// FUSE). Tried once per project for the process. Never throws.
std::string project_overlay_problem(const std::filesystem::path& root);

// The mount points of the file systems mounted strictly inside the folder `real_root` (a real
// path), relative to it, as the mount table lists them (with `mountinfo`, in its format).
std::vector<std::string> mounts_inside(const std::filesystem::path& real_root,
                                       const std::string& mountinfo);

}  // namespace vilmep
