// A small layer over the git program: find the repository of a folder, stage and unstage paths,
// commit with a message, and name what HEAD points at. Every call runs `git -C <folder> ...` as
// an argument list (never through a shell), with "--" before paths, so no path is ever taken for
// an option; the commit message goes through standard input.
//
//   git::ensure_ready();                                   // the git program runs at all
//   git::Repository repo = git::Repository::open(root);    // searches parent folders
//   repo.add({"src/a.cpp"});
//   repo.remove_cached({"old.cpp"});
//   repo.commit("Title\n\nBody");
//   std::optional<std::string> branch = repo.active_branch();   // none on a detached HEAD
//   git::Entries now = repo.work_tree_entries({".cache"});      // the work tree, as blobs
//   repo.commit_entries({{"a.txt", now.at("a.txt")}}, "Title");  // exactly that path
//
// Paths are relative to the folder the repository was opened from. The calls block until git
// ends; a stop requested through a call's stop token kills the running git and fails the call
// with StoppedError (aio::to_thread passes one that is stopped when its awaiter is cancelled).
// git, and every hook it runs, ends when this process ends, even killed by SIGKILL. git runs with
// the caller's environment, identity and configuration, except the settings that start programs
// a file in the work tree may have chosen: every call turns off core.fsmonitor, the pager,
// core.sshCommand, commit and tag signing and the signing programs, and the clean, smudge and
// process commands of every filter driver configured when the repository was opened (a driver
// marked required then makes staging fail); the diff call turns off external diff programs and
// textconv filters; no hook runs unless OpenOptions::run_hooks says so; and no call enters a
// submodule or a repository nested in the work tree (whose own settings would hold there).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace git {

// The git program is missing or cannot be executed. The text starts with "Bad git executable".
class ExecutableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The git program started but could not report its version.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder is inside no repository.
class NotARepositoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A git command ended with a non-zero status. The text is "git <subcommand> exited with status
// <n>" followed by ": " and its trimmed error output when it wrote any.
class CommandError : public std::runtime_error {
 public:
  CommandError(std::string subcommand, int returncode, std::string error_output);
  int returncode() const noexcept { return returncode_; }

 private:
  int returncode_;
};

// A commit was made but the staging area could not be brought in line with it (another git
// command held it, for one): its entries of the committed paths still hold the old content.
class StagingAreaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The call was stopped through its stop token.
class StoppedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks that `git --version` runs; once it did, not asked again while the same file answers
// to "git" (the same path, unchanged). Throws ExecutableError or LoadError.
void ensure_ready(std::stop_token stop = {});

// The user's name and e-mail address in git's global settings (`git config --global`); a text
// is empty when it is not set. Throws ExecutableError.
struct Identity {
  std::string name;
  std::string email;
  bool operator==(const Identity&) const = default;
};
Identity global_identity(std::stop_token stop = {});

// Where the repository that holds `folder` lies, as git itself names it: the top of its work
// tree, its git folder and the folder that git folder shares with other work trees (the same for
// a repository with one work tree), all absolute. None when `folder` lies in no work tree (a
// ".git" file that names no repository included). Throws ExecutableError.
struct RepositoryFolders {
  std::filesystem::path top;
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};
std::optional<RepositoryFolders> repository_folders(const std::filesystem::path& folder,
                                                    std::stop_token stop = {});

// The files inside the work tree of the repository that holds `folder` that its settings are
// read from, as Repository::settings_files_in_work_tree names them, and the top of that work
// tree; for a caller that needs no other call of the repository. Throws NotARepositoryError,
// ExecutableError and CommandError as Repository::open and that call do.
struct WorkTreeSettings {
  std::filesystem::path top;
  std::vector<std::filesystem::path> files;
};
WorkTreeSettings work_tree_settings(const std::filesystem::path& folder, std::stop_token stop = {});

// The three-way merge of texts as `git merge-file` makes it, in no repository: `ours` with the
// change from `base` to `theirs` put in; none where the two changes touch the same or adjacent
// lines, where git takes a text for binary, or where git fails. Throws ExecutableError,
// StoppedError, std::system_error (the scratch files).
std::optional<std::string> merge_texts(std::string_view ours, std::string_view base,
                                       std::string_view theirs, std::stop_token stop = {});

namespace detail {
// What the calls of one repository switch off beyond the settings every call turns off.
struct Hardening {
  bool hooks_off = true;
  std::vector<std::string> filters;  // names of the configured filter drivers
};
// Where a repository's parts lie, learnt with the top of its work tree in one call.
struct Places {
  std::string prefix;  // the opened folder below the top, "/" after each name; "" at the top
  std::vector<std::string> git_dirs;  // the git folder and the common one, absolute
  std::filesystem::path index_file;   // the staging area's file, absolute
  // Where each of git_call.hpp's operation marks would lie, absolute, in their order.
  std::vector<std::string> operation_marks;
};
}  // namespace detail

struct OpenOptions {
  // The repository's hooks run as git runs them (pre-commit, commit-msg, post-commit, ...):
  // they run whatever code their files hold, with this process's permissions.
  bool run_hooks = false;
};

// One file of a tree or a staging area: its mode as git prints it ("100644", "100755", "120000",
// "160000"; "unmerged" for a conflicted path of the staging area) and its object id.
struct Entry {
  std::string mode;
  std::string id;
  bool operator==(const Entry&) const = default;
};
// Entries by path relative to the folder the repository was opened from, "/" between names.
using Entries = std::map<std::string, Entry>;

// What the hooks did to a commit_entries commit beyond the given entries.
struct HookChanges {
  // Given paths whose committed entry a hook changed; the commit keeps the hook's entry.
  std::vector<std::string> changed;
  // Other paths a hook put in the commit (a pre-commit `git add -u`, for one), from the top of
  // the work tree, taken out again: the commit holds its parent's entries there, as the staging
  // area does.
  std::vector<std::string> taken_out;
  bool operator==(const HookChanges&) const = default;
};

class Repository {
 public:
  // The repository whose work tree holds `folder` (found as git finds it, through parent
  // folders). Throws NotARepositoryError; ExecutableError; CommandError for any other failure
  // (a folder that does not exist, a bare repository).
  static Repository open(const std::filesystem::path& folder, std::stop_token stop = {},
                         OpenOptions options = {});

  // The folder given to open(), which relative paths start at.
  const std::filesystem::path& folder() const noexcept { return folder_; }
  // The top of the work tree, as git prints it.
  const std::filesystem::path& top() const noexcept { return top_; }

  // `git add -A -- paths`: stages each path as the work tree has it (a missing tracked file is
  // staged as deleted). Throws CommandError (a path that matches nothing, for one).
  void add(const std::vector<std::string>& paths, std::stop_token stop = {}) const;
  // `git rm --cached --ignore-unmatch -- paths`: removes the paths from the index only.
  void remove_cached(const std::vector<std::string>& paths, std::stop_token stop = {}) const;
  // Whether the index holds `path` (a file git tracks). Throws CommandError.
  bool tracks(const std::string& path, std::stop_token stop = {}) const;
  // Whether the index differs from HEAD (on an unborn branch: whether anything is staged).
  bool has_staged_changes(std::stop_token stop = {}) const;
  // Commits the whole index with `message` kept exactly as given (no clean-up of white space or
  // comment lines). Throws CommandError (nothing to commit, a refusing hook, no identity).
  void commit(std::string_view message, std::stop_token stop = {}) const;
  // The short name of the branch HEAD points at; none on a detached HEAD.
  std::optional<std::string> active_branch(std::stop_token stop = {}) const;
  // The abbreviated id of the commit HEAD points at.
  std::string short_head(std::stop_token stop = {}) const;

  // The files below folder() as `git add -A` sees them now (files git ignores left out, tracked
  // ones kept), leaving out the names of `excluded` (relative to folder(); a folder with all
  // below it). Taken through a scratch index that starts as a copy of the staging area, so files
  // whose stat data did not change are not read again; the staging area itself is not touched.
  // Stores the files' contents in the object store. Submodules and other repositories nested
  // in the work tree are not entered (git would run their settings' filters there): a submodule
  // keeps the entry the staging area has, a nested repository that is not one has none, and
  // both are named in `nested`. Throws CommandError.
  // With them comes the staging area as the scratch index started from it (those of `excluded`
  // left out; empty when there is none yet).
  struct WorkTreeFiles {
    Entries files;
    std::vector<std::string> nested;  // relative to folder(), in path order
    Entries staged;
  };
  WorkTreeFiles work_tree_files(const std::vector<std::string>& excluded,
                                std::stop_token stop = {}) const;
  // The files of work_tree_files.
  Entries work_tree_entries(const std::vector<std::string>& excluded,
                            std::stop_token stop = {}) const;
  // The ids `git add` would give the regular files at `paths` (relative to folder(), "/"
  // between names) as they are now, made as `git hash-object` makes them, nothing written to
  // the object store: each path's line-end conversions and other attributes apply, no filter
  // program runs. A path git cannot read (gone, not a regular file, no permission) has none.
  // Throws CommandError for any other failure.
  std::map<std::string, std::string> blob_ids(const std::vector<std::string>& paths,
                                              std::stop_token stop = {}) const;
  // Stores `bytes` in the object store as `git add` stores a file at `path` (relative to
  // folder()) that holds them: the path's line-end conversions and other attributes apply, no
  // filter program runs. Answers the blob's id. Throws CommandError, std::system_error (the
  // scratch file).
  std::string write_blob(const std::string& path, std::string_view bytes,
                         std::stop_token stop = {}) const;
  // Whether git takes a file's executable bit from the work tree (core.fileMode, true unless
  // set otherwise); when it does not, a file keeps the mode its staging area's entry has.
  // Throws CommandError.
  bool trusts_executable_bit(std::stop_token stop = {}) const;
  // HEAD's files below folder(); empty on an unborn branch. Throws CommandError.
  Entries head_entries(std::stop_token stop = {}) const;
  // The staging area's files below folder(). Throws CommandError.
  Entries staged_entries(std::stop_token stop = {}) const;
  // The staging area's and HEAD's entries at `paths` alone (relative to folder(), "/" between
  // names; a folder's gives those below it), read in batches of paths: what they cost follows
  // the paths asked, not the repository's size. Throws CommandError.
  Entries staged_entries_of(const std::vector<std::string>& paths, std::stop_token stop = {}) const;
  Entries head_entries_of(const std::vector<std::string>& paths, std::stop_token stop = {}) const;
  // The id of the commit HEAD points at; none on an unborn branch. Throws CommandError.
  std::optional<std::string> head_commit(std::stop_token stop = {}) const;
  // The content of blob `id` as a checkout writes it at `path` (relative to folder()): line-end
  // conversions apply, no filter program runs. Throws CommandError, also for content over
  // `max_bytes`.
  std::string blob_content(const std::string& id, const std::string& path, std::size_t max_bytes,
                           std::stop_token stop = {}) const;
  // Commits exactly `changes` (a path and its new entry; none removes the path) on top of HEAD,
  // with `message` kept as given: a scratch index starts as HEAD's tree and takes only these
  // changes, so what else the staging area holds stays staged and out of the commit. Hooks run
  // as for commit(). The commit's tree is then compared with HEAD's plus `changes`: a hook's
  // change to one of `changes` stays; any other path a hook changed is put back as HEAD had it
  // (HEAD becomes a commit of the same message and parent without it); both are answered. Then
  // the staging area's entries of the changed paths become the committed ones, and no other.
  // Throws CommandError (nothing to commit, a refusing hook, no identity) when no commit was
  // made, StagingAreaError when it was made but the staging area could not be updated.
  HookChanges commit_entries(const std::map<std::string, std::optional<Entry>>& changes,
                             std::string_view message, std::stop_token stop = {}) const;
  // The files of `commit` below folder(). Throws CommandError.
  Entries tree_entries(const std::string& commit, std::stop_token stop = {}) const;
  // The first parent of `commit`; none for a commit without one. Throws CommandError.
  std::optional<std::string> first_parent(const std::string& commit,
                                          std::stop_token stop = {}) const;
  // The message of `commit` as its object holds it. Throws CommandError.
  std::string commit_message(const std::string& commit, std::stop_token stop = {}) const;
  // Sets the staging area's entries of the given paths (relative to folder()); none removes the
  // path. Throws CommandError.
  void stage_entries(const std::map<std::string, std::optional<Entry>>& changes,
                     std::stop_token stop = {}) const;

  // The operation the repository has in progress, which a commit would take part in: "merge",
  // "rebase", "cherry-pick", "revert" or "bisect"; none. Throws CommandError.
  std::optional<std::string> operation_in_progress(std::stop_token stop = {}) const;

  // A file inside the work tree (outside the repository's own .git folders) that the
  // repository's settings are read from, or that an include.path or includeIf.*.path setting
  // names, existing or not; none when there is no such file. Links are judged both as written
  // and as resolved. Throws CommandError (a configuration git cannot read, for one).
  std::optional<std::filesystem::path> settings_file_in_work_tree(std::stop_token stop = {}) const;
  // All such files, in the order git reads them, each once: a file named through a link is
  // named as written and, where the links lead elsewhere in the work tree, where they lead too
  // ("conf/link/x.cfg" and "shared/x.cfg" for a link conf/link -> ../shared).
  std::vector<std::filesystem::path> settings_files_in_work_tree(std::stop_token stop = {}) const;

  // Those of `paths` (relative to folder(), "/" between names) that the repository's ignore
  // rules ignore and that are not tracked. Throws CommandError.
  std::set<std::string> ignored_paths(const std::vector<std::string>& paths,
                                      std::stop_token stop = {}) const;

 private:
  // The submodules of `indexed` (the entries of the index `index_file` within the pathspec
  // `spec`) and the untracked repositories nested in the work tree within `spec`, by their paths
  // relative to folder(), in path order.
  std::vector<std::string> nested_repositories(const Entries& indexed,
                                               const std::filesystem::path& index_file,
                                               const std::vector<std::string>& spec,
                                               std::stop_token stop) const;
  // All the files of `commit`, by their path from the top.
  Entries whole_tree_entries(const std::string& commit, std::stop_token stop) const;
  // Puts `changes`, by paths relative to the folder `from`, into the index `index_file` (the
  // staging area when empty).
  void stage_in_index(const std::map<std::string, std::optional<Entry>>& changes,
                      const std::filesystem::path& index_file, const std::filesystem::path& from,
                      std::stop_token stop) const;
  // Makes HEAD, which is `made`, a commit of `made`'s tree with `entries` (by paths from the
  // top) put in, its message and `parent`.
  void replace_head_commit(const std::string& made, const std::optional<std::string>& parent,
                           const std::map<std::string, std::optional<Entry>>& entries,
                           std::stop_token stop) const;

  Repository(std::filesystem::path folder, std::filesystem::path top, detail::Hardening hardening)
      : folder_(std::move(folder)), top_(std::move(top)), hardening_(std::move(hardening)) {}

  // folder() below the top: "" at the top, else ending in "/".
  std::string prefix(std::stop_token stop) const;
  // The git folder and the common one.
  std::vector<std::string> git_dirs(std::stop_token stop) const;
  // The staging area's file.
  std::filesystem::path index_file(std::stop_token stop) const;

  std::filesystem::path folder_;
  std::filesystem::path top_;
  detail::Hardening hardening_;
  // None when git's answer could not be split into its lines (a folder name holding a line
  // feed): each place is then asked where it is needed.
  std::optional<detail::Places> places_;
};

}  // namespace git
