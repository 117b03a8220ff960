// The overlay through which a confined child sees its work folder, and what the overlay's upper
// folder says the child wrote there: its write report.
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
// has no overlay of its own), with no metadata-only copies, and volatile where the kernel allows
// it (5.10 and later): neither its end nor a command's fsync syncs the file system below it, so
// what the child writes is as durable as its unsynced writes in a plain run. Root mounts it as
// itself, with extended attributes in the trusted.* namespace, folder redirects (a folder
// renamed is a folder of the upper folder whose trusted.overlay.redirect attribute names the
// lower folder it shows) and an index: a file of several names is copied up once for all of its
// names the child sees, and the copy records the lower file it came from (copied_up_from). Any
// other user mounts it in a user namespace of its own (mapping only its own ids), with attributes
// in the user.* namespace and no redirects: renaming a folder fails there (EXDEV), and `mv` copies
// instead. Either way, in the upper folder a removal is a whiteout (a character device 0/0), a
// folder removed and made again is opaque (its overlay.opaque attribute is "y": nothing of the
// lower folder below it remains), a file's rename is a removal plus a creation, and a mode change
// is a copy of the file.
//
// `upper` and `work` are paths of empty folders on the work folder's file system, outside what
// the child should see (hide them with Confinement::hidden); the child opens them by these paths
// in its own mount namespace. After the child has ended, its upper
// folder is read with read_write_report and removed with remove_overlay_folder (the work folder
// holds folders of mode 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace process {

struct Overlay {
  std::string upper;
  std::string work;
};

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

// Why an overlay of these folders cannot be mounted over the folder `lower` as a confined child's
// is (in namespaces of a child of its own, which mounts it and ends); "" when it can. Blocking.
std::string overlay_mount_problem(const std::string& lower, const Overlay& overlay);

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
