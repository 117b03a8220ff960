// The folders of one confined command's overlay in a project, and the layers through which the
// command sees it. On a project whose file system can hold an overlay's own folders, the main
// layer's are `.vilmep/runs/<name>/upper`, where what the command writes lands (its write report),
// and `work`, the overlay's own, so that applying the report is a rename; on one that cannot
// (overlayfs, as in a container, FUSE, NFS) they lie in memory, at most the bound the user's
// settings give, and applying copies out of them. Each file system mounted inside the project (a
// volume at node_modules) is seen through a layer of its own, in memory too, or read-only where
// the kernel mounts no overlay over it. The run's folder
// lies inside the program's own folder, which the command does not see. `.vilmep` is made when the
// project has none yet, and removed again with the run when nothing else came to be in it and
// nothing else in this process opened it meanwhile (own_files.hpp remove_made_own_folder).
//
//   const OverlayPlan plan = project_overlay_plan(root, memory_bytes);
//   CommandOverlay run = CommandOverlay::make(root, plan);
//   confinement.overlay = run.overlay();
//   ... process::run(...) ...
//   run.take_layers();
//   AppliedReport applied = apply_write_report(run, before, options);   // write_report.hpp
//
// Run names are the time and 64 random bits, each folder made exclusively, so that no two runs
// share one, across processes and pid namespaces alike. The run's folder is locked (flock) while
// the object lives: a run folder whose lock can be taken is a dead run's. The folders are reached
// through no link (own_files.hpp) and held open; removed when the object goes, unless
// keep_folder() was called (it holds what the project held); what lies in memory goes with the
// object. How a project's commands see it is decided once per project (project_overlay_plan): on
// its own file system or in memory, which file systems are mounted inside it, which of those
// cannot swap two names at once (said on the start screen; the apply does without), and what no
// overlay can be had over: a file system mounted inside it, or the whole project, which its
// confined commands then see read-only. They never write the project but through an overlay.
// Blocking: worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/files/unique_fd.hpp"
#include "base/process/overlay.hpp"

namespace vilmep {

// A file system of the project that cannot rename with renameat2's flags: where it is mounted
// ("" for the project's own), and what it cannot do, in words.
struct FlaglessRenames {
  std::string at;
  std::string missing;
  bool operator==(const FlaglessRenames&) const = default;
};

// A file system mounted inside the project over which no overlay can be had: confined commands
// see it read-only.
struct ReadOnlyMount {
  std::string at;  // its mount point, relative to the project
  std::string why;
  bool operator==(const ReadOnlyMount&) const = default;
};

// How a project's confined commands see it through their overlays.
struct OverlayPlan {
  // The main layer's folders lie in memory: the project's file system cannot hold them
  // (`memory_reason` says why, as the trial on it found).
  bool upper_in_memory = false;
  std::string memory_reason;
  // The file systems mounted inside the project (relative paths), each seen through a layer of
  // its own in memory.
  std::vector<std::string> inner_mounts;
  // Those of them over which the kernel mounts no overlay, seen read-only.
  std::vector<ReadOnlyMount> read_only_mounts;
  // The most bytes the layers in memory hold for one command.
  std::uint64_t memory_bytes = 0;
  // Whether a command may rename a folder of the project in place (root's overlay redirects it):
  // not on overlayfs, which cannot rename such a folder itself when the report is applied.
  bool redirect_folders = true;
  // Why no overlay can be had over the project at all, so that the whole project is read-only to
  // its confined commands (they run, and a write of theirs there fails); "" when one can.
  // `remedy` says what would let them write it ("" when nothing is known).
  std::string problem;
  std::string remedy;
  // Why no overlay can be had at this moment (no room on the disk, no memory), which may pass:
  // the command does not run, and the next one tries again; "" otherwise. It says what would let
  // it run.
  std::string passing_problem;
  // The project's file systems that cannot swap two names at once or rename without replacing:
  // what a command wrote lands there without (apply_steps.hpp).
  std::vector<FlaglessRenames> without_flags;
};

// One layer of a run, as applying its report sees it: where it shows below the project root ("" for
// the root), its upper folder (open, owned by the run), and whether that lies in memory.
struct RunLayer {
  std::string at;
  int upper = -1;
  bool in_memory = false;
};

class CommandOverlay {
 public:
  // Makes the run's folders below `root` for a command that sees the project as `plan` says (by
  // default through one overlay whose folders lie in the run's folder). Throws OwnFileError (a
  // `.vilmep` that may not be used) and std::system_error.
  static CommandOverlay make(const std::filesystem::path& root, const OverlayPlan& plan = {});

  CommandOverlay(CommandOverlay&&) noexcept = default;
  CommandOverlay& operator=(CommandOverlay&&) noexcept = default;
  ~CommandOverlay();

  // The overlay for the confinement: the paths of the upper and work folders, which exist while
  // this object lives (none where they lie in memory), the inner mounts, and where the spawn
  // hands over the layers.
  process::Overlay overlay() const;

  // Takes the layers the command's spawn handed over (a spawn that failed handed over none).
  void take_layers();
  // The run's layers: the main one first. Before take_layers(), the main one on disk alone (for
  // a report written into the upper folder by other means).
  std::vector<RunLayer> layers() const;

  // Whether what the command wrote filled the layers in memory (after take_layers()): they have
  // less than a hundredth of their bound left, in bytes or in entries, or less than 1 MiB.
  bool memory_filled() const;

  const std::filesystem::path& root() const noexcept { return root_; }
  // The project root, opened; what applying starts from.
  int root_fd() const noexcept { return root_fd_.get(); }
  // The main layer's upper folder on disk, opened; -1 where it lies in memory.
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
  std::uint64_t own_folder_opening_ = 0;  // open_own_folder_counted
  bool keep_folder_ = false;
  std::vector<std::string> inner_mounts_;
  std::vector<std::string> read_only_mounts_;
  std::uint64_t memory_bytes_ = 0;
  bool upper_in_memory_ = false;
  bool redirect_folders_ = true;
  std::shared_ptr<process::OverlayLayers> receiver_;
  std::vector<process::OverlayLayer> layers_;
};

// A name no other run of any process takes: the time, and 64 random bits. Throws
// std::system_error.
std::string new_run_name();

// The path below the layer's own root of the project path `path`, which lies at or below it.
std::string layer_path(const RunLayer& layer, std::string_view path);

// The write report of the layer's upper folder, its paths (and the old paths of renamed folders)
// as project paths. Blocking.
process::WriteReport layer_report(const RunLayer& layer);

// How the confined commands of the project `root` see it (see OverlayPlan), for overlays in memory
// of at most `memory_bytes`: an overlay is tried in the project as a command's would be, its
// folders in the project first, then in memory; the file systems mounted inside it get layers of
// their own, and one whose layer the kernel refuses is seen read-only. Decided once per project
// for the process, unless what failed may pass by itself (no room or memory at that moment:
// `passing_problem`, and that command does not run), and unless the run's folders could not be
// made (the command makes its own, seeing the project as far as it was found, and does not run
// where it cannot): the next command tries again. Never throws.
OverlayPlan project_overlay_plan(const std::filesystem::path& root, std::uint64_t memory_bytes);

// This process's mount table, as /proc/self/mountinfo holds it; "" when it cannot be read.
std::string read_mount_table();

// What would let a set-up that failed with the errno value `error`, one that may pass
// (process::failure_may_pass), succeed: "free room on the disk that holds the project" and the
// like; "" for another.
std::string passing_failure_remedy(int error);

// The mount points of the file systems mounted strictly inside the folder `real_root` (a real
// path), relative to it, as the mount table lists them (with `mountinfo`, in its format).
std::vector<std::string> mounts_inside(const std::filesystem::path& real_root,
                                       const std::string& mountinfo);

}  // namespace vilmep
