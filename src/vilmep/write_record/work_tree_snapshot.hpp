// What the project's files held at one moment, so that what changed between two moments is told
// by content, whatever changed it: the agent's file tools, shell commands, formatters, code
// generators, the user. A file rewritten with the same bytes is no change.
//
//   WorkTreeSnapshot start = WorkTreeSnapshot::take(root, list_files);   // worker thread
//   ...
//   WorkTreeSnapshot end = WorkTreeSnapshot::take(root, list_files, &start);
//   std::optional<std::vector<WorkTreeChange>> changed = start.changes_until(end);
//
// In a git repository the snapshot is the work tree as `git add -A` sees it (files git ignores
// left out), taken through a scratch index, so the user's staging area is never touched and each
// file's content lands in the object store, from where content_of() gives it back; with it come
// HEAD's and the staging area's files, HEAD's commit and branch. Submodules and other
// repositories nested in the work tree are not entered: what changes inside them is not seen, and
// nested_repository_of() names the one that holds a path. Elsewhere it is the files that
// the lister names, by size and SHA-256. The program's own folder (.vilmep) is always left out.
//
// Blocking (git runs, files are read): worker threads only. A snapshot is a value; share it
// between threads as a const object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/git/git.hpp"

namespace vilmep {

enum class ChangeKind { kAdded, kModified, kDeleted };

// One path that differs between two snapshots.
struct WorkTreeChange {
  std::string path;  // relative to the project root, "/" between names
  ChangeKind kind = ChangeKind::kModified;
  bool operator==(const WorkTreeChange&) const = default;
};

// The project's files (paths relative to the root), for a project outside any git repository.
using FileLister = std::function<std::vector<std::string>()>;

class WorkTreeSnapshot {
 public:
  // The files below `root` now. Through git when `root` lies in a repository and git answers
  // (a git failure is logged and the lister used instead); else the files `list_files` names
  // (none without a lister), reading again only files whose size or modification time differ
  // from `previous`. Files that cannot be read are left out (logged). Throws git::StoppedError
  // when `stop` is requested, std::exception from the lister.
  static WorkTreeSnapshot take(const std::filesystem::path& root, const FileLister& list_files,
                               const WorkTreeSnapshot* previous = nullptr,
                               std::stop_token stop = {});

  const std::filesystem::path& root() const noexcept { return root_; }
  bool through_git() const noexcept { return through_git_; }
  // Each file's mode and id: a blob id through git, else "sha256:<hex>" (a link: "link:<target>").
  const git::Entries& files() const noexcept { return files_; }

  // Through git only (else empty or none): HEAD's files, the staging area's files, HEAD's
  // commit (none on an unborn branch) and its branch (none when detached).
  const git::Entries& committed() const noexcept { return committed_; }
  const git::Entries& staged() const noexcept { return staged_; }
  const std::optional<std::string>& head() const noexcept { return head_; }
  const std::optional<std::string>& branch() const noexcept { return branch_; }

  // The submodule or other repository nested in the work tree that holds `path` (or is it),
  // relative to the root; none without git.
  std::optional<std::string> nested_repository_of(const std::string& path) const;

  // Whether `path` held changes not in HEAD (in the work tree or staged). Always false without
  // git.
  bool is_uncommitted(const std::string& path) const;

  // The paths that differ from this snapshot to `later`, in path order; none when the two were
  // not taken the same way (one through git and one not, or in other folders).
  std::optional<std::vector<WorkTreeChange>> changes_until(const WorkTreeSnapshot& later) const;

  // The bytes `path` held when the snapshot was taken, as a checkout writes them; none when it
  // held no file there, the snapshot was not taken through git, or the content is over
  // `max_bytes`. Throws git::CommandError and the like when git fails.
  std::optional<std::string> content_of(const std::string& path, std::size_t max_bytes,
                                        std::stop_token stop = {}) const;

 private:
  // What a file looked like when it was read, so an unchanged one need not be read again.
  struct Stat {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stat&) const = default;
  };

  bool take_through_git(std::stop_token stop);
  void take_listed(const FileLister& list_files, const WorkTreeSnapshot* previous);

  std::filesystem::path root_;
  bool through_git_ = false;
  git::Entries files_;
  std::vector<std::string> nested_;
  std::map<std::string, Stat> stats_;
  git::Entries committed_;
  git::Entries staged_;
  std::optional<std::string> head_;
  std::optional<std::string> branch_;
};

}  // namespace vilmep
