// Real git repositories in temporary folders for tests, isolated from the user's configuration.
//
//   GitSandbox git;                          // identity and empty configuration, via the env
//   git.init(dir.path());                    // repository on branch "main" with one commit
//   git.run(dir.path(), {"log", "-1", "--format=%B"});
//
// The environment is put back when the sandbox goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

class GitSandbox {
 public:
  GitSandbox();

  // `git -C folder args...`; answers its standard output. Fails the test (and throws) when git
  // ends with a non-zero status.
  std::string run(const std::filesystem::path& folder, const std::vector<std::string>& args);
  // A new repository in `folder` on branch "main" whose first commit holds README.
  void init(const std::filesystem::path& folder);

 private:
  TempDir config_dir_;
  ScopedEnv env_;
};

}  // namespace vilmep::testing
