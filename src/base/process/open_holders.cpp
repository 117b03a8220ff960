#include "base/process/open_holders.hpp"

#include <cctype>
#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

namespace process {
namespace {

// The names of the open folder `fd`'s entries that are numbers (processes, descriptors); the
// folder is read and closed.
std::vector<std::string> numbered_entries(files::UniqueFd fd) {
  std::vector<std::string> names;
  DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
  if (dir == nullptr) return names;
  fd.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) != 0)
      names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The kernel's name of the process whose /proc folder is `proc`, without its line end.
std::string command_name(int proc) {
  const files::UniqueFd comm(::openat(proc, "comm", O_RDONLY | O_CLOEXEC));
  if (!comm) return "";
  char buffer[64];
  const ssize_t n = ::read(comm.get(), buffer, sizeof buffer);
  if (n <= 0) return "";
  std::string name(buffer, static_cast<std::size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
    name.pop_back();
  return name;
}

}  // namespace

std::map<FileId, std::vector<Holder>> open_holders(const std::set<FileId>& files) {
  std::map<FileId, std::vector<Holder>> held;
  if (files.empty()) return held;
  const files::UniqueFd proc_root(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_root) return held;
  const std::string self = std::to_string(::getpid());
  std::size_t looked_at = 0;
  for (const std::string& pid : numbered_entries(files::UniqueFd(::dup(proc_root.get())))) {
    if (pid == self) continue;
    const files::UniqueFd proc(
        ::openat(proc_root.get(), pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) continue;  // ended meanwhile
    const files::UniqueFd fds(::openat(proc.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) continue;  // another user's
    std::set<FileId> seen;
    for (const std::string& fd : numbered_entries(files::UniqueFd(::dup(fds.get())))) {
      if (++looked_at > kMaxLookedAt) return held;
      struct stat status {};
      if (::fstatat(fds.get(), fd.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) continue;
      const FileId id{status.st_dev, status.st_ino};
      if (!files.contains(id) || !seen.insert(id).second) continue;
      held[id].push_back(
          {.pid = static_cast<pid_t>(std::stoi(pid)), .name = command_name(proc.get())});
    }
  }
  return held;
}

}  // namespace process
