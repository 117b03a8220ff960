// Internals of src/base/process: starting a child with posix_spawn and the descriptors it got.
#pragma once

#include <memory>

#include <sys/types.h>

#include "base/files/unique_fd.hpp"
#include "base/process/loopback_relay.hpp"
#include "base/process/process.hpp"

namespace process::internal {

using Fd = files::UniqueFd;

struct Spawned {
  pid_t pid = -1;
  bool own_group = false;
  Fd in;   // our end of the child's stdin, when piped
  Fd out;  // our end of its stdout
  Fd err;  // our end of its stderr
  // What relays the host's loopback to a confined child given Network::kLoopback; it must live
  // until the child has ended.
  std::unique_ptr<LoopbackRelay> relay;
};

// Starts the child. Throws SpawnError.
Spawned spawn(const Options& options);

// Turns a waitpid status into a return code (exit status or minus the signal).
int returncode_of(int status) noexcept;

// Blocks until `pid` is reaped; returns its return code.
int reap(pid_t pid) noexcept;

}  // namespace process::internal
