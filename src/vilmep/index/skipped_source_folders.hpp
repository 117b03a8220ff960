// The folders of a project that the ignore rules leave out although they hold source files (a
// JavaScript library's lib/, a package's src/ below packages/core/, say): the first-time review
// names them, so that the user can change the rules before paying for summaries.
//
//   ProjectFiles walked = gen_project_files(root, names, {.note_left_out_folders = true});
//   SkippedSourceFolders found = skipped_source_folders(root, walked.left_out_folders);
//
// The folders judged are those the project walk leaves out, at any depth (each the outermost of
// its branch, as the rules see it: "lib/", "packages/core/lib/"). Folders with a hidden name on
// their way and the usual stores of installed dependencies (node_modules/, vendor/, virtual
// environments), and what lies below them, are never named, nor are links. Counting stops after
// kSkippedFolderEntryLimit entries of one folder (`more_files` says so), after
// kMostSkippedFolders folders are named, and after kSkippedEntriesBudget entries in all (`more`
// says that folders were left unexamined). Blocking; touches no shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep {

inline constexpr std::size_t kSkippedFolderEntryLimit = 20000;
inline constexpr std::size_t kMostSkippedFolders = 10;
inline constexpr std::size_t kSkippedEntriesBudget = 10 * kSkippedFolderEntryLimit;

struct SkippedSourceFolder {
  std::string path;              // "lib/"
  std::size_t source_files = 0;  // files with a programming language's name ending
  bool more_files = false;       // the count stopped at the entry limit

  bool operator==(const SkippedSourceFolder&) const = default;
};

struct SkippedSourceFolders {
  std::vector<SkippedSourceFolder> folders;  // in the order given
  bool more = false;                         // left-out folders remain that were not examined

  bool operator==(const SkippedSourceFolders&) const = default;
};

// The folders of `left_out` (paths below `root` ending in "/", in byte order) that hold source
// files. Folders that cannot be read count none.
SkippedSourceFolders skipped_source_folders(const std::filesystem::path& root,
                                            const std::vector<std::string>& left_out);

// Whether the file name ends as a programming language's source file does (".js", ".py", ...).
bool is_source_file_name(std::string_view name);

}  // namespace vilmep
