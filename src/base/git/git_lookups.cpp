// The look-ups of git.hpp that need no Repository: the global identity and where the repository
// of a folder lies.
#include <utility>

#include "base/git/git.hpp"
#include "base/git/git_call.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace git {

namespace {

// The value of a global setting; "" when it is not set.
std::string global_setting(const std::string& key, std::stop_token stop) {
  const process::Result result =
      detail::run_git({}, {.subcommand = "config", .args = {"--global", "--get", key}}, stop);
  if (result.returncode != 0) return "";
  return text::strip(text::to_valid_utf8(result.out));
}

}  // namespace

Identity global_identity(std::stop_token stop) {
  return {global_setting("user.name", stop), global_setting("user.email", std::move(stop))};
}

std::optional<RepositoryFolders> repository_folders(const std::filesystem::path& folder,
                                                    std::stop_token stop) {
  const detail::Call call{
      .subcommand = "rev-parse",
      .args = {"--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"},
      .c_locale = true};
  const process::Result result = detail::run_git(folder, call, std::move(stop));
  if (result.returncode != 0) return std::nullopt;
  const std::vector<std::string> found = detail::lines(result.out);
  if (found.size() != 3) return std::nullopt;
  return RepositoryFolders{found[0], found[1], found[2]};
}

}  // namespace git
