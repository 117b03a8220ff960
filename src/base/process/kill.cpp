#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include "base/process/process.hpp"

namespace process {
namespace {

// What /proc/<pid>/stat says of a process.
struct ProcessStat {
  pid_t pid = 0;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Every process, as /proc/<pid>/stat says; none when /proc cannot be read.
std::optional<std::vector<ProcessStat>> every_process() {
  std::vector<ProcessStat> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) continue;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so look after the
    // last ')'.
    std::string stat(buf);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcessStat one{.pid = static_cast<pid_t>(pid)};
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &one.state, &one.parent, &one.group) ==
        3) {
      found.push_back(one);
    }
  }
  ::closedir(proc);
  return found;
}

// Parent pid of every process.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> tree;
  for (const ProcessStat& one : every_process().value_or(std::vector<ProcessStat>{}))
    tree.emplace(one.parent, one.pid);
  return tree;
}

}  // namespace

std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  if (pid <= 0) return found;
  auto tree = children_by_parent();
  std::vector<pid_t> parents{pid};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    auto [lo, hi] = tree.equal_range(parents[i]);
    for (auto it = lo; it != hi; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second);
    }
  }
  return found;
}

bool group_runs(pid_t group) {
  const std::optional<std::vector<ProcessStat>> all = every_process();
  if (!all) return true;
  return std::any_of(all->begin(), all->end(), [group](const ProcessStat& one) {
    return one.group == group && one.state != 'Z' && one.state != 'X';
  });
}

void kill_tree(pid_t pid) {
  if (pid <= 0) return;
  // Collect first, then kill: a killed parent's children move to another parent.
  std::vector<pid_t> all = descendants(pid);
  if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (pid_t p : all)
    ::kill(p, SIGKILL);
}

}  // namespace process
