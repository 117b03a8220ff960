// A note of the goal's commit while it is being made, so that a start after the program was killed
// meanwhile can say whether the commit was made, and finish what the commit left half done.
//
//   record_commit_intent(root, repo.head_commit(), message);   // just before the commit
//   repo.commit_entries(entries, message);
//   clear_commit_intent(root);                                 // whatever the commit's outcome
//   ...
//   std::optional<std::string> said = resolve_commit_intent(root);   // at the next start
//
// The note is `.vilmep/commit_intent.json`: the commit HEAD pointed at and the digest of the
// message. The commit counts as made when HEAD is now a commit of that message on top of that
// commit; the staging area's entries of the paths it changed are then brought in line with it
// where they still hold what the parent had (the step a kill cut off). The note is written and
// removed through the program's own folder (session/own_files.hpp). Blocking: worker threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vilmep::goal_pipeline {

// The note's path relative to the project root.
inline constexpr std::string_view kCommitIntentFile = ".vilmep/commit_intent.json";

// Writes the note. Throws OwnFileError or std::system_error when it cannot be written: the commit
// must not start then.
void record_commit_intent(const std::filesystem::path& root,
                          const std::optional<std::string>& parent, std::string_view message);

// Removes the note, if any. Never throws (a failure is logged).
void clear_commit_intent(const std::filesystem::path& root);

// What a note left by an earlier run says, for the user (yellow), after bringing the staging area
// in line when the commit was made; the note is then removed. None when there is no note.
// Problems reading the note or the repository are said in the answer, never thrown.
std::optional<std::string> resolve_commit_intent(const std::filesystem::path& root);

}  // namespace vilmep::goal_pipeline
