/*
 * Runs real git commands cut off from the settings of the machine and user running the tests. The
 * constructor sets up the environment that later git processes inherit, so it must come before any
 * of them.
 */
#include "tests/support/git_sandbox.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/process/process.hpp"

namespace vilmep::testing {

GitSandbox::GitSandbox() {
  write_file(config_dir_ / "gitconfig", "");
  env_.set("GIT_CONFIG_GLOBAL", (config_dir_ / "gitconfig").string());
  env_.set("GIT_CONFIG_NOSYSTEM", "1");
  env_.set("GIT_AUTHOR_NAME", "Test Author");
  env_.set("GIT_AUTHOR_EMAIL", "author@example.com");
  env_.set("GIT_COMMITTER_NAME", "Test Committer");
  env_.set("GIT_COMMITTER_EMAIL", "committer@example.com");
  // These variables would point git at another repository or index, or change how it searches for
  // one, despite the folder given with -C.
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES"}) {
    env_.unset(name);
  }
}

std::string GitSandbox::run(const std::filesystem::path& folder,
                            const std::vector<std::string>& args) {
  process::Options options{.argv = {"git", "-C", folder.string()}};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  const process::Result result = process::run(options);
  // Marks the test as failed with git's own message, then throws so later steps don't run on a
  // half-made repository. `args` must not be empty.
  if (result.returncode != 0) {
    ADD_FAILURE() << "git " << args.front() << " failed: " << result.err;
    throw std::runtime_error("git failed");
  }
  return result.out;
}

void GitSandbox::init(const std::filesystem::path& folder) {
  // Names the branch, so the result doesn't depend on git's default. The folder must already exist
  // for -C.
  run(folder, {"init", "-q", "-b", "main"});
  write_file(folder / "README", "readme\n");
  run(folder, {"add", "README"});
  run(folder, {"commit", "-q", "-m", "first"});
}

}  // namespace vilmep::testing
