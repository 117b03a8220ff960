// vilmep's and git's own files for a project: those no confined command may write, nor read under
// another name, recognised by what they are (device and inode) as well as by their paths.
//
//   const std::vector<ProtectedFile> files = protected_files(root);
//   apply.refused_files = refused_files(files, root);            // write_report.hpp
//   const ProtectedNames other = protected_names(root, files);   // protected_names.hpp
//
// They are: the user's settings file ~/.vilmep.json and its .bak, the project's .vilmeprc; every
// file git reads settings from for the project: the system's (/etc/gitconfig, the one beside the
// git program, GIT_CONFIG_SYSTEM), the user's (~/.gitconfig, $XDG_CONFIG_HOME/git/config or
// ~/.config/git/config, GIT_CONFIG_GLOBAL), the repository's (the one git finds from the project
// up, and the one GIT_DIR names: config, config.worktree, each submodule's and linked work tree's)
// and every file their include.path and includeIf.*.path settings name, wherever it lies, to a
// depth of ten; git's credential stores: ~/.git-credentials, $XDG_CONFIG_HOME/git/credentials
// and each file a "credential.helper = store --file <path>" in those files names (relative to
// the project, where git runs the helper), however the helper is written, and the cookie files
// http.cookieFile names; the legacy remote files (remotes/<name>, branches/<name>) of each git
// folder; and the other files git runs or reads in that
// repository's folders: its hooks, its info and the files at their top (HEAD, the index). Every
// includeIf counts, whatever its condition. Each
// is listed once, existing or not; no git runs: the files are read (4 MiB at most each) and
// their settings parsed as git writes them (git/config_redaction.hpp).
//
// Blocking: a few stats and small reads (and a bounded look through the repository's submodules
// and work trees); worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vilmep {

enum class ProtectedKind {
  kUserSettings,
  kProjectSettings,
  kGitSettings,
  kCredentialStore,  // git's credentials, or its cookies
  kGitRemote,        // a legacy remote file
  kRepositoryFile,
};

// What a file of the kind is, in the voice of the refusals: "your settings file", "a file git
// reads its settings from", ...
std::string_view protected_why(ProtectedKind kind);

// What a file is: its device and inode, with what a new name for it (or a lost one) changes.
struct ProtectedStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;  // its count of names
  std::int64_t ctime_ns = 0;
  bool operator==(const ProtectedStatus&) const = default;
};

struct ProtectedFile {
  // Absolute and lexically normal, as git or vilmep names it: links in it are not resolved.
  std::filesystem::path path;
  ProtectedKind kind = ProtectedKind::kGitSettings;
  // The regular file at `path`, links followed; none where there is none.
  std::optional<ProtectedStatus> status;
};

// vilmep's and git's own files for the project at `root`.
std::vector<ProtectedFile> protected_files(const std::filesystem::path& root);

// Why each of `files` that exists is never applied, by (device, inode), for
// ApplyOptions::refused_files: "the same file as ~/.gitconfig, a file git reads its settings
// from". Paths inside the project at `root` are shown from it.
std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> refused_files(
    const std::vector<ProtectedFile>& files, const std::filesystem::path& root);

// The project's own git folder and the folder it shares settings with (they differ in a linked
// work tree: a ".git" file naming its folder, which names the common one); none when `root`
// holds no ".git" folder or file that names one.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> project_git_folders(
    const std::filesystem::path& root);

}  // namespace vilmep
