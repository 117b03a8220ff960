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
#include "base/json/json.hpp"

namespace vilmep {

inline constexpr std::size_t kKeptGoals = 20;
inline constexpr std::chrono::hours kKeptFor{14 * 24};
// What the messages say of how long copies are kept.
inline constexpr std::string_view kKeptTerm =
    "kept for the last 20 goals or 14 days, whichever is longer";

// The user setting that bounds `.vilmep/kept`, in MiB, and its default.
inline constexpr std::string_view kKeptBoundSetting = "kept_size_mb";
inline constexpr std::uint64_t kDefaultKeptBound = std::uint64_t{2048} << 20;

// A folder of copies: its name, the goal (or run) it belongs to, when it was last written, and
// the bytes it holds.
struct KeptFolder {
  std::string name;
  std::string group;
  std::chrono::system_clock::time_point made;
  std::uint64_t bytes = 0;
};

// What pruning `.vilmep/kept` removed to stay within its bound, and what it holds afterwards.
struct KeptPruning {
  std::size_t goals_over_bound = 0;
  std::uint64_t bytes_over_bound = 0;
  std::uint64_t kept_bytes = 0;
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

// The bound of `.vilmep/kept` the user settings give (kKeptBoundSetting), else the default.
std::uint64_t kept_bound(const json::Json& user_settings);

// The names of `folders` to remove so that the rest stay within `max_bytes`: whole groups,
// oldest first, never the newest.
std::vector<std::string> over_bound(const std::vector<KeptFolder>& folders,
                                    std::uint64_t max_bytes);

// Removes the expired folders of `.vilmep/kept` below `root` (grouped by the goal each names),
// then what is over `max_bytes`. Never throws (failures are logged).
KeptPruning remove_expired_kept_runs(const std::filesystem::path& root,
                                     std::uint64_t max_bytes = kDefaultKeptBound);

// The line that tells the user that copies were removed for the bound; "" when none were.
std::string describe_kept_pruning(const KeptPruning& pruning, std::uint64_t max_bytes);

// The bytes `.vilmep/kept` below `root` holds (0 when there is none).
std::uint64_t kept_bytes(const std::filesystem::path& root);

}  // namespace vilmep
