// Resident memory of this process and of a program it runs.
#include "resident_memory.hpp"

#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

PeakMemory peak_resident(const std::function<void()>& body) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS");
  body();
  const long peak = status_kb("VmHWM");
  return PeakMemory{static_cast<double>(peak) / 1024.0,
                    static_cast<double>(peak - before) / 1024.0};
}

double program_peak_mb(const std::vector<std::string>& argv) {
  // GNU time starts the program and reports its peak alone: a process started from this one
  // counts this one's memory too, until it runs its program.
  char report[] = "/tmp/vilmep-bench-peak-XXXXXX";
  const int fd = ::mkstemp(report);
  if (fd < 0) return -1;
  ::close(fd);
  std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", report};
  timed.insert(timed.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& arg : timed)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 1;
  if (failed == 0) ::waitpid(pid, &status, 0);
  long kb = -1;
  std::ifstream(report) >> kb;
  ::unlink(report);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || kb < 0) return -1;
  return static_cast<double>(kb) / 1024.0;
}

}  // namespace bench
