// Internals of src/base/process: starting a child with posix_spawn and the descriptors it got.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "base/files/unique_fd.hpp"
#include "base/process/internal/guardian.hpp"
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
  std::unique_ptr<ChildRelay> relay;
};

// Starts the child. Throws SpawnError.
Spawned spawn(const Options& options);

// Starts a confined child whose confinement names an overlay (overlay.hpp): a forked child enters
// a user and a mount namespace of its own, mounts the overlay over the work folder there and then
// runs `launch` (bubblewrap) with its descriptors; `launch.lifetime` is not looked at (the child is
// not guarded). Answers the child's pid. Throws SpawnError, naming the step that failed, and
// puts in `failed_at` (when given) the inner mount whose layer failed ("" for the main one).
pid_t spawn_in_overlay(const Options& options, const GuardedLaunch& launch,
                       std::string* failed_at = nullptr);

// A pipe whose both ends close on exec. Throws SpawnError.
void make_pipe(Fd& read_end, Fd& write_end);

// A copy of `fd` (closed on exec) that no descriptor a child is given can land on (those are
// below 10). Throws SpawnError.
Fd high_copy(Fd fd);

// Turns a waitpid status into a return code (exit status or minus the signal).
int returncode_of(int status) noexcept;

// Blocks until `pid` is reaped; returns its return code.
int reap(pid_t pid) noexcept;

// Every signal blocked in this thread while it lives, the mask before restored after. A process
// started meanwhile begins with them blocked: no handler of this process may run in it, on a copy
// of this process's memory or on that memory itself, before it has reset its dispositions.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() noexcept;
  ~AllSignalsBlocked();
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

}  // namespace process::internal
