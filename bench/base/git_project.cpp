/*
 * Makes a one-commit repository by running git init, add and commit in that order; the first
 * non-zero exit throws and skips the rest.
 */
#include "git_project.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "base/process/process.hpp"

namespace bench {

namespace {

void git_in(const std::filesystem::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string()});
  const process::Result done = process::run({.argv = args});
  if (done.returncode != 0) throw std::runtime_error("git failed: " + done.err);
}

}  // namespace

void commit_all(const std::filesystem::path& root) {
  git_in(root.parent_path(), {"init", "-q", root.string()});
  git_in(root, {"add", "-A"});
  // The -c settings apply to this one command, so no configured identity is needed.
  git_in(root, {"-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q", "-m",
                "start"});
}

}  // namespace bench
