// The overlay through which a confined child sees its work folder, and what the overlay's upper
// folders say the child wrote there: its write reports.
//
//   process::Confinement c = ...;                        // c.work_folder = "/src/app"
//   c.overlay = process::Overlay{.upper = "/src/app/.vilmep/runs/1/upper",
//                                .work = "/src/app/.vilmep/runs/1/work"};
//   process::run({.argv = process::shell_argv("make"), .confinement = c});
//   process::WriteReport report = process::read_write_report(upper_fd);
//
// The child sees the work folder as it is now (the lower layer is the live folder: a change made
// there by anyone while the child runs shows through to it), and every write, creation, removal,
// rename and mode change it makes lands in `upper`, the work folder itself untouched. The overlay
// is mounted in a mount namespace of the child's own, before bubblewrap starts there (bubblewrap
// has no overlay of its own), with no metadata-only copies, and volatile where the kernel allows it
// (5.10 and later): neither its end nor a command's fsync syncs the file system below it, so what
// the child writes is as durable as its unsynced writes in a plain run. Root mounts it as itself,
// with extended attributes in the trusted.* namespace, folder redirects (a folder renamed is a
// folder of the upper folder whose trusted.overlay.redirect attribute names the lower folder it
// shows) and an index: a file of several names is copied up once for all of its names the child
// sees, and the copy records the lower file it came from (copied_up_from). Any other user mounts it
// in a user namespace of its own (mapping only its own ids), and so does a root refused its own
// mount (a root of a container's user namespace may not set trusted.* attributes; its namespace
// maps every id its own holds), with attributes in the user.* namespace and no redirects: renaming
// a folder fails there (EXDEV), and `mv` copies instead. Either way, in the upper folder a removal
// is a whiteout (a character device 0/0), a folder removed and made again is opaque (its
// overlay.opaque attribute is "y": nothing of the lower folder below it remains), a file's rename
// is a removal plus a creation, and a mode change is a copy of the file.
//
// `upper` and `work` are paths of empty folders on the work folder's file system, outside what
// the child should see (hide them with Confinement::hidden); the child opens them by these paths
// in its own mount namespace. After the child has ended, its upper
// folder is read with read_write_report and removed with remove_overlay_folder (the work folder
// holds folders of mode 0).
//
// Upper folders in memory. Not every file system can hold an overlay's upper folder (overlayfs,
// FUSE and NFS cannot), though each serves as a lower one. With `upper` and `work` left empty,
// the main layer's upper and work folders lie in memory instead: in a tmpfs of the overlay's own
// (at most `memory_bytes` bytes, and one entry per KiB of them), which the child mounts in its own
// mount namespace at the work folder, below the overlay, where nothing but its own set-up reaches
// it; a child that writes more gets ENOSPC ("No space left on device"), as on a full disk (a
// file of the lower folder is copied whole before its first change, and counts whole). The root
// of a layer's view shows its upper folder's mode, and with root's mount its owner: an upper
// folder in memory takes those of the folder it covers, as the caller gives one on disk. Root's
// mount keeps its attributes there as on disk; in a user namespace tmpfs keeps user.* attributes
// only from Linux 6.6 on, and without them no removed folder could be recorded (rm -rf d && mkdir
// d would show the old d's content again), so on an older kernel that spawn fails and says so.
//
// File systems mounted inside the work folder. An overlay shows the file system of its lower
// folder alone: a file system mounted inside the work folder (a volume at node_modules) would be
// hidden by it. Each folder named in `inner_mounts` gets an overlay of its own, mounted at its
// path over the main one (a folder before what lies inside it), whose lower folder is what the
// work folder showed there before (that file system, its own mounts hidden in turn unless named
// too) and whose upper and work folders lie in the same tmpfs, one folder per layer. A mount
// point that is a file, not a folder, gets no overlay: the child sees that file as it is,
// read-only, and so it sees each folder named in `read_only_mounts` (the caller's choice where
// the kernel mounts no overlay over that file system: the trial's `at` names it). This needs
// root's own mount: in a user namespace every mount made outside it is locked, the kernel shows
// nothing such a mount covers, and so it refuses an overlay whose lower folder holds one (the
// spawn fails and says so).
//
// The layers reach the caller through `layers` (overlay_layers.hpp): the child sends their upper
// folders in memory to the spawn before bubblewrap starts; a spawn that does not receive them all
// fails (SpawnError), its child killed and reaped. Once the spawn has succeeded `layers` holds
// each layer's mount point and its upper folder in memory, open, and these descriptors alone keep
// the tmpfs alive after the child has ended; the main layer's upper folder on disk is listed
// without one (the caller has it: `upper`). Each layer's report is read with read_write_report
// from its descriptor; its paths lie below the layer's mount point. An upper folder on disk is
// removed with remove_overlay_folder as before; one in memory goes with the last descriptor of
// the tmpfs.
//
//   auto layers = std::make_shared<process::OverlayLayers>();
//   c.overlay = process::Overlay{.inner_mounts = {"node_modules"},
//                                .memory_bytes = std::uint64_t{1} << 30, .layers = layers};
//   process::run({.argv = process::shell_argv("npm ci"), .confinement = c});
//   for (process::OverlayLayer& layer : layers->take())
//     ... process::read_write_report(layer.upper.get()), each path below layer.mount_point ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/process/overlay_layers.hpp"

namespace process {

struct Overlay {
  // The main layer's upper and work folders: paths of empty folders on the work folder's file
  // system, or both "" for folders in memory.
  std::string upper;
  std::string work;
  // The folders strictly inside the work folder where a file system is mounted, relative to it
  // ("node_modules", "data/cache"), each to get a layer of its own; in any order, at most
  // kMostInnerMounts. A path that leads through a link fails the spawn.
  std::vector<std::string> inner_mounts;
  // Inner mounts that get no layer: each is shown read-only as it is, as a file mounted inside
  // is (where the kernel mounts no overlay over that file system). Counted with inner_mounts.
  std::vector<std::string> read_only_mounts;
  // The bound of the tmpfs that holds the layers in memory, in bytes: needed when any is.
  std::uint64_t memory_bytes = 0;
  // Where the spawn hands the layers over: needed when any lies in memory; the main layer's upper
  // folder on disk is listed there without a descriptor (the caller has it: `upper`).
  std::shared_ptr<OverlayLayers> layers;
  // Whether root's own mount redirects folders (renaming a folder of the lower folder works in
  // the child's view); off where the lower file system itself cannot rename such a folder in
  // place (an overlayfs without redirects, as a container's), so that the child's rename fails
  // there as it would outside (EXDEV, and `mv` copies). A mount in a user namespace never does.
  bool redirect_folders = true;
};

inline constexpr std::size_t kMostInnerMounts = 64;

// What the upper folder holds at one path.
enum class WrittenKind {
  kFile,           // a regular file: written, made, or its mode changed
  kLink,           // a symbolic link made
  kFolder,         // a folder: made, its mode changed, or only holding what is written below it
  kOpaqueFolder,   // a folder that replaced whatever was there: nothing of the lower one remains
  kRemoved,        // a whiteout: what the lower folder held here is gone
  kRenamedFolder,  // a lower folder shown at this path instead (`origin`), with what is below it
  kOther,          // a named pipe, socket or device the child made
};

struct WrittenEntry {
  std::string path;  // below the work folder, "/" between names
  WrittenKind kind = WrittenKind::kFile;
  mode_t mode = 0;  // the entry's full st_mode
  // kRenamedFolder: the path below the work folder of the folder it is, as the child began
  // ("src" for `mv src lib`, "src/sub" for `mv lib/sub top` after that). Below it, the entries
  // are those of that folder; those not listed are as they were.
  std::string origin;
  std::int64_t size = 0;  // its st_size when the upper folder was read
  // Its st_blocks then (512-byte units): what it takes, a sparse file's holes left out.
  std::int64_t blocks = 0;
  // Its inode in the upper folder and how many names that inode has there: the names of one file
  // share it, and root's overlay links a copy of a file of several names into its own index too.
  std::uint64_t inode = 0;
  std::uint64_t links = 1;
  bool operator==(const WrittenEntry&) const = default;
};

struct WriteReport {
  // A folder before what it holds; names in byte order within a folder.
  std::vector<WrittenEntry> entries;
  // False when the upper folder held more than the limit (the rest is not listed) or a folder of
  // it could not be read.
  bool complete = true;
};

// What a trial mount of an overlay found.
struct OverlayTrial {
  // Why the overlay cannot be mounted, in plain words naming the step and, where the kernel
  // refused a layer, the file systems of its lower and upper folders ("overlayfs", "fuse",
  // "nfs"...); "" when it can.
  std::string problem;
  // The errno value of what failed; 0 when nothing did or none is known.
  int error = 0;
  // The inner mount (Overlay::inner_mounts) whose layer failed; "" when the main one did, or
  // nothing did.
  std::string at;
  // Whether the failure may pass by itself (failure_may_pass): not one to remember.
  bool may_pass() const;
};

// Tries an overlay of these folders and mounts over the folder `lower` as a confined child's is
// (in namespaces of a child of its own, which mounts it and ends), with the upper folders in
// memory, the inner mounts and the checks the overlay names; `overlay.layers` is not used (the
// trial's layers are dropped). Blocking.
OverlayTrial try_overlay_mount(const std::string& lower, const Overlay& overlay);

// Whether a failure with the errno value `error` (a SpawnError's code, an OverlayTrial's error)
// may pass by itself: no space or memory at that moment (ENOSPC, EDQUOT, ENOMEM, EAGAIN, EMFILE,
// ENFILE).
bool failure_may_pass(int error);

// The name of the file system `path` (links followed) lies on, as people know it ("ext4",
// "overlayfs", "fuse", "nfs"), for messages that say why an overlay cannot be mounted there.
std::string file_system_name(const std::string& path);

// Whether `path` (links followed) lies on overlayfs; false when it cannot be examined.
bool on_overlayfs(const std::string& path);

// Whether an overlay mounted for a confined child redirects folders, so that renaming one works
// (root mounts it as itself, with redirects); false when it is mounted in a user namespace.
bool overlay_redirects_folders();

// The write report of the upper folder open at `upper_fd` (reached through no link; nothing in it
// is followed). Reads at most `max_entries` entries. Blocking.
WriteReport read_write_report(int upper_fd, std::size_t max_entries = 1'000'000);

// Removes the overlay's own extended attributes (user.overlay.*, trusted.overlay.*) from the
// entry `name` of the folder `dir_fd`, so that it can stand outside the overlay as a plain file
// or link (root's overlay marks the links it copies too). A file its owner may not write is made
// writable for the moment.
// Throws std::system_error.
void strip_overlay_attributes(int dir_fd, const std::string& name);

// Where the overlay copied the upper file `name` of the folder `dir_fd` up from: the handle of the
// lower file (its file system's own name for it, as the overlay records it), or none when it
// records none (the file was made by the child, or the overlay keeps no such record).
std::optional<std::string> copied_up_from(int dir_fd, const std::string& name);

// Whether the upper file `name` of the folder `dir_fd` is the overlay's copy of a lower file (a
// file the child wrote into, or changed the mode of), whether or not the overlay recorded a
// handle of it; false for a file the child made.
bool is_copied_up(int dir_fd, const std::string& name);

// Opens (O_PATH) the file a handle of copied_up_from names, on the file system of `mount_fd`;
// -1 with errno set when it cannot (no such file any more, a handle of another kind, or this
// process lacks the right to open files by handle: root's alone).
int open_copied_up_original(int mount_fd, const std::string& handle);

// Removes the entry `name` of the folder `dir_fd` with everything below it, making each folder
// below it searchable and writable first (the overlay leaves folders of mode 0 in its work
// folder). A missing entry is no error; links are removed, never followed. Throws
// std::system_error.
void remove_overlay_folder(int dir_fd, const std::string& name);

}  // namespace process
