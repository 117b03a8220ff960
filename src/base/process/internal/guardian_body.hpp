// What runs in the guardian (internal/guardian.hpp) and in its child until the child's exec.
// Both share the caller's memory (internal/stack_clone.hpp) and run on stacks of their own, while
// the caller's threads go on: so this code makes system calls only (internal/raw_syscall.hpp),
// calls no library function, and is compiled without the sanitizers and the stack protector,
// whose checks read state of the thread that started the guardian, which may have ended since.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "base/process/internal/guardian.hpp"

namespace process::internal {

// What the guardian is started with: the launch's fields (read until the child's exec, while
// the caller waits for it) and its own place. The guardian copies it before anything else.
struct GuardianStart {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {kStdioNull, kStdioKeep, kStdioKeep};
  bool err_to_out = false;
  const GuardedLaunch::Passed* passed = nullptr;
  std::size_t passed_count = 0;
  bool end_with_child = false;
  pid_t caller = 0;
  int report_fd = -1;  // the child's failure to start is written here, as an int errno
  // The mapping that holds both stacks; the guardian unmaps it as it exits.
  char* mapping = nullptr;
  std::size_t mapping_size = 0;
  char* child_stack_top = nullptr;
};

// The guardian's entry point, for vilmep_clone_on_stack with a GuardianStart.
int guardian_main(void* start) noexcept;

}  // namespace process::internal
