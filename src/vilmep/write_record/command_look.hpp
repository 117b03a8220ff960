// The look before and after a command that writes a git project directly (one a person approved,
// which runs unconfined): which of the project's files the command created, changed or removed,
// told by content, for about what one `git status` costs, however large the project.
//
// Before the command every entry's status is recorded, nothing read (walked_entries.hpp), and
// only the files whose status no longer matches the goal's start are hashed, as git would, so
// that what they held is known. After it the status is taken again, and only the entries whose
// status changed (or changed too recently for their status to tell) are looked at: git's ignore
// rules for those paths alone, their content hashed as git would. The project's files are the
// work tree as `git add -A` sees it (files git ignores and does not track left out, a change of
// the ignore rules alone changes no file); whether a path that existed at the goal's start is
// one is what it was then, whatever the command made of the rules; repositories nested in the
// work tree are not entered; the program's own folder (.vilmep) is left out.
//
//   std::shared_ptr<const CommandLook> look =
//       CommandLook::before(root, {.start = snapshot, .start_stats = stats, .own = written});
//   ... the command runs ...
//   const CommandLook::Found found = look->after(stop);
//
// Each file is judged against the goal's start (its snapshot through git and every entry's status,
// taken together): only a file that still held, when the command began, what it held then is
// told. The goal's own files are known by their content elsewhere: of them only the mode is told.
//
// Blocking (the project's folders are read, git runs): worker threads. A look is read-only once
// taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/files/unique_fd.hpp"
#include "base/git/git.hpp"

#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/walked_entries.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep {

class CommandLook {
 public:
  struct Basis {
    // The goal's start: the project's files through git, and every entry's status then.
    std::shared_ptr<const WorkTreeSnapshot> start;
    std::shared_ptr<const ProjectStats> start_stats;
    // The files the goal wrote, whose content its record keeps itself.
    std::set<std::string> own;
  };

  struct Found {
    // The files other than the goal's own that the command created, changed (content or mode)
    // or removed and that held, when it began, what they held at the goal's start; in path
    // order.
    std::vector<WorkTreeChange> taken;
    // For each of those, and each of the goal's own files whose executable bit the command
    // changed: whether it was an executable regular file of the project's when the command
    // began (none there: not named).
    std::map<std::string, bool> executable_before;
  };

  // The look just before a command in the project at `root`. Null when it cannot be taken this
  // way: the goal's start was not taken through git or without its status, or the project cannot
  // be walked whole (more entries than a walk names, a folder that cannot be read or lies too
  // deep). Throws git::StoppedError when `stop` is requested, git's
  // errors when git fails.
  static std::shared_ptr<const CommandLook> before(const std::filesystem::path& root, Basis basis,
                                                   std::stop_token stop = {});

  // What the command did, looked at now that it has ended. Throws git::StoppedError when `stop`
  // is requested, std::runtime_error when the project cannot be walked whole again, git's errors
  // when git fails.
  Found after(std::stop_token stop = {}) const;

 private:
  class Differences;
  struct Differing;
  struct Pending;

  CommandLook(std::filesystem::path root, files::UniqueFd root_fd, Basis basis,
              WalkedEntries entries);

  // Notes what each file of the goal's start whose status changed since holds now.
  void hash_changed_since_start(std::stop_token stop);
  // The folders other than the root that hold a `.git` now and are not the work tree's: a
  // repository made since the goal's start where none of its files were.
  std::vector<std::string> new_repositories(std::vector<std::string> holding_git) const;
  // Whether `path` lies in a repository nested in the work tree.
  bool nested(const std::string& path, const std::vector<std::string>& repositories) const;
  // What the goal's start file `path` (`at_start` then), whose entry was `was` when the command
  // began, held then; none when that is not known.
  std::optional<git::Entry> held_before(const std::string& path, const EntryIdentity& was,
                                        const git::Entry& at_start) const;
  // Whether the goal's start status tells that no file (regular or link) lay at `path` then.
  bool no_file_at_start(const std::string& path) const;
  // The project's repository and whether git trusts the executable bit in it, asked of git once
  // for the look's before and after alike.
  const git::Repository& repository(std::stop_token stop) const;
  bool trusts_executable_bit(std::stop_token stop) const;

  std::filesystem::path root_;
  files::UniqueFd root_fd_;
  Basis basis_;
  WalkedEntries entries_;
  // A file is racy when its status changed at or after this moment (ns since the epoch): a
  // change in the same tick of the file clock may leave it as it was.
  std::int64_t racy_from_ns_ = 0;
  // What the goal's start files whose status changed since held when the command began.
  std::map<std::string, git::Entry> held_;
  // The folders below the root that held a `.git` when the command began.
  std::vector<std::string> holding_git_;
  mutable std::mutex git_mutex_;
  mutable std::optional<git::Repository> repo_;
  mutable std::optional<bool> trust_;
};

}  // namespace vilmep
