// What the goals wrote that the user has not looked at: the question asked before a command runs
// with the user's rights names every file that the model's tools and the commands of this
// session's goals wrote (the project's own commands and files git ignores included: the
// program's record of the project's writes, project_writes.hpp) since a question last named
// what they wrote; once answered, what it named counts as looked at, and what was written while
// it was open does not. What the command would load of them is not guessed from its words: every
// such file is named, a folder holding many of them as the folder and their count, but for the
// files programs load first (a package.json whose scripts npm runs), which are each named before
// anything is counted.
//
//   UnlookedWrites shown = unlooked_writes(root);   // before the question (blocking)
//   cout(describe_unlooked_writes(shown), "yellow");
//   ... the user answers ...
//   mark_looked_at(shown);
//
// Paths are relative to the project root, lexically normalised. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace vilmep {

// The files a question names, and where the record of writes stood when it was taken.
struct UnlookedWrites {
  std::set<std::string> paths;
  // Writes were made since the last question that the record no longer holds: which files they
  // were is not known.
  bool lost = false;
  std::uint64_t mark = 0;
};

// The files written since the user last looked at which something (a file, a link, a folder)
// lies now below `root`; what was removed and nothing replaced is left out. Blocking (one status
// per path).
UnlookedWrites unlooked_writes(const std::filesystem::path& root);

// The lines a question shows for `shown`: how many files; then each file that programs load first
// (loaded_first.hpp: a package.json, a Makefile, a .pth), the least deep first, up to 50 of
// them; then at most 20 lines of the rest, each a path, or a folder, its count of files and "/";
// one file or folder a line, names shown by listed_name (path_lines.hpp); a last line when writes
// were lost. "" when `shown` names nothing.
std::string describe_unlooked_writes(const UnlookedWrites& shown);

// The user answered a question that named `shown`: what was written up to it counts as looked at.
void mark_looked_at(const UnlookedWrites& shown);

}  // namespace vilmep
