// The folders outside the project that a confined command of it reads: where the user keeps
// toolchains (the usual folders in the home folder, PATH folders and where the programs in them
// lead, the root of a version manager whose shims folder is in PATH, an activated virtualenv or
// conda environment and the Python it was made from, and a virtualenv whose `bin` folder is in
// PATH, activated or not), the folders the settings name, and the
// workspace or repository that encloses the project. Each is judged by its real path, never by
// how it is written: none that is the home folder, holds it, or holds the user's settings file is
// read (a PATH entry "~/link/" where ~/link leads to the home folder is the home folder). Secrets
// inside them (cargo's credentials) are hidden; the toolchains' settings files are shown without
// theirs (toolchain_settings.hpp).
//
//   const FolderJudge judge(home, {home / ".vilmep.json"});
//   ReadFolders found = find_read_folders(sources_from_environment(home, real_root), judge);
//
// Blocking: examines the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vilmep {

// A folder judged and left out of what a confined command sees, and why.
struct LeftOutFolder {
  std::string path;  // as it was given
  std::string what;  // "a PATH folder", "a folder of \"read_folders\""
  std::string why;   // "it holds your home folder"
  bool operator==(const LeftOutFolder&) const = default;
};

class FolderJudge {
 public:
  // `home`: the home folder; `settings_files`: the user's settings files, each at any path.
  FolderJudge(const std::filesystem::path& home, const std::vector<std::filesystem::path>& files);
  // Why the folder whose real path is `real` may not be shown to a confined command; none when
  // it may.
  std::optional<std::string> refusal(const std::filesystem::path& real) const;
  const std::filesystem::path& real_home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::vector<std::filesystem::path> settings_files_;
};

// Where folders to read come from.
struct FolderSources {
  std::filesystem::path home;             // the home folder as HOME names it
  std::filesystem::path real_root;        // the project's real path
  std::string path_variable;              // PATH
  std::string virtual_env;                // VIRTUAL_ENV
  std::string conda_prefix;               // CONDA_PREFIX
  std::string cargo_home;                 // CARGO_HOME
  std::vector<std::string> read_folders;  // the "read_folders" setting
  // Folders that enclose the project: its workspace's or repository's root, the git folders a
  // ".git" file in it names (workspace_roots.hpp).
  std::vector<std::filesystem::path> enclosing;
};

// The sources of this process's environment.
FolderSources sources_from_environment(const std::filesystem::path& home,
                                       const std::filesystem::path& real_root);

struct ReadFolders {
  // Real paths, each then followed by the paths as written that lead to it (a link is shown as
  // the same link).
  std::vector<std::string> read;
  std::vector<std::string> hidden;  // real paths of secrets inside them
  std::vector<LeftOutFolder> left_out;
};

// The folders to read beyond `shown` (what a confined command sees anyway: the system's folders
// and the project, as written and as real paths), judged by `judge`.
ReadFolders find_read_folders(const FolderSources& sources, const FolderJudge& judge,
                              const std::vector<std::filesystem::path>& shown);

// The usual toolchain folder of the home folder `home` (~/.cargo, ~/.rustup, ~/go, ~/.pyenv, ...)
// that holds `path`; none when none does. What they hold, the user's own tools run.
std::optional<std::filesystem::path> home_toolchain_holding(const std::filesystem::path& home,
                                                            const std::filesystem::path& path);

// The folders of `folders` (the "write_folders" setting) that `judge` lets a confined command
// write, as their real paths; the others are added to `left_out`.
std::vector<std::string> judged_write_folders(const std::vector<std::string>& folders,
                                              const FolderJudge& judge,
                                              std::vector<LeftOutFolder>& left_out);

}  // namespace vilmep
