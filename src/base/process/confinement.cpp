#include "base/process/confinement.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include "base/process/outside_relay.hpp"
#include "base/process/program_table.hpp"
#include "base/process/syscall_filter.hpp"
#include "base/process/unix_sockets.hpp"

namespace process {

namespace fs = std::filesystem;

namespace {

// What root keeps of its rights confined: over files, for every id its user namespace maps.
constexpr const char* kRootFileCapabilities[] = {"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER",
                                                 "CAP_FSETID"};

enum class Mount { kRead, kPrivate, kWrite, kBound, kWork };

struct FolderMount {
  std::string path;
  Mount mount;
  std::string source;  // kBound only
};

// Binds at a path must follow the mount of every folder above it: sorted by path, a folder
// comes before what lies inside it.
std::vector<FolderMount> folder_mounts(const Confinement& c) {
  std::vector<FolderMount> mounts;
  for (const std::string& path : c.read_folders)
    mounts.push_back({path, Mount::kRead, ""});
  for (const std::string& path : c.private_folders)
    mounts.push_back({path, Mount::kPrivate, ""});
  for (const std::string& path : c.write_folders)
    mounts.push_back({path, Mount::kWrite, ""});
  for (const Bind& bind : c.bound_folders)
    mounts.push_back({bind.path, Mount::kBound, bind.source});
  if (!c.work_folder.empty()) mounts.push_back({c.work_folder, Mount::kWork, ""});
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const FolderMount& a, const FolderMount& b) { return a.path < b.path; });
  return mounts;
}

void add(std::vector<std::string>& out, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    out.emplace_back(word);
}

void add_read(std::vector<std::string>& out, const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_symlink(status)) {
    const fs::path target = fs::read_symlink(path, ec);
    if (!ec) add(out, {"--symlink", target.string(), path});
    return;
  }
  add(out, {"--ro-bind-try", path, path});
}

void add_hidden(std::vector<std::string>& out, const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status) || fs::is_symlink(status)) return;
  if (fs::is_directory(status)) {
    add(out, {"--tmpfs", path, "--remount-ro", path});
    return;
  }
  add(out, {"--ro-bind", "/dev/null", path});
}

// `path` relative to `folder` when it lies inside it (both real paths), or nullopt.
std::optional<fs::path> inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative == "." ? fs::path() : relative;
}

// Where the child would see the UNIX sockets bound on this machine that lie in the folders it is
// shown: each is masked, so that no service of the machine is reached by its socket's path
// whatever the network. A path is judged where the mount that decides it (the deepest folder
// mount holding it) shows it; a private folder shows none.
std::vector<std::string> shown_sockets(const std::vector<FolderMount>& mounts) {
  std::vector<std::string> out;
  for (const std::string& name : bound_unix_socket_paths()) {
    std::error_code ec;
    if (!fs::is_socket(fs::symlink_status(name, ec))) continue;
    const fs::path real = fs::canonical(name, ec);
    if (ec) continue;
    for (const FolderMount& m : mounts) {
      if (m.mount == Mount::kPrivate || fs::is_symlink(fs::symlink_status(m.path, ec))) continue;
      const fs::path source = fs::canonical(m.mount == Mount::kBound ? m.source : m.path, ec);
      if (ec) continue;
      const std::optional<fs::path> relative = inside(real, source);
      if (!relative) continue;
      const fs::path seen = relative->empty() ? fs::path(m.path) : fs::path(m.path) / *relative;
      const FolderMount* decides = nullptr;
      for (const FolderMount& other : mounts) {
        if (inside(seen, other.path) &&
            (decides == nullptr || other.path.size() >= decides->path.size()))
          decides = &other;
      }
      if (decides == &m) out.push_back(seen.string());
    }
  }
  return out;
}

// The proxy variables that send a child's requests through the outside relay, in every spelling
// programs read (Node reads them once asked to); its own loopback is reached directly.
void add_outside_proxy(std::vector<std::string>& out) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(kOutsideProxyPort);
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    add(out, {"--setenv", name, proxy});
  for (const char* name : {"no_proxy", "NO_PROXY"})
    add(out, {"--setenv", name, "localhost,127.0.0.1,::1"});
  add(out, {"--setenv", "NODE_USE_ENV_PROXY", "1"});
}

}  // namespace

ConfinedStart confined_start(const Confinement& c, const std::vector<std::string>& argv,
                             const std::string& cwd) {
  // The first input descriptor holds the system call filter; the replaced files follow.
  ConfinedStart start{.argv = {c.program}, .inputs = {syscall_filter_program()}};
  std::vector<std::string>& out = start.argv;
  const bool root = ::geteuid() == 0;
  // Namespaces of the child's own: all but the network's where it shares the host's.
  add(out, {"--unshare-ipc", "--unshare-pid", "--unshare-uts", "--unshare-cgroup-try"});
  if (c.network != Network::kHost) add(out, {"--unshare-net"});
  // An ordinary user's user namespace is bubblewrap's, asked for by name: only then can the child
  // be kept from making one of its own. Root's maps every id (--userns below).
  if (!root) add(out, {"--unshare-user", "--disable-userns"});
  add(out, {"--die-with-parent", "--new-session", "--cap-drop", "ALL", "--seccomp",
            std::to_string(kFirstInputFd)});
  // Root keeps its rights over files, for every id its namespace maps: it writes, chowns and
  // chmods what other users own, as it does plainly.
  if (root) {
    for (const char* cap : kRootFileCapabilities)
      add(out, {"--cap-add", cap});
  }
  // /proc/sys and /proc/sysrq-trigger are the host kernel's settings.
  add(out, {"--dev", "/dev", "--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys",
            "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"});
  switch (c.network) {
    case Network::kNone:
      break;
    case Network::kLoopback:
      add(out, {"--info-fd", std::to_string(kInfoFd), "--block-fd", std::to_string(kBlockFd)});
      break;
    case Network::kOutside:
    case Network::kOutsideAndLoopback:
      add(out, {"--info-fd", std::to_string(kInfoFd), "--block-fd", std::to_string(kBlockFd)});
      add_outside_proxy(out);
      break;
    case Network::kHost:
      break;
  }
  const std::vector<FolderMount> mounts = folder_mounts(c);
  for (const auto& [path, mount, source] : mounts) {
    switch (mount) {
      case Mount::kRead:
        add_read(out, path);
        break;
      case Mount::kPrivate:
        if (c.private_folder_bytes != 0)
          add(out, {"--size", std::to_string(c.private_folder_bytes)});
        add(out, {"--tmpfs", path});
        break;
      case Mount::kWrite:
        add(out, {"--bind-try", path, path});
        break;
      case Mount::kBound:
        add(out, {"--bind", source, path});
        break;
      case Mount::kWork:
        add(out, {"--bind", path, path});
        break;
    }
  }
  // Before the hidden paths: a hidden folder then covers a socket masked inside it.
  for (const std::string& path : shown_sockets(mounts))
    add(out, {"--ro-bind", "/dev/null", path});
  for (const std::string& path : c.hidden)
    add_hidden(out, path);
  for (const ReplacedFile& file : c.replaced_files) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file.path, ec))) continue;
    add(out, {"--ro-bind-data", std::to_string(kFirstInputFd + start.inputs.size()), file.path});
    start.inputs.push_back(file.content);
  }
  for (const auto& [name, value] : c.env)
    add(out, {"--setenv", name, value});
  if (root && !c.overlay) {
    // Root's user namespace maps every id (full_user_namespace), given to bubblewrap after the
    // inputs; through an overlay, the spawn starts bubblewrap inside it instead.
    start.user_namespace_fd = kFirstInputFd + static_cast<int>(start.inputs.size());
    add(out, {"--userns", std::to_string(start.user_namespace_fd)});
  }
  add(out, {"--chdir", cwd.empty() ? c.work_folder : cwd, "--"});
  // The bound is set once the child's user namespace exists: the kernel then counts the processes
  // of that namespace alone, not all the user's. Through an overlay mounted in a user namespace,
  // that namespace is made first and the bound is set there, before bubblewrap starts
  // (overlay_spawn.cpp).
  if (c.max_processes != 0 && (!c.overlay || overlay_redirects_folders())) {
    // Never above the user's own bound, which no process of theirs may raise.
    rlimit own{};
    rlim_t most = c.max_processes;
    if (::getrlimit(RLIMIT_NPROC, &own) == 0) most = std::min<rlim_t>(most, own.rlim_max);
    const std::string bound = std::to_string(most);
    add(out, {program_path("prlimit"), "--nproc=" + bound + ":" + bound, "--"});
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return start;
}

std::vector<std::string> writable_folders(const Confinement& c) {
  std::vector<std::string> folders = c.write_folders;
  if (!c.work_folder.empty()) folders.insert(folders.begin(), c.work_folder);
  for (const Bind& bind : c.bound_folders)
    folders.push_back(bind.source);
  return folders;
}

}  // namespace process
