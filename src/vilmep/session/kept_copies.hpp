// How long the copies vilmep keeps in a project last: what a revert or an applied write report
// replaced, and the versions of a command's writes that were not applied. They outlive the next
// goal: the copies of the last kKeptGoals goals stay, and any younger than kKeptDays, whichever
// keeps more. The checkpoints (checkpoints/checkpoint_owners.hpp) and the write reports' kept
// folders (`.vilmep/kept/<run>`, write_report.hpp) both go by this rule.
//
//   for (const std::string& name : expired_folders(folders, now)) remove(name);
//   remove_expired_kept_runs(root);   // when a goal starts
//
// Blocking file-system work: worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep {

inline constexpr std::size_t kKeptGoals = 20;
inline constexpr std::chrono::hours kKeptFor{14 * 24};
// What the messages say of how long copies are kept.
inline constexpr std::string_view kKeptTerm =
    "kept for the last 20 goals or 14 days, whichever is longer";

// A folder of copies: its name, the goal (or run) it belongs to, and when it was last written.
struct KeptFolder {
  std::string name;
  std::string group;
  std::chrono::system_clock::time_point made;
};

// The names of `folders` that have expired: not among the newest kKeptGoals groups (a group is
// as new as its newest folder) and last written more than kKeptFor before `now`.
std::vector<std::string> expired_folders(const std::vector<KeptFolder>& folders,
                                         std::chrono::system_clock::time_point now);

// Removes the expired folders of `.vilmep/kept` below `root` (each run is its own group). Never
// throws (failures are logged).
void remove_expired_kept_runs(const std::filesystem::path& root);

}  // namespace vilmep
