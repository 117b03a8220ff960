// Internals of src/base/process: starting a child with posix_spawn and the descriptors it got.
#pragma once

#include <sys/types.h>

#include "base/process/process.hpp"

namespace process::internal {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Spawned {
  pid_t pid = -1;
  bool own_group = false;
  Fd in;   // our end of the child's stdin, when piped
  Fd out;  // our end of its stdout
  Fd err;  // our end of its stderr
};

// Starts the child. Throws SpawnError.
Spawned spawn(const Options& options);

// Turns a waitpid status into a return code (exit status or minus the signal).
int returncode_of(int status) noexcept;

// Blocks until `pid` is reaped; returns its return code.
int reap(pid_t pid) noexcept;

}  // namespace process::internal
