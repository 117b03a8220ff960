// What the goals wrote that the user has not looked at: the question asked before a command runs
// with the user's rights names every file the goals' tools and commands of this session wrote
// (the project's commands and files git ignores included) since a question last named it; once
// answered, what it named counts as looked at. A new goal takes over what the one before left
// unshown. What the command would load of them is not guessed from its words: every such file
// is named, a folder holding many of them as the folder and their count.
//
//   note_unlooked_write(issue, "node_modules/.bin/tsc");     // goal_writes, at each write
//   UnlookedWrites shown = unlooked_writes(issue, root);      // before the question (blocking)
//   cout(describe_unlooked_writes(shown), "yellow");
//   ... the user answers ...
//   mark_looked_at(issue, shown);
//
// Paths are relative to the project root, lexically normalised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "vilmep/session/goal_record.hpp"

namespace vilmep {

// The files a question names: each path with the number of the write it shows.
struct UnlookedWrites {
  std::map<std::string, std::uint64_t> paths;
};

// The goal's tools or commands wrote `path` (made, changed or removed it). Any thread.
void note_unlooked_write(Issue& issue, std::string_view path);

// The paths written since the user last looked at which something (a file, a link, a folder)
// lies now below `root`; what the goal removed and nothing replaced is left out. Blocking (one
// status per path).
UnlookedWrites unlooked_writes(const Issue& issue, const std::filesystem::path& root);

// The lines a question shows for `shown`: how many files, then at most 20 lines, each a path, or
// a folder, its count of files and "/"; names escaped (text::quote_unprintable_name). "" when
// `shown` is empty.
std::string describe_unlooked_writes(const UnlookedWrites& shown);

// The user answered a question that named `shown`: each counts as looked at, unless written again
// since.
void mark_looked_at(Issue& issue, const UnlookedWrites& shown);

}  // namespace vilmep
