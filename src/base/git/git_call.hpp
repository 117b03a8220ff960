// How the git layer starts git: one call of `git -C <folder> <subcommand> ...` as an argument
// list, with the settings that would start programs turned off. Internal to base/git.
//
//   detail::Call call{.subcommand = "ls-files", .args = {"-z"}};
//   std::string out = detail::checked_bytes(folder, call, stop, hardening);
#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "base/git/git.hpp"
#include "base/process/process.hpp"

namespace git::detail {

struct Call {
  std::string subcommand;
  std::vector<std::string> args;              // after the subcommand
  std::string input;                          // standard input, when not empty
  bool c_locale = false;                      // messages in English, for the callers that read them
  std::filesystem::path index_file;           // GIT_INDEX_FILE, when not empty: a scratch index
  std::size_t max_output = 10 * 1024 * 1024;  // bytes kept of each stream
  bool pathspec_magic = false;  // ":(exclude)" and the like, whatever the environment says
};

// The files below a repository's git folder whose presence tells the operation it has in
// progress, which a commit would take part in.
struct OperationMark {
  const char* file;
  const char* operation;
};
inline constexpr OperationMark kOperationMarks[] = {
    {"MERGE_HEAD", "merge"},         {"rebase-merge", "rebase"}, {"rebase-apply", "rebase"},
    {"CHERRY_PICK_HEAD", "cherry-pick"}, {"REVERT_HEAD", "revert"},  {"BISECT_LOG", "bisect"}};

// A folder of its own in the temporary directory, for one scratch index or the files of one
// call, removed with all it holds when the object goes. The index file itself does not exist
// until git writes it. Throws std::system_error when the folder cannot be made.
class ScratchIndex {
 public:
  ScratchIndex();
  ~ScratchIndex();
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const { return folder_ / "index"; }

 private:
  std::filesystem::path folder_;
};

// Runs the call to its end. Throws ExecutableError (no git program), StoppedError (the stop
// token), CommandError when standard output overflowed `max_output`.
process::Result run_git(const std::filesystem::path& folder, const Call& call, std::stop_token stop,
                        const Hardening& hardening = {});

// The output of a call that must succeed, bytes as git wrote them (paths). Throws CommandError.
std::string checked_bytes(const std::filesystem::path& folder, const Call& call,
                          std::stop_token stop, const Hardening& hardening = {});

// The output of a call that must succeed, as text. Throws CommandError.
std::string checked(const std::filesystem::path& folder, const Call& call, std::stop_token stop,
                    const Hardening& hardening = {});

// The text from `pos` to the next `end` (or the end of the text); `pos` moves past it.
std::string field(const std::string& text, std::size_t& pos, char end = '\0');

// The lines of `text` that are not empty.
std::vector<std::string> lines(const std::string& text);

}  // namespace git::detail
