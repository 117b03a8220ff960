#include "base/process/internal/user_namespace.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "base/process/internal/spawn.hpp"

namespace process::internal {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw SpawnError(error, "the confinement's user namespace could not be set up: " + what + ": " +
                              std::strerror(error));
}

// The ids this process's user namespace holds, each mapped to itself: "<first> <first> <count>"
// a line for each range of its map `map` ("uid_map", "gid_map").
std::string own_ids(const std::string& map) {
  const std::string path = "/proc/self/" + map;
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) fail(errno, path);
  std::string ids;
  unsigned long first = 0, outside = 0, count = 0;
  while (std::fscanf(file, "%lu %lu %lu", &first, &outside, &count) == 3)
    ids += std::to_string(first) + " " + std::to_string(first) + " " + std::to_string(count) + "\n";
  std::fclose(file);
  return ids;
}

// Reads one byte from `fd`; false at its end or on an error.
bool read_byte(int fd) {
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

}  // namespace

void write_namespace_file(pid_t pid, const std::string& file, const std::string& text) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) fail(errno, path);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail(errno, path);
}

Fd full_user_namespace() {
  const std::string uids = own_ids("uid_map");
  const std::string gids = own_ids("gid_map");
  Fd ready_read, ready_write, go_read, go_write;
  make_pipe(ready_read, ready_write);
  make_pipe(go_read, go_write);
  pid_t pid = -1;
  int fork_error = 0;
  {
    // The child runs no handler of this process's: it makes system calls and ends.
    const AllSignalsBlocked blocked;
    pid = ::_Fork();
    fork_error = errno;
    if (pid == 0) {
      if (::unshare(CLONE_NEWUSER) != 0 || ::write(ready_write.get(), "u", 1) != 1) ::_exit(1);
      char go = 0;
      if (::read(go_read.get(), &go, 1) != 1) ::_exit(1);
      // Now root of the new namespace: its own limit of further namespaces is set here, where
      // /proc/sys may be written (a container's may be read-only).
      const int limit = ::open("/proc/sys/user/max_user_namespaces", O_WRONLY | O_CLOEXEC);
      if (limit >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(limit, "0\n", 2);
      }
      ::_exit(0);
    }
  }
  if (pid < 0) fail(fork_error, "fork");
  ready_write.reset();
  go_read.reset();
  const auto give_up = [pid](int error, const std::string& what) {
    ::kill(pid, SIGKILL);
    reap(pid);
    fail(error, what);
  };
  if (!read_byte(ready_read.get())) give_up(EPERM, "unshare");
  try {
    write_namespace_file(pid, "uid_map", uids);
    write_namespace_file(pid, "gid_map", gids);
  } catch (const SpawnError&) {
    ::kill(pid, SIGKILL);
    reap(pid);
    throw;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/user";
  Fd namespace_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!namespace_fd) give_up(errno, path);
  // The namespace outlives its child: the descriptor holds it.
  if (::write(go_write.get(), "g", 1) != 1) give_up(errno, "the namespace's child");
  reap(pid);
  return namespace_fd;
}

}  // namespace process::internal
