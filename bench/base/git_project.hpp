// Committed git projects for the benchmarks that look at one: a folder of files already written
// made a repository that holds them all in one commit.
//
//   write files below root ...;
//   bench::commit_all(root);
#pragma once

#include <filesystem>

namespace bench {

// Makes the folder `root`, its files already written, a git repository holding them all in one
// commit ("start"), made with an identity of its own. Throws with what git said when it fails.
void commit_all(const std::filesystem::path& root);

}  // namespace bench
