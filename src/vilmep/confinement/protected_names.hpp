// The other names in a project of vilmep's and git's own files (protected_files.hpp): a file with
// more than one name (a hard link) may have one in the project, which a confined command would
// read (and its write report write) as one of the project's files. The confinement hides each.
//
//   const ProtectedNames other = protected_names(root, protected_files(root));
//   for (const std::string& name : other.names) confinement.hidden.push_back(root / name);
//
// A symbolic link needs no hiding: inside the confinement it leads where its target's path does,
// to what is shown there (the blanked copy of .git/config, a hidden name, the command's own home
// for a path in the home folder) or to nothing.
//
// They are found by a walk of the project, made only when such a file has more than one name.
// It looks at every entry but vilmep's own folder (.vilmep at the root), follows no link, and
// looks closer only at the files of folders on the device of such a file (a hard link never
// leaves its file system). Its own paths are not other names (.git/config is the repository's
// settings wherever another name of it lies). The walk is bounded (NameSearchBounds): where it
// stops early (too many entries, too long, a folder it cannot read, folders nested too deep, too
// many names), `problem` says which files may have names it did not reach; commands then do not
// run confined without a person's yes (check_project_confinement, confinement.hpp), as the
// confinement cannot keep its word there.
//
// What a walk found holds for the project while each such file keeps its device, inode, count of
// names and change time (a name made or removed changes both) and each name found still is that
// file (a folder renamed around one moves it and leaves the file as it was): the next search
// answers from it without a walk; a walk that ran out of time (a busy machine) is made again at
// the next search. A folder holding a name of such a file moved into the project
// from outside changes none of these: it is found when one of them changes, or at vilmep's next
// start.
//
// Thread-safe (one search at a time); blocking: worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "vilmep/confinement/protected_files.hpp"

namespace vilmep {

struct ProtectedNames {
  // Relative to the project's real path, "/" between names, in path order.
  std::vector<std::string> names;
  // Why some names may be missing (the walk stopped early), for the user; "" when it read the
  // whole project.
  std::string problem;
};

struct NameSearchBounds {
  std::size_t max_entries = 2'000'000;
  std::chrono::milliseconds max_time{10'000};
  std::size_t max_names = 1000;
  bool operator==(const NameSearchBounds&) const = default;
};

// The other names of `files` in the project at `root`.
ProtectedNames protected_names(const std::filesystem::path& root,
                               const std::vector<ProtectedFile>& files,
                               const NameSearchBounds& bounds = {});

// How many walks protected_names has made in this process.
std::size_t protected_name_searches();

}  // namespace vilmep
