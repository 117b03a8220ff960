#include "tests/support/process_state.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <dirent.h>

#include "tests/support/eventually.hpp"

namespace test_support {

bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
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
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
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
