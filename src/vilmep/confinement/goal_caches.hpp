// What a goal's confined commands change of what the project's own home's caches held is undone
// once per goal, not around each command: the home is looked at before the goal's first confined
// command, and what the goal's commands rewrote, replaced or removed of what was there
// (KeptCaches, confined_home.hpp) is removed when the goal ends (end_goal_caches), or at the
// latest before the first confined command of anything else (the next goal, a command outside any
// goal), so that no later goal runs what this one planted, while each command pays nothing for the
// size of the caches. A command outside any goal is looked at around itself alone, as before.
//
//   GoalCachesVisit visit(own_home, goal_group(goal));   // for the length of one command
//   std::vector<std::string> earlier = visit.removed();   // an earlier goal's changes, undone
//   std::vector<std::string> whole = visit.removed_whole();   // after a killed vilmep's goal
//   if (group.empty()) around = KeptCaches::look(own_home);   // outside a goal
//   end_goal_caches();                                    // the goal ended, or the program quits
//
// While a goal's look is held, a mark lies beside the home (<home>.goal-look) naming this process
// by its pid and start time (base/process/process_identity.hpp). It goes once the look's changes
// are undone: when the goal ends and none of its commands still runs, else when the last of them
// ends. A start that finds a mark whose process no longer runs (no process with that pid and
// start time: a vilmep killed during a goal) removes the caches whole, as nothing can tell what
// that goal changed; a mark of a process that runs is left to it. Blocking; one goal's look at a
// time for each home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vilmep {

// One confined command whose project's own home is `home`, of the goal `group` names ("" for
// none), from its start to its end. Before it: undoes what the commands of the goal looked at
// before in that home changed, when that is another goal (or that goal has ended), and starts
// this goal's look when there is none. Never throws (failures are logged).
class GoalCachesVisit {
 public:
  GoalCachesVisit(std::filesystem::path home, std::string group);
  ~GoalCachesVisit();
  GoalCachesVisit(const GoalCachesVisit&) = delete;
  GoalCachesVisit& operator=(const GoalCachesVisit&) = delete;

  // The paths removed of what an earlier goal of this process changed (relative to the home),
  // in path order.
  const std::vector<std::string>& removed() const { return removed_; }
  // The caches removed whole because a vilmep stopped during a goal left its mark (relative to
  // the home), in path order.
  const std::vector<std::string>& removed_whole() const { return removed_whole_; }

 private:
  std::filesystem::path home_;
  std::string group_;
  std::uint64_t look_id_ = 0;  // the goal's look this visit counts in; 0: none
  std::vector<std::string> removed_;
  std::vector<std::string> removed_whole_;
};

// The goal whose look is held has ended (or the program is quitting): what its commands changed
// in each home is undone now and its mark removed, or, where one of its commands still runs (a
// cancelled one ending), once that command has ended; the next command's visit names what was
// removed. Never throws (failures are logged).
void end_goal_caches();

}  // namespace vilmep
