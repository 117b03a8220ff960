// Where git finds the ignore rules of a work tree besides its .gitignore files: the repository's
// info/exclude and the user's core.excludesFile. git itself is asked, so a linked work tree, an
// included configuration or a "~" in the setting are read as git reads them.
//
//   git::IgnoreSources found = git::ignore_sources(project_root);
//   if (found.info_exclude) read(*found.info_exclude);   // patterns count from *found.top
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

namespace git {

struct IgnoreSources {
  // The top of the work tree holding the folder; none outside a repository or without git.
  std::optional<std::filesystem::path> top;
  // The repository's info/exclude (its common folder's, for a linked work tree); none outside a
  // repository. It may not exist.
  std::optional<std::filesystem::path> info_exclude;
  // core.excludesFile with its path expanded, or when it is not set git's default
  // ($XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore); none when neither can be named.
  // It may not exist.
  std::optional<std::filesystem::path> excludes_file;
  // core.ignorecase: git compares the names its ignore files match without regard to case.
  bool ignore_case = false;
};

// The sources of `folder`. Never throws for a folder outside a repository or a missing git
// program (then only the default excludes file is named); throws StoppedError when stopped.
IgnoreSources ignore_sources(const std::filesystem::path& folder, std::stop_token stop = {});

}  // namespace git
