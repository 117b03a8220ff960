// The folders at the top of a project that the ignore rules leave out although they hold source
// files (a JavaScript library's lib/, say): the first-time review names them, so that the user can
// change the rules before paying for summaries.
//
//   for (const SkippedSourceFolder& f : skipped_source_folders(root, {".vilmepignore"})) ...
//
// Only the project's direct subfolders are judged, as the ignore rules see them ("lib/"). Hidden
// folders and the usual stores of installed dependencies (node_modules/, vendor/, virtual
// environments) are never named. Counting stops after kSkippedFolderEntryLimit entries of one
// folder (`more_files` says so); links are not followed. Blocking; touches no shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep {

inline constexpr std::size_t kSkippedFolderEntryLimit = 20000;

struct SkippedSourceFolder {
  std::string path;              // "lib/"
  std::size_t source_files = 0;  // files with a programming language's name ending
  bool more_files = false;       // the count stopped at the entry limit

  bool operator==(const SkippedSourceFolder&) const = default;
};

// The left-out top-level folders that hold source files, in byte order of their names. Throws
// what read_ignore_lines throws; folders that cannot be read are skipped.
std::vector<SkippedSourceFolder> skipped_source_folders(
    const std::filesystem::path& root, const std::vector<std::string>& ignore_files);

// Whether the file name ends as a programming language's source file does (".js", ".py", ...).
bool is_source_file_name(std::string_view name);

}  // namespace vilmep
