#include "tests/support/process_state.hpp"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/eventually.hpp"

namespace test_support {
namespace {

// A file of a process in /proc; none once it is gone (it may go while it is read).
std::optional<std::string> proc_file(const std::string& pid, const char* name) {
  const int fd = ::open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string all;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return all;
}

// The status line of a process in /proc.
std::optional<std::string> proc_stat(const std::string& pid) {
  return proc_file(pid, "stat");
}

// The ids of the process in each process namespace from this one down ("NSpid:").
std::vector<long> namespace_ids(const std::string& pid) {
  std::vector<long> ids;
  const std::string all = proc_file(pid, "status").value_or("");
  const auto at = all.find("\nNSpid:");
  if (at == std::string::npos) return ids;
  std::istringstream line(all.substr(at + 7, all.find('\n', at + 1) - at - 7));
  for (long id = 0; line >> id;)
    ids.push_back(id);
  return ids;
}

}  // namespace

pid_t host_pid(pid_t written, const std::filesystem::path& cwd) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(cwd, ec);
  DIR* proc = ::opendir("/proc");
  if (!proc) return written;
  pid_t found = written;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::vector<long> ids = namespace_ids(e->d_name);
    if (ids.size() < 2 || ids.back() != written) continue;
    const std::filesystem::path where =
        std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/cwd", ec);
    if (!ec && where == wanted) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

bool is_dead(pid_t pid) {
  const std::optional<std::string> stat = proc_stat(std::to_string(pid));
  if (!stat) return true;
  const std::string& all = *stat;
  auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == pgid) continue;
    const std::optional<std::string> stat = proc_stat(e->d_name);
    if (!stat) continue;
    const std::string& all = *stat;
    auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(all.substr(close + 1));  // state, ppid, pgrp, ...
    char state = 0;
    long ppid = 0;
    long group = 0;
    if (fields >> state >> ppid >> group && group == pgid && state != 'Z') {
      members.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return members;
}

bool dies_within(pid_t pid, std::chrono::milliseconds patience) {
  return static_cast<bool>(
      eventually([pid] { return is_dead(pid); },
                 {.patience = patience, .every = std::chrono::milliseconds(10)}));
}

}  // namespace test_support
