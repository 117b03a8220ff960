// What the model's readers (view_file, the edit tools' reads, list_folder, the index's summaries)
// get of a project file they opened: what a confined command reads at that name. The user's and
// git's own files (confinement/protected_files.hpp: git's settings files and what they include,
// credential stores and cookie files, the files at the top of the repository's folder and its
// hooks, .vilmeprc) and the user's toolchain settings read where they lie, git's settings and the
// toolchains' rebuilt from the keys a command may see and a credential store empty
// (confined_secrets.hpp, toolchain_settings.hpp: one rebuild for every reader); under any other
// name (a hard link, a bind mount, or a folder bind-mounted elsewhere, whose files are the same
// files) they are refused, and so is everything in vilmep's own folder (.vilmep), the user's
// settings file and a toolchain's settings file commands are not shown, by whatever name, and
// everything below a mount in the project that confined commands never see (the home folder, or
// a folder holding one of those files, bound inside the project: protected_mounts.hpp).
//
// Files are judged by what the opened file is (device and inode, after the open), so that no
// walk of the project is needed; vilmep's own folder is looked through (a bounded walk, once per
// view) only for a file that could be one of its files under another name: one with more than
// one name, or reached through a mount other than the project's, on its device. What such a walk
// found of a file is remembered while the file keeps its count of names and its change time (a
// name made, removed or renamed changes both); a folder moved into vilmep's folder with such a
// file in it changes neither, and is found once the file's names change.
//
//   SecretView view(root);                                   // the files found now
//   files::UniqueFd fd = file.open_regular();
//   if (std::optional<std::string> shown = view.shown_instead(file, fd.get()))
//     read(*shown);                                          // else the file's own bytes
//
// Blocking (a few stats and small reads; worker threads). One view per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/files/unique_fd.hpp"
#include "base/process/confinement.hpp"

#include "vilmep/confinement/protected_files.hpp"
#include "vilmep/confinement/protected_mounts.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep::ai::tools {

class SecretView {
 public:
  // The view of the project at `root`, with the user's files of the home folder $HOME names.
  explicit SecretView(const std::filesystem::path& root);

  // What a reader of the regular file `file` open as `fd` reads instead of its bytes: none when
  // it reads them as they are; the copy a confined command reads there (git's settings rebuilt,
  // a store of credentials empty). Throws ProtectedPathError (write_guard.hpp) naming the path
  // when the file is one of those files under another name, the user's settings file, or one of
  // vilmep's own, and when it may be one of vilmep's own under another name but vilmep's folder
  // is too large to tell; std::system_error when `fd` cannot be examined.
  std::optional<std::string> shown_instead(const ProjectFile& file, int fd);

  // Throws ProtectedPathError when the folder `folder` open as `fd` is vilmep's own folder or
  // one in it, by whatever name.
  void refuse_own_folder(const ProjectFile& folder, int fd);

 private:
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

  // One of the files a command reads only where it lies.
  struct Known {
    std::set<std::filesystem::path> own_paths;  // real paths
    std::string why;                            // "the same file as ~/.gitconfig, a file ..."
    bool never = false;                         // not even there: the user's settings file
  };

  // Throws ProtectedPathError when `file` lies below a mount that confined commands never see, or
  // when the mount table could not be read to tell.
  void refuse_hidden_mount(const ProjectFile& file) const;
  // Whether the file or folder `file` open as `fd`, whose status is `st`, is one of vilmep's
  // own.
  bool in_own_folder(const ProjectFile& file, int fd, const struct stat& st);
  // The identities of vilmep's own folder and every entry in it; none when there are too many.
  const std::optional<std::set<Identity>>& own_identities();
  // The copies a confined command reads, by real path.
  const std::map<std::filesystem::path, std::string>& shown_copies();

  std::filesystem::path root_;
  std::filesystem::path real_root_;
  std::filesystem::path own_folder_;  // real path of .vilmep
  std::vector<ProtectedFile> files_;
  ProtectedMounts mounted_;
  std::vector<process::ReplacedFile> toolchain_copies_;
  std::map<Identity, Known> known_;
  files::UniqueFd root_fd_;
  files::UniqueFd own_fd_;
  std::optional<std::optional<std::set<Identity>>> own_identities_;
  std::optional<std::map<std::filesystem::path, std::string>> shown_copies_;
};

}  // namespace vilmep::ai::tools
