// What a goal's own writes left in each file it wrote, so that a file that changed after the
// goal wrote it (the user saved it, a second vilmep wrote it) is told apart from the goal's work.
// The file tools note each write and removal; after each command the goal runs (a formatter, a
// code generator, the tests) the noted files take what they hold then, since what a command the
// goal ran wrote is the goal's own too.
//
//   note_goal_write(issue, "src/a.py", new_text);        // a file tool, after it wrote
//   refresh_goal_writes(issue, root);                    // after a shell command
//   for (auto& path : files_rewritten_since_goal(issue, root)) ...   // another writer
//
// Paths are keyed lexically normalised, as Issue::original_files. Blocking file reads: worker
// threads; the goal record's field is guarded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/session/goal_record.hpp"

namespace vilmep {

// The SHA-256 of the regular file at `relative` below `root`; none when no regular file is there.
// Throws when the path leads out of the root or is the root, the file is over 64 MiB, or it
// cannot be read.
std::optional<std::string> project_file_digest(const std::filesystem::path& root,
                                               std::string_view relative);

// The goal's write left `contents` at `path`; none: it removed the file.
void note_goal_write(Issue& issue, std::string_view path, std::optional<std::string_view> contents);

// Each file the goal wrote takes what it holds now (a file that cannot be read is left as it
// was noted). Never throws.
void refresh_goal_writes(Issue& issue, const std::filesystem::path& root);

// The files the goal wrote that hold something other than what it left there, in path order.
// A file that cannot be read counts as changed.
std::vector<std::string> files_rewritten_since_goal(const Issue& issue,
                                                    const std::filesystem::path& root);

}  // namespace vilmep
