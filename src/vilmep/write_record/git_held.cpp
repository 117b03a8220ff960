#include "vilmep/write_record/git_held.hpp"

#include <exception>
#include <map>

#include "base/git/git.hpp"
#include "base/log/logging.hpp"

namespace vilmep {

GitHeld git_held(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  GitHeld held;
  if (paths.empty()) return held;
  try {
    const git::Repository repo = git::Repository::open(root);
    const git::Entries staged = repo.staged_entries_of(paths);
    const git::Entries head = repo.head_entries_of(paths);
    std::vector<std::string> in_both;
    for (const std::string& path : paths) {
      const auto index = staged.find(path);
      const auto committed = head.find(path);
      if (index != staged.end() || committed != head.end()) held.tracked.insert(path);
      if (index != staged.end() && committed != head.end() && index->second == committed->second)
        in_both.push_back(path);
    }
    const std::map<std::string, std::string> now = repo.blob_ids(in_both);
    for (const std::string& path : in_both) {
      const auto id = now.find(path);
      if (id != now.end() && id->second == staged.at(path).id) held.restorable.insert(path);
    }
    for (const std::string& path : repo.ignored_paths(paths))
      held.restorable.insert(path);
  } catch (const git::NotARepositoryError&) {
    return {};
  } catch (const std::exception& e) {
    logging::get_logger("vilmep.session")
        .warning("Cannot tell what git holds of a command's paths: {}", e.what());
    return {};
  }
  return held;
}

}  // namespace vilmep
