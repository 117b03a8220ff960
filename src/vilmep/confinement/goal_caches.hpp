// What a goal's confined commands change of what the project's own home's caches held is undone
// once per goal, not around each command: the home is looked at before the goal's first confined
// command, and what the goal's commands rewrote, replaced or removed of what was there
// (KeptCaches, confined_home.hpp) is removed before the first confined command of anything else
// (the next goal, a command outside any goal), so that no later goal runs what this one planted,
// while each command pays nothing for the size of the caches. A command outside any goal is looked
// at around itself alone, as before.
//
//   std::vector<std::string> earlier = enter_goal_caches(own_home, goal_group(goal));
//   if (group.empty()) around = KeptCaches::look(own_home);   // outside a goal
//
// A vilmep killed during a goal leaves a mark beside the home (<home>.goal-look, holding its
// process id); the next start that finds it, its process gone, removes the caches whole, as
// nothing can tell what that goal changed. Blocking; one goal's look at a time for each home.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vilmep {

// Before a confined command whose project's own home is `home`, of the goal `group` names ("" for
// none): undoes what the commands of the goal looked at before in that home changed, when that is
// another goal, and starts this goal's look when there is none. Answers the paths removed
// (relative to the home they were removed from), in path order. Never throws (failures are
// logged).
std::vector<std::string> enter_goal_caches(const std::filesystem::path& home,
                                           const std::string& group);

}  // namespace vilmep
