// Whether a process has gone, for tests that check that nothing was left running.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include <sys/types.h>

namespace test_support {

// Whether `pid` is gone (or a zombie nobody reaps in this container).
bool is_dead(pid_t pid);

// The live (not zombie) processes whose process group is `pgid`, other than `pgid` itself.
std::vector<pid_t> group_members(pid_t pgid);

// A process id that a command wrote ($$, $!) as this host sees it. A confined command has a
// process namespace of its own, whose ids differ: the process in another namespace that has that
// id there and works in `cwd` is found, and its id here answered. An id with no such process is
// answered as it is (the command ran unconfined).
pid_t host_pid(pid_t written, const std::filesystem::path& cwd);

// Polls is_dead until it holds or `patience` has passed.
bool dies_within(pid_t pid, std::chrono::milliseconds patience);

}  // namespace test_support
