#include "base/process/internal/overlay_mounts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/process/process.hpp"
#include "base/text/terminal.hpp"

namespace process::internal {
namespace {

// The tmpfs holds one entry (file, folder, link, whiteout) per this many bytes of its bound, and
// at least the fewest: an entry costs the kernel memory that the size bound does not count.
constexpr std::uint64_t kBytesPerEntry = 1024;
constexpr std::uint64_t kFewestEntries = 1024;

bool fail(Failure& failure, Step step, std::size_t layer) noexcept {
  failure = {static_cast<int>(step), errno, static_cast<int>(layer)};
  return false;
}

// Closes `fd` keeping errno as it was.
void close_keeping_errno(int fd) noexcept {
  const int error = errno;
  ::close(fd);
  errno = error;
}

// Writes "/proc/self/fd/<fd>" into `out`, which holds 32 bytes.
void fd_path(char* out, int fd) noexcept {
  constexpr char kStart[] = "/proc/self/fd/";
  std::size_t at = sizeof kStart - 1;
  std::memcpy(out, kStart, at);
  char digits[12];
  int n = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0)
    out[at++] = digits[--n];
  out[at] = '\0';
}

// The overlay's options, written into `out` (of `size` bytes): the folders are named by
// descriptors the child opened in its own mount namespace (/proc/self/fd/<n>), so that no path
// needs escaping and each is the folder opened before anything was mounted over it; root's `own`
// mount redirects folders (where `redirect`) and indexes the copies of files of several names (the
// child sees every name of such a file change with one write, and the copy records which file it
// came from; where the lower file system has no handles the kernel goes without the index); a
// `volatile_upper` one is volatile. False when they do not fit.
bool format_options(char* out, std::size_t size, const int fds[3], bool own, bool redirect,
                    bool volatile_upper) {
  static constexpr const char* kNames[3] = {"lowerdir=", ",upperdir=", ",workdir="};
  std::size_t at = 0;
  const auto put = [&](const char* text) {
    for (; *text != '\0'; ++text) {
      if (at + 1 >= size) return false;
      out[at++] = *text;
    }
    return true;
  };
  for (int i = 0; i < 3; ++i) {
    char path[32];
    fd_path(path, fds[i]);
    if (!put(kNames[i]) || !put(path)) return false;
  }
  if (own && !put(redirect ? ",redirect_dir=on" : ",redirect_dir=off")) return false;
  if (!put(own ? ",index=on,metacopy=off" : ",userxattr")) return false;
  if (volatile_upper && !put(",volatile")) return false;
  out[at] = '\0';
  return true;
}

// Mounts the overlay of the folders `fds` over `target`, volatile where the kernel allows it:
// a volatile overlay does not sync the file system below it when it goes (the project's whole
// file system, with whatever anyone else wrote there), nor on a command's fsync, so that what a
// command writes is as durable as the same command's unsynced writes in a plain run. Kernels
// before 5.10 refuse the option (EINVAL); a volatile mount that failed later on may have left its
// marker in the work folder, which fails every later mount there, so the marker goes before the
// mount is tried without the option. `options` (of `size` bytes) takes the options. False with
// errno set when no mount worked.
bool mount_overlay(const char* target, char* options, std::size_t size, const int fds[3], bool own,
                   bool redirect) {
  for (const bool volatile_upper : {true, false}) {
    if (!format_options(options, size, fds, own, redirect, volatile_upper)) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (::mount("overlay", target, "overlay", 0, options) == 0) return true;
    if (errno != EINVAL || !volatile_upper) return false;
    ::unlinkat(fds[2], "work/incompat/volatile/dirty", 0);
    ::unlinkat(fds[2], "work/incompat/volatile", AT_REMOVEDIR);
    ::unlinkat(fds[2], "work/incompat", AT_REMOVEDIR);
  }
  return false;
}

// Opens (O_PATH) what `names` lead to from the folder `from`, one name at a time: crossing the
// mounts on the way, never a link. -1 with errno set when it cannot.
int walk(int from, const std::vector<std::string>& names) noexcept {
  int at = from;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int next = ::openat(at, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at != from) close_keeping_errno(at);
    if (next < 0) return -1;
    struct stat status {};
    int refused = 0;
    if (::fstat(next, &status) != 0) {
      refused = errno;
    } else if (S_ISLNK(status.st_mode)) {
      refused = ELOOP;
    } else if (i + 1 < names.size() && !S_ISDIR(status.st_mode)) {
      refused = ENOTDIR;
    }
    if (refused != 0) {
      ::close(next);
      errno = refused;
      return -1;
    }
    at = next;
  }
  return at;
}

// Opens every layer's lower folder (an inner mount's as the work folder shows it now) and the
// main layer's folders on disk.
bool open_lowers(MountPlan& plan, Failure& failure) noexcept {
  PlannedLayer& main = plan.layers[0];
  main.lower_fd = ::open(plan.target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (main.lower_fd < 0) return fail(failure, Step::kOpenFolders, 0);
  if (!main.in_memory) {
    main.upper_fd = ::open(plan.disk_upper.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (main.upper_fd < 0) return fail(failure, Step::kOpenFolders, 0);
    main.work_fd = ::open(plan.disk_work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (main.work_fd < 0) return fail(failure, Step::kOpenFolders, 0);
  }
  for (std::size_t i = 1; i < plan.layers.size(); ++i) {
    PlannedLayer& layer = plan.layers[i];
    layer.lower_fd = walk(main.lower_fd, layer.names);
    struct stat status {};
    if (layer.lower_fd < 0 || ::fstat(layer.lower_fd, &status) != 0)
      return fail(failure, Step::kInnerMount, i);
    layer.is_folder = S_ISDIR(status.st_mode);
  }
  return true;
}

// Makes the layer's upper and work folders in the tmpfs open at `memory`, and opens them. The
// root of a layer's view shows its upper folder's mode, and with root's mount its owner: they
// are made those of the folder it covers. False with errno set.
bool make_layer_folders(int memory, PlannedLayer& layer, bool own) noexcept {
  struct stat lower {};
  if (::fstat(layer.lower_fd, &lower) != 0 || ::mkdirat(memory, layer.folder.c_str(), 0700) != 0 ||
      ::mkdirat(memory, layer.upper.c_str(), 0700) != 0 ||
      ::mkdirat(memory, layer.work.c_str(), 0700) != 0)
    return false;
  layer.upper_fd =
      ::openat(memory, layer.upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  layer.work_fd =
      ::openat(memory, layer.work.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (layer.upper_fd < 0 || layer.work_fd < 0) return false;
  if (own && ::fchown(layer.upper_fd, lower.st_uid, lower.st_gid) != 0) return false;
  return ::fchmod(layer.upper_fd, lower.st_mode & 07777) == 0;
}

// Mounts the tmpfs over the work folder (the main overlay goes over it in turn) and makes each
// layer's folders there.
bool make_memory(MountPlan& plan, bool own, Failure& failure) noexcept {
  if (plan.memory_options.empty()) return true;
  if (::mount("tmpfs", plan.target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              plan.memory_options.c_str()) != 0)
    return fail(failure, Step::kMemory, 0);
  const int memory = ::open(plan.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (memory < 0) return fail(failure, Step::kMemory, 0);
  // The overlay records a folder removed and made again in an attribute of its namespace; a
  // tmpfs in a user namespace keeps user.* attributes only from Linux 6.6 on.
  const char* probe = own ? "trusted.vilmep.probe" : "user.vilmep.probe";
  if (::fsetxattr(memory, probe, "y", 1, 0) != 0 || ::fremovexattr(memory, probe) != 0) {
    close_keeping_errno(memory);
    return fail(failure, Step::kMemoryAttributes, 0);
  }
  for (std::size_t i = 0; i < plan.layers.size(); ++i) {
    PlannedLayer& layer = plan.layers[i];
    if (layer.in_memory && layer.is_folder && !make_layer_folders(memory, layer, own)) {
      close_keeping_errno(memory);
      return fail(failure, Step::kMemoryFolders, i);
    }
  }
  ::close(memory);
  return true;
}

// Binds the file or folder that `layer` names over the entry open at `point` in the main overlay,
// and makes that mount read-only, keeping the flags the file's own mount has (in a user namespace
// its nosuid, nodev and noexec cannot be dropped). False with errno set.
bool show_read_only(MountPlan& plan, int view, const PlannedLayer& layer, int point) noexcept {
  fd_path(plan.source, layer.lower_fd);
  fd_path(plan.destination, point);
  if (::mount(plan.source, plan.destination, nullptr, MS_BIND, nullptr) != 0) return false;
  // The path to the point now leads to the new mount, which the remount must name.
  const int bound = walk(view, layer.names);
  if (bound < 0) return false;
  struct statfs status {};
  bool shown = ::fstatfs(bound, &status) == 0;
  if (shown) {
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if ((status.f_flags & ST_NOSUID) != 0) flags |= MS_NOSUID;
    if ((status.f_flags & ST_NODEV) != 0) flags |= MS_NODEV;
    if ((status.f_flags & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
    fd_path(plan.destination, bound);
    shown = ::mount(nullptr, plan.destination, nullptr, flags, nullptr) == 0;
  }
  close_keeping_errno(bound);
  return shown;
}

// Mounts each inner layer over the main overlay, a folder before what lies inside it: an
// overlay over a folder, the file or folder itself read-only over a file or a read-only layer.
bool mount_inner(MountPlan& plan, bool own, Failure& failure) noexcept {
  if (plan.layers.size() == 1) return true;
  const int view = ::open(plan.target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (view < 0) return fail(failure, Step::kOpenFolders, 0);
  for (std::size_t i = 1; i < plan.layers.size(); ++i) {
    const PlannedLayer& layer = plan.layers[i];
    const int point = walk(view, layer.names);
    if (point < 0) {
      close_keeping_errno(view);
      return fail(failure, Step::kInnerMount, i);
    }
    bool mounted = false;
    if (layer.is_folder && !layer.read_only) {
      const int fds[3] = {layer.lower_fd, layer.upper_fd, layer.work_fd};
      fd_path(plan.destination, point);
      mounted = mount_overlay(plan.destination, plan.options, sizeof plan.options, fds, own,
                              plan.redirect);
    } else {
      mounted = show_read_only(plan, view, layer, point);
    }
    close_keeping_errno(point);
    if (!mounted) {
      close_keeping_errno(view);
      return fail(failure, layer.is_folder && !layer.read_only ? Step::kOverlay : Step::kInnerFile,
                  i);
    }
  }
  ::close(view);
  return true;
}

// Sends the upper folders in memory to the parent in one message: a byte per layer and, for each
// of them, its descriptor (opened for reading). The main layer's upper folder on disk is not
// sent: the caller has it.
bool hand_back(MountPlan& plan, int socket, Failure& failure) noexcept {
  if (!plan.hand_back) return true;
  auto* header = reinterpret_cast<cmsghdr*>(plan.control.data());
  std::size_t count = 0;
  for (std::size_t i = 0; i < plan.layers.size(); ++i) {
    const PlannedLayer& layer = plan.layers[i];
    plan.kinds[i] = !layer.is_folder || layer.read_only ? 'f' : layer.in_memory ? 'd' : 'o';
    if (plan.kinds[i] != 'd') continue;
    std::memcpy(CMSG_DATA(header) + count * sizeof(int), &layer.upper_fd, sizeof(int));
    ++count;
  }
  iovec data{plan.kinds.data(), plan.kinds.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (count > 0) {
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    message.msg_control = plan.control.data();
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
  }
  if (::sendmsg(socket, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(plan.kinds.size()))
    return fail(failure, Step::kHandBack, 0);
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> plain_names(std::string_view path) {
  std::vector<std::string> names;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, slash - at);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.emplace_back(name);
    if (slash == path.size()) return names;
    at = slash + 1;
  }
}

MountPlan plan_mounts(const std::string& work_folder, const Overlay& overlay) {
  if (overlay.upper.empty() != overlay.work.empty()) {
    throw SpawnError(EINVAL, std::string(kOverlayFailure) +
                                 "its upper and work folders must be named both or neither");
  }
  std::vector<std::string> inner = overlay.inner_mounts;
  inner.insert(inner.end(), overlay.read_only_mounts.begin(), overlay.read_only_mounts.end());
  std::sort(inner.begin(), inner.end());
  inner.erase(std::unique(inner.begin(), inner.end()), inner.end());
  if (inner.size() > kMostInnerMounts) {
    throw SpawnError(E2BIG, std::string(kOverlayFailure) + std::to_string(inner.size()) +
                                " file systems are mounted inside the work folder, more than the " +
                                std::to_string(kMostInnerMounts) + " it takes");
  }
  MountPlan plan{.target = work_folder, .disk_upper = overlay.upper, .disk_work = overlay.work};
  plan.redirect = overlay.redirect_folders;
  plan.layers.push_back({.in_memory = overlay.upper.empty()});
  // Sorted, a folder comes before what lies inside it.
  for (const std::string& point : inner) {
    std::optional<std::vector<std::string>> names = plain_names(point);
    if (!names) {
      throw SpawnError(EINVAL, std::string(kOverlayFailure) + "the mount point " +
                                   text::quote_unprintable_name(point) +
                                   " is not a path inside the work folder");
    }
    const bool read_only =
        std::find(overlay.read_only_mounts.begin(), overlay.read_only_mounts.end(), point) !=
        overlay.read_only_mounts.end();
    plan.layers.push_back({.mount_point = point,
                           .names = std::move(*names),
                           .in_memory = !read_only,
                           .read_only = read_only});
  }
  bool in_memory = false;
  for (std::size_t i = 0; i < plan.layers.size(); ++i) {
    PlannedLayer& layer = plan.layers[i];
    layer.folder = std::to_string(i);
    layer.upper = layer.folder + "/upper";
    layer.work = layer.folder + "/work";
    in_memory = in_memory || layer.in_memory;
  }
  if (in_memory && overlay.memory_bytes == 0)
    throw SpawnError(EINVAL,
                     std::string(kOverlayFailure) + "its folders in memory have no size bound");
  if (in_memory && !overlay.layers) {
    throw SpawnError(EINVAL, std::string(kOverlayFailure) +
                                 "its folders in memory have nowhere to be handed over");
  }
  if (in_memory) {
    const std::uint64_t entries = std::max(overlay.memory_bytes / kBytesPerEntry, kFewestEntries);
    plan.memory_options = "size=" + std::to_string(overlay.memory_bytes) +
                          ",nr_inodes=" + std::to_string(entries) + ",mode=0700";
  }
  plan.hand_back = overlay.layers != nullptr;
  if (plan.hand_back) {
    plan.kinds.resize(plan.layers.size());
    plan.control.resize(CMSG_SPACE(plan.layers.size() * sizeof(int)));
  }
  return plan;
}

bool make_mounts(MountPlan& plan, bool own, int socket, Failure& failure) noexcept {
  if (!open_lowers(plan, failure) || !make_memory(plan, own, failure)) return false;
  PlannedLayer& main = plan.layers[0];
  const int fds[3] = {main.lower_fd, main.upper_fd, main.work_fd};
  if (!mount_overlay(plan.target.c_str(), plan.options, sizeof plan.options, fds, own,
                     plan.redirect))
    return fail(failure, Step::kOverlay, 0);
  return mount_inner(plan, own, failure) && hand_back(plan, socket, failure);
}

std::vector<OverlayLayer> receive_layers(const MountPlan& plan, int socket) {
  // A byte more than sent: a longer message shows as one.
  std::vector<char> kinds(plan.layers.size() + 1);
  std::vector<char> control(plan.control.size());
  iovec data{kinds.data(), kinds.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 && errno != EAGAIN ? errno : EPROTO;
  // Every descriptor that came is owned, so that none stays open on a way out.
  std::vector<files::UniqueFd> received;
  for (cmsghdr* header = n < 0 ? nullptr : CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof fd, sizeof fd);
      received.emplace_back(fd);
    }
  }
  const auto counted = [&kinds](char kind) {
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
  };
  // The main layer's upper folder on disk ('o') is not sent.
  const bool on_disk = !plan.layers[0].in_memory;
  const bool whole = n == static_cast<ssize_t>(plan.layers.size()) &&
                     (message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0 &&
                     kinds[0] == (on_disk ? 'o' : 'd') && counted('o') == (on_disk ? 1U : 0U) &&
                     counted('d') == received.size() &&
                     counted('d') + counted('f') + counted('o') == plan.layers.size();
  if (!whole) {
    throw SpawnError(error, std::string(kOverlayFailure) +
                                "its upper folders were not handed back: " + std::strerror(error));
  }
  std::vector<OverlayLayer> layers;
  std::size_t next = 0;
  for (std::size_t i = 0; i < plan.layers.size(); ++i) {
    const PlannedLayer& planned = plan.layers[i];
    if (kinds[i] == 'f') {
      layers.push_back({.mount_point = planned.mount_point, .place = UpperPlace::kNone});
    } else if (kinds[i] == 'o') {
      layers.push_back({.mount_point = planned.mount_point, .place = UpperPlace::kOnDisk});
    } else {
      layers.push_back({.mount_point = planned.mount_point,
                        .place = UpperPlace::kInMemory,
                        .upper = std::move(received[next++])});
    }
  }
  return layers;
}

}  // namespace process::internal
