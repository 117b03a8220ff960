// Internals of src/base/process: the guardian, a small process between the caller and its child
// that ends the child, and every process the child started, when the caller ends (even by
// SIGKILL), and with Lifetime::kEndWithChild also as soon as the child itself ends.
//
//   pid_t guardian = internal::start_guarded({.program = "/usr/bin/git", .argv = argv, ...});
//
// The guardian shares the caller's memory without copying it (internal/stack_clone.hpp) and runs
// on a stack of its own, making system calls only (internal/guardian_body.hpp). It leads a process
// group of its own (the child runs in it), and is a subreaper: what the child's processes leave
// behind, even in a session of their own, becomes its child, so it can find and end it. It learns
// of the caller's end through the parent-death signal. It ends with the child's status (or its
// signal; one that dumps core is given as 128 + signal on kernels before 5.16, where the dump
// would end the caller too). The child is started the same way and runs until its exec on a stack
// of its own while the guardian waits. The kernel's out-of-memory killer ends every process that
// shares the memory of the one it picks: a caller it ends takes its guardians along, and their
// children run on.
#pragma once

#include <vector>

#include <sys/types.h>

#include "base/process/process.hpp"

namespace process::internal {

// What a descriptor 0-2 of the child is made from.
inline constexpr int kStdioNull = -2;  // /dev/null
inline constexpr int kStdioKeep = -1;  // the caller's own

struct GuardedLaunch {
  const char* program = nullptr;  // the path to execute
  const char* name = nullptr;     // the program as the caller named it, for the error
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: the caller's
  // For each of 0, 1 and 2: a descriptor to duplicate onto it, kStdioNull or kStdioKeep.
  int stdio[3] = {kStdioNull, kStdioKeep, kStdioKeep};
  bool err_to_out = false;  // descriptor 2 is made a copy of 1
  // Further descriptors the child is given, in order: each `from` duplicated onto its `to` (3 or
  // above); a `from` lies above every `to` placed after it. Made before the start: the child only
  // reads it.
  struct Passed {
    int from = -1;
    int to = -1;
  };
  std::vector<Passed> passed;
  Lifetime lifetime = Lifetime::kEndWithCaller;
};

// Starts the guardian, which starts the program; answers the guardian's pid once the program
// runs. Throws SpawnError when the program cannot be executed (the guardian is then reaped).
pid_t start_guarded(const GuardedLaunch& launch);

}  // namespace process::internal
