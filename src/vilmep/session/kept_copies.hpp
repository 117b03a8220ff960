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
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/unique_fd.hpp"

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

// `.vilmep/kept/<name>`, as the messages show it.
std::string kept_folder_shown(std::string_view name);

// Makes the kept folder of the run `run` below `root`: `.vilmep/kept/<run>`, made exclusively
// (never one that exists: `<run>-<n>` then), holding a file that names the goal `group` it belongs
// to ("": its own). Answers it open, and its name in `*made`. Throws OwnFileError (a `.vilmep` or
// `kept` that may not be used) and std::system_error.
files::UniqueFd make_kept_folder(const std::filesystem::path& root, const std::string& run,
                                 std::string_view group, std::string* made);

// A size as "512 bytes", "12.5 KiB", "3.0 MiB" or "1.2 GiB".
std::string size_in_words(std::uint64_t bytes);

// Removes the expired folders of `.vilmep/kept` below `root` (each run is its own group). Never
// throws (failures are logged).
void remove_expired_kept_runs(const std::filesystem::path& root);

}  // namespace vilmep
