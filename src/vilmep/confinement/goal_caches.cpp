#include "vilmep/confinement/goal_caches.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/process/process_identity.hpp"

#include "vilmep/confinement/confined_home.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

logging::Logger& caches_log() {
  return logging::get_logger("vilmep.confinement");
}

// For a home, the goal whose commands' changes to its caches are yet to be undone.
struct HeldLook {
  std::uint64_t id = 0;  // tells this look from a later one of the same home
  std::string group;
  KeptCaches before;
  int running = 0;     // its commands that run now
  bool ended = false;  // its goal ended: undone once none of them runs
};

struct Looks {
  std::mutex mutex;
  std::map<fs::path, HeldLook> held;
  // What was undone after its goal ended, for the home's next visit to name.
  std::map<fs::path, std::vector<std::string>> unsaid;
  std::uint64_t next_id = 1;
};

Looks& looks() {
  static Looks state;
  return state;
}

fs::path mark_of(const fs::path& home) {
  return home.parent_path() / (home.filename().string() + ".goal-look");
}

void write_mark(const fs::path& home) {
  const files::UniqueFd fd(
      ::open(mark_of(home).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string owner = process::own_identity().text();
  if (!fd || ::write(fd.get(), owner.data(), owner.size()) < 0) {
    caches_log().warning("Cannot mark the home's caches as looked at: {}", std::strerror(errno));
  }
}

// Whose mark lies beside a home.
enum class MarkOwner { kNone, kThisProcess, kRunning, kGone };

MarkOwner mark_owner(const fs::path& home) {
  const files::UniqueFd fd(::open(mark_of(home).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? MarkOwner::kNone : MarkOwner::kGone;
  char text[64] = {};
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  // A mark that names no process by pid and start time (cut short, or an older form) is judged
  // as a killed one's.
  const std::optional<process::Identity> owner =
      n > 0 ? process::Identity::parse(std::string_view(text, static_cast<std::size_t>(n)))
            : std::nullopt;
  if (!owner) return MarkOwner::kGone;
  if (*owner == process::own_identity()) return MarkOwner::kThisProcess;
  return process::is_running(*owner) ? MarkOwner::kRunning : MarkOwner::kGone;
}

void remove_mark(const fs::path& home) {
  std::error_code ec;
  fs::remove(mark_of(home), ec);
  if (ec) caches_log().warning("Cannot remove the mark beside the home: {}", ec.message());
}

// Undoes what `look`'s goal changed in `home` and removes the mark when it is this process's (a
// later one of another vilmep is left to it).
std::vector<std::string> undo_look(const fs::path& home, const HeldLook& look) {
  std::vector<std::string> removed = look.before.undo_changes();
  if (mark_owner(home) == MarkOwner::kThisProcess) remove_mark(home);
  return removed;
}

void add_unsaid(Looks& state, const fs::path& home, std::vector<std::string> removed) {
  if (removed.empty()) return;
  std::vector<std::string>& unsaid = state.unsaid[home];
  unsaid.insert(unsaid.end(), removed.begin(), removed.end());
}

}  // namespace

GoalCachesVisit::GoalCachesVisit(fs::path home, std::string group)
    : home_(std::move(home)), group_(std::move(group)) {
  Looks& state = looks();
  const std::lock_guard lock(state.mutex);
  try {
    if (const auto unsaid = state.unsaid.find(home_); unsaid != state.unsaid.end()) {
      removed_ = std::move(unsaid->second);
      state.unsaid.erase(unsaid);
    }
    const auto looked = state.held.find(home_);
    if (looked != state.held.end() && !group_.empty() && looked->second.group == group_ &&
        !looked->second.ended) {
      ++looked->second.running;
      look_id_ = looked->second.id;
    } else {
      if (looked != state.held.end()) {
        std::vector<std::string> removed = undo_look(home_, looked->second);
        removed_.insert(removed_.end(), removed.begin(), removed.end());
        state.held.erase(looked);
      } else if (mark_owner(home_) == MarkOwner::kGone) {
        // A goal of a killed vilmep: what it changed cannot be told.
        removed_whole_ = KeptCaches::look(home_, 0).undo_changes();
        remove_mark(home_);
      }
      if (!group_.empty()) {
        look_id_ = state.next_id++;
        state.held.insert_or_assign(
            home_,
            HeldLook{
                .id = look_id_, .group = group_, .before = KeptCaches::look(home_), .running = 1});
        write_mark(home_);
      }
    }
  } catch (const std::exception& e) {
    caches_log().warning("Cannot look at the home's caches for the goal: {}", e.what());
  }
  std::sort(removed_.begin(), removed_.end());
  removed_.erase(std::unique(removed_.begin(), removed_.end()), removed_.end());
}

GoalCachesVisit::~GoalCachesVisit() {
  if (look_id_ == 0) return;
  Looks& state = looks();
  const std::lock_guard lock(state.mutex);
  const auto looked = state.held.find(home_);
  if (looked == state.held.end() || looked->second.id != look_id_) return;
  if (--looked->second.running > 0 || !looked->second.ended) return;
  try {
    add_unsaid(state, home_, undo_look(home_, looked->second));
  } catch (const std::exception& e) {
    caches_log().warning("Cannot undo what the goal changed in the home's caches: {}", e.what());
  }
  state.held.erase(looked);
}

void end_goal_caches() {
  Looks& state = looks();
  const std::lock_guard lock(state.mutex);
  for (auto it = state.held.begin(); it != state.held.end();) {
    if (it->second.running > 0) {
      it->second.ended = true;
      ++it;
      continue;
    }
    try {
      add_unsaid(state, it->first, undo_look(it->first, it->second));
    } catch (const std::exception& e) {
      caches_log().warning("Cannot undo what the goal changed in the home's caches: {}", e.what());
    }
    it = state.held.erase(it);
  }
}

}  // namespace vilmep
