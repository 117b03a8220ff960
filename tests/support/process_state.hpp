// Whether a process has gone, for tests that check that nothing was left running.
#pragma once

#include <chrono>
#include <vector>

#include <sys/types.h>

namespace test_support {

// Whether `pid` is gone (or a zombie nobody reaps in this container).
bool is_dead(pid_t pid);

// The live (not zombie) processes whose process group is `pgid`, other than `pgid` itself.
std::vector<pid_t> group_members(pid_t pgid);

// Polls is_dead until it holds or `patience` has passed.
bool dies_within(pid_t pid, std::chrono::milliseconds patience);

}  // namespace test_support
