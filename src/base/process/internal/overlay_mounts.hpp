// Internals of src/base/process: the mounts that a child seeing its work folder through an overlay
// makes in a mount namespace of its own, between the fork and bubblewrap
// (internal/overlay_spawn.cpp): the tmpfs that holds the upper folders in memory, the main
// overlay over the work folder, one overlay over each file system mounted inside it, and the
// upper folders handed back to the parent over a socket.
//
//   MountPlan plan = plan_mounts(work_folder, overlay);   // before the fork
//   ... in the child, its mounts private:
//   if (!make_mounts(plan, own, socket, failure)) report failure and _exit
//
// The parent plans everything before the fork; the child's part runs on that memory, makes system
// calls only and allocates nothing (the process may have other threads, one of which may have
// held the allocator's lock at the fork). Every folder is opened before anything is mounted over
// it, and reached by its descriptor (/proc/self/fd/<n>) from then on, so that the tmpfs, which
// lies over the work folder below the main overlay, hides nothing the mounts need; an inner mount
// is reached one name at a time, crossing mounts but never a link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/overlay.hpp"

namespace process::internal {

// What begins the message of every failure to set up a confined child with an overlay.
inline constexpr std::string_view kOverlayFailure = "confinement with an overlay: ";

// The step of a confined child's set-up (with an overlay) that failed.
enum class Step : int {
  kGroup = 1,
  kStdio,
  kNamespaces,
  kBound,
  kPrivateMounts,
  kOpenFolders,       // the work folder or the main layer's folders on disk could not be opened
  kOverlay,           // a layer's overlay could not be mounted
  kMemory,            // the tmpfs could not be mounted
  kMemoryAttributes,  // it keeps no extended attributes of the overlay's namespace
  kMemoryFolders,     // a layer's folders could not be made in it
  kInnerMount,        // an inner mount could not be reached
  kInnerFile,         // a file (or a read-only mount) inside could not be shown read-only
  kHandBack,          // the upper folders could not be sent to the parent
  kFolder,
  kRun
};

// What the child reports when a step fails: the step, its errno value and the layer it was at
// (an index of MountPlan::layers; 0 for steps that concern no layer).
struct Failure {
  int step = 0;
  int error = 0;
  int layer = 0;
};

// One layer of the child's view, planned.
struct PlannedLayer {
  // Below the work folder: "" for the main layer.
  std::string mount_point;
  // The names of mount_point, walked one at a time.
  std::vector<std::string> names;
  // Whether its upper and work folders lie in memory, and their names there.
  bool in_memory = false;
  // An inner mount shown read-only as it is, with no overlay (Overlay::read_only_mounts).
  bool read_only = false;
  std::string folder;
  std::string upper;
  std::string work;
  // The child's, as it goes: the lower folder (O_PATH), the upper folder (O_RDONLY in memory,
  // O_PATH on disk) and the work folder (O_PATH); whether the mount is a folder.
  int lower_fd = -1;
  int upper_fd = -1;
  int work_fd = -1;
  bool is_folder = true;
};

struct MountPlan {
  // The work folder: where the tmpfs and the main overlay are mounted.
  std::string target;
  // The main layer's upper and work folders on disk; "" when they lie in memory.
  std::string disk_upper;
  std::string disk_work;
  // The tmpfs's mount options; "" when no layer lies in memory.
  std::string memory_options;
  // Whether the upper folders are sent to the parent.
  bool hand_back = false;
  // Whether root's own mounts redirect folders (Overlay::redirect_folders).
  bool redirect = true;
  // The main layer first, then the inner mounts, a folder before what lies inside it.
  std::vector<PlannedLayer> layers;
  // The message that hands the upper folders back: a byte per layer ('d': its upper folder, in
  // memory, is among the descriptors, in order; 'o': the main layer's, on disk, is not sent;
  // 'f': a file is mounted there, or the mount is shown read-only), and room for the descriptors.
  std::vector<char> kinds;
  std::vector<char> control;
  // Room for an overlay's mount options and for two /proc/self/fd paths.
  char options[256] = {};
  char source[32] = {};
  char destination[32] = {};
};

// The names of `path` when it is a path below a folder ("a/b": "a", "b"), made of names that are
// neither "", "." nor ".."; none when it is not.
std::optional<std::vector<std::string>> plain_names(std::string_view path);

// The mounts that show `overlay` over `work_folder`. Throws SpawnError (EINVAL, E2BIG) when the
// overlay's fields do not fit together: a mount point that is not a path inside the work folder,
// too many, a layer in memory without a size bound or without Overlay::layers.
MountPlan plan_mounts(const std::string& work_folder, const Overlay& overlay);

// The child's part, in its own mount namespace with its mounts private: opens every layer's
// lower folder, mounts the tmpfs and makes the layers' folders there, mounts the main overlay
// over the work folder and each inner one over it (a file mounted inside, and a read-only mount,
// shown read-only as it is), and sends the upper folders in memory on `socket` when the plan hands
// them back. `own`: root mounts the overlays as itself. False with `failure` set when a step fails.
// Makes system calls only.
bool make_mounts(MountPlan& plan, bool own, int socket, Failure& failure) noexcept;

// The parent's part, once the child has run its program (or ended, in a trial): the layers the
// child sent on `socket`, each upper folder's descriptor in memory closed on exec. Throws
// SpawnError when they did not all come.
std::vector<OverlayLayer> receive_layers(const MountPlan& plan, int socket);

}  // namespace process::internal
