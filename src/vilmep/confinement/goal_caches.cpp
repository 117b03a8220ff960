#include "vilmep/confinement/goal_caches.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"

#include "vilmep/confinement/confined_home.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// For each home, the goal whose commands' changes to its caches are yet to be undone.
struct HeldLook {
  std::string group;
  KeptCaches before;
};

std::mutex held_mutex;
std::map<fs::path, HeldLook> held;

fs::path mark_of(const fs::path& home) {
  return home.parent_path() / (home.filename().string() + ".goal-look");
}

void write_mark(const fs::path& home) {
  const files::UniqueFd fd(
      ::open(mark_of(home).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::string pid = std::to_string(::getpid());
  if (::write(fd.get(), pid.data(), pid.size()) < 0) {
    logging::get_logger("vilmep.confinement")
        .warning("Cannot mark the home's caches as looked at: {}", std::strerror(errno));
  }
}

// Whether a mark left by a process that is gone lies beside `home`.
bool dead_mark(const fs::path& home) {
  const files::UniqueFd fd(::open(mark_of(home).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  char text[32] = {};
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
  if (pid <= 0) return true;
  return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::string> enter_goal_caches(const fs::path& home, const std::string& group) {
  const std::lock_guard lock(held_mutex);
  const auto looked = held.find(home);
  if (looked != held.end() && looked->second.group == group && !group.empty()) return {};
  std::vector<std::string> removed;
  try {
    if (looked != held.end()) {
      removed = looked->second.before.undo_changes();
      std::error_code ec;
      fs::remove(mark_of(home), ec);
      held.erase(looked);
    } else if (dead_mark(home)) {
      // A goal of a killed vilmep: what it changed cannot be told.
      removed = KeptCaches::look(home, 0).undo_changes();
      std::error_code ec;
      fs::remove(mark_of(home), ec);
    }
    if (!group.empty()) {
      held.insert_or_assign(home, HeldLook{group, KeptCaches::look(home)});
      write_mark(home);
    }
  } catch (const std::exception& e) {
    logging::get_logger("vilmep.confinement")
        .warning("Cannot look at the home's caches for the goal: {}", e.what());
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace vilmep
