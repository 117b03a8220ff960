// What a confined child may see: the folders it reads, the one folder it writes (directly, or
// through an overlay that keeps its writes apart: overlay.hpp), the empty private folders it gets,
// the paths hidden from it and the files it sees with other content. A child started with
// Options::confinement runs under bubblewrap in namespaces of its own: no network but its own
// loopback, no process but its own (its own /proc, with /proc/sys read-only), a minimal /dev, no
// capabilities (root's child keeps its rights over files alone: to read, write, chown and chmod
// what other users own, every id root's user namespace holds mapped to itself) and no new
// privileges, no user namespace of its own making, the system calls syscall_filter.hpp refuses
// refused, a session of its own (it cannot type into the terminal), and it ends when the process
// that started it ends.
//
//   process::Confinement c{.work_folder = "/src/app", .read_folders = {"/usr", "/etc"},
//                          .private_folders = {"/tmp"}, .hidden = {"/src/app/.vilmep"}};
//   process::run({.argv = process::shell_argv("make test"), .confinement = c});
//
// Nothing outside these paths exists for the child. Paths are absolute; a read folder that is a
// link is recreated as the same link; a read path that does not exist is left out. A
// hidden file reads as refused, a hidden folder as empty and read-only. Every UNIX socket bound to
// a path on this machine (unix_sockets.hpp) that lies in a folder the child is shown is masked
// the same way, whatever its network: connecting to it is refused. The bounds (the private
// folders' size, the processes at once) hold for the child and everything it starts; the kernel
// keeps the process bound for a user who is not root, and for root (whom the kernel exempts)
// process::run stops the child once it holds more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process/overlay.hpp"

namespace process {

// What network a confined child reaches: only a loopback of its own; that loopback with the
// TCP ports the host listens on at its own loopback relayed to them (loopback_relay.hpp); that
// loopback with a proxy on it that reaches every address but this machine's own
// (outside_relay.hpp), named in the child's proxy variables; both relays at once (the host's
// loopback ports but the proxy's own); or the host's network (its loopback and the outside) shared
// as it is.
enum class Network { kNone, kLoopback, kOutside, kOutsideAndLoopback, kHost };

// Whether a child with `network` reaches the ports the host listens on at its loopback.
constexpr bool reaches_host_loopback(Network network) {
  return network == Network::kLoopback || network == Network::kOutsideAndLoopback ||
         network == Network::kHost;
}

// With Network::kLoopback and kOutside, bubblewrap is given these descriptors: it reports the
// confined child's process id on the first, and waits for the second before it starts the
// command.
inline constexpr int kInfoFd = 3;
inline constexpr int kBlockFd = 4;
// Bubblewrap reads its inputs (ConfinedStart::inputs) from this descriptor and those after it.
inline constexpr int kFirstInputFd = 5;

// A folder shown at another path than its own.
struct Bind {
  std::string source;
  std::string path;
};

// A file the child sees with other content, read-only (a settings file with its secrets blanked).
struct ReplacedFile {
  std::string path;
  std::string content;
};

struct Confinement {
  // The bubblewrap program (found by program_table.hpp when it holds no "/").
  std::string program = "bwrap";
  Network network = Network::kNone;
  // Read and written; the child starts here unless Options::cwd names another folder.
  std::string work_folder;
  // When set, the child sees the work folder through this overlay: what it writes there lands in
  // the overlay's upper folders (on disk or in memory, one per layer), and the work folder itself
  // stays as it is.
  std::optional<Overlay> overlay;
  // Read-only, at their own paths.
  std::vector<std::string> read_folders;
  // Read and written, at their own paths (caches a toolchain must keep).
  std::vector<std::string> write_folders;
  // Read and written, each at its `path` (a home folder of the child's own).
  std::vector<Bind> bound_folders;
  // Empty, writable folders that vanish with the child (/tmp, the home folder).
  std::vector<std::string> private_folders;
  // Paths masked last, inside what the folders above show.
  std::vector<std::string> hidden;
  // Files shown with this content instead of their own, read-only, after everything above; left
  // out where no regular file is (a link is not followed).
  std::vector<ReplacedFile> replaced_files;
  // The size of each private folder, in bytes; 0: the kernel's default (half the memory).
  std::uint64_t private_folder_bytes = 0;
  // Most processes and threads the child and what it starts may hold at once; 0: no bound. It is
  // set inside the confinement's user namespace, never above the caller's own bound: by prlimit
  // (found by program_table.hpp), or with an overlay by the process that makes its namespace.
  unsigned max_processes = 0;
  // Environment variables set inside, over what the child is given.
  std::vector<std::pair<std::string, std::string>> env;
};

// What starts a confined child: bubblewrap's argument vector, and the bytes it reads from the
// descriptors kFirstInputFd, kFirstInputFd + 1, ... in this order (the system call filter, the
// replaced files' contents). For root, bubblewrap runs in a user namespace that maps every id
// root's own holds: given at `user_namespace_fd` (after the inputs), or, through an overlay, the
// one its spawn starts it in.
struct ConfinedStart {
  std::vector<std::string> argv;
  std::vector<std::string> inputs;
  // Where bubblewrap expects root's user namespace; -1: it is given none.
  int user_namespace_fd = -1;
};

// What runs `argv` confined as `confinement` says, starting in `cwd`. Examines the file system
// (links, kinds of hidden paths). Throws SpawnError when a program it needs (prlimit) cannot be
// found, std::runtime_error when the system call filter cannot be built.
ConfinedStart confined_start(const Confinement& confinement, const std::vector<std::string>& argv,
                             const std::string& cwd);

// The folders the child may write that outlive it: the work folder, the write folders and the
// bound folders' sources.
std::vector<std::string> writable_folders(const Confinement& confinement);

}  // namespace process
