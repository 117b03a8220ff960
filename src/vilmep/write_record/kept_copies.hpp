// How long the copies vilmep keeps in a project last: what a revert or an applied write report
// replaced, and the versions of a command's writes that were not applied. They outlive the next
// goal: the copies of the last kKeptGoals goals stay, and any younger than kKeptDays, whichever
// keeps more. The checkpoints (checkpoints/checkpoint_owners.hpp) and the write reports' kept
// folders (`.vilmep/kept/<run>`, write_report.hpp) both go by this rule. Within that time, the
// copies git can give back or ignores stay within the user's bound (kept_size_mb), counted by
// what they take on disk; the user's only copies (untracked and not ignored, or changed from
// what git holds) are never removed for it.
//
//   for (const std::string& name : expired_folders(folders, now)) remove(name);
//   remove_expired_kept_runs(root, bound);   // when a goal starts
//   keep_within_bound(root, bound);          // after each report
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
#include "base/json/json.hpp"

namespace vilmep {

inline constexpr std::size_t kKeptGoals = 20;
inline constexpr std::chrono::hours kKeptFor{14 * 24};
// What the messages say of how long copies are kept.
inline constexpr std::string_view kKeptTerm =
    "kept for the last 20 goals or 14 days, whichever is longer";

// The user setting that bounds `.vilmep/kept`, in MiB: a whole number within kKeptSizeRange
// (mebibytes.hpp); the default otherwise.
inline constexpr std::string_view kKeptBoundSetting = "kept_size_mb";
inline constexpr std::uint64_t kDefaultKeptBound = std::uint64_t{2048} << 20;

// What one kept entry counts against the bound besides its blocks on disk: its inode and its
// name in a folder.
inline constexpr std::uint64_t kKeptEntryBytes = 512;

// The file of a run's kept folder that lists (NUL after each) the paths below its `replaced`
// folder that git can give back as they were, or ignores: the only copies the bound may remove.
// Whatever it does not list is the user's only copy, which the bound never removes.
inline constexpr std::string_view kRestorableList = "restorable";

// A folder of copies: its name, the goal it belongs to (`of_goal`; else the run's own name), and
// when it was last written.
struct KeptFolder {
  std::string name;
  std::string group;
  std::chrono::system_clock::time_point made;
  bool of_goal = true;
};

// What keeping `.vilmep/kept` within its bound removed: the kept paths, as the messages show
// them, oldest first; and the bytes they counted.
struct KeptPruning {
  std::vector<std::string> removed;
  std::uint64_t bytes = 0;
};

// The names of `folders` that have expired: last written more than kKeptFor before `now`, and
// older than the newest kKeptGoals goals (a goal is as new as its newest folder). Only goals
// count: a folder of a run outside any goal (a chat's command) is one of no goal, which neither
// counts among them nor expires before kKeptFor while it is younger than the oldest of them.
std::vector<std::string> expired_folders(const std::vector<KeptFolder>& folders,
                                         std::chrono::system_clock::time_point now);

// `.vilmep/kept/<name>`, as the messages show it.
std::string kept_folder_shown(std::string_view name);

// Makes the kept folder of the run `run` below `root`: `.vilmep/kept/<run>`, made exclusively
// (never one that exists: `<run>-<n>` then), holding a file that names the goal `group` it belongs
// to ("": none). Answers it open, and its name in `*made`. Throws OwnFileError (a `.vilmep` or
// `kept` that may not be used) and std::system_error.
files::UniqueFd make_kept_folder(const std::filesystem::path& root, const std::string& run,
                                 std::string_view group, std::string* made);

// A size as "512 bytes", "12.5 KiB", "3.0 MiB" or "1.2 GiB".
std::string size_in_words(std::uint64_t bytes);

// The bound of `.vilmep/kept` the user settings give (kKeptBoundSetting), in bytes; the default
// where it is absent or out of range (the settings check names such a value: setting_types.hpp).
std::uint64_t kept_bound(const json::Json& user_settings);

// Removes, oldest run first, the copies below `.vilmep/kept` (under `root`) that the runs' lists
// name as ones git can give back or ignores, until those left count no more than `max_bytes`
// (each its blocks on disk and kKeptEntryBytes). Never throws (failures are logged).
KeptPruning keep_within_bound(const std::filesystem::path& root, std::uint64_t max_bytes);

// Removes the expired folders of `.vilmep/kept` below `root`, then keeps it within `max_bytes`
// (keep_within_bound). Never throws (failures are logged).
KeptPruning remove_expired_kept_runs(const std::filesystem::path& root,
                                     std::uint64_t max_bytes = kDefaultKeptBound);

// The lines that tell the user which kept copies went for the bound; "" when none did.
std::string describe_kept_pruning(const KeptPruning& pruning, std::uint64_t max_bytes);

// What the copies git can give back or ignores take below `.vilmep/kept` (under `root`), as the
// bound counts them (0 when there is none).
std::uint64_t restorable_kept_bytes(const std::filesystem::path& root);

// What all of `.vilmep/kept` below `root` takes, counted as the bound counts (0 when there is
// none).
std::uint64_t kept_bytes(const std::filesystem::path& root);

}  // namespace vilmep
