// Starting a process that shares this one's memory and runs a function on a stack of its own,
// and ending such a process together with that stack. The guardian (internal/guardian.hpp) is
// started this way so that starting it copies nothing of a large caller, and so that the
// caller's pages are not shared copy-on-write while the guardian lives.
//
//   long pid = vilmep_clone_on_stack(CLONE_VM | SIGCHLD, stack + size, run, &args);  // or -errno
//   ...in `run`, last of all:
//   vilmep_unmap_and_exit(stack, size, nullptr, 0);
#pragma once

#include <cstddef>
#include <cstdint>

namespace process::internal {

// clone(2) with `flags`; the new process runs fn(arg) on the stack that ends at `stack_top` and
// exits with its value. Answers the new pid, or -errno.
extern "C" long vilmep_clone_on_stack(unsigned long flags, char* stack_top, int (*fn)(void*),
                                      void* arg) noexcept;

// Unmaps [start, start + size), which may hold the running stack, unblocks the signals of
// `unblock` (none when null; it must not lie in the range), then exits the process with `status`.
// A signal pending and unblocked ends the process first.
extern "C" [[noreturn]] void vilmep_unmap_and_exit(void* start, std::size_t size,
                                                   const std::uint64_t* unblock,
                                                   int status) noexcept;

}  // namespace process::internal
