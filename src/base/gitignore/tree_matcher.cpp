/*
 * Decides a path by the deepest folder above it whose rules decide it, and by the root rules when
 * none does; a folder's rules are read on first need and kept for later paths.
 */
#include <utility>

#include "base/gitignore/gitignore.hpp"

namespace gitignore {

TreeMatcher::TreeMatcher(Matcher root, FolderReader read_folder)
    : root_(std::move(root)), read_folder_(std::move(read_folder)) {}

Matcher TreeMatcher::folder_rules(const std::string& folder) const {
  // Held during the read too, so threads never read one folder at the same time, and the reader
  // must not call back into this matcher.
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = folders_.find(folder); it != folders_.end()) return it->second;
  Matcher rules(read_folder_(folder));
  folders_.emplace(folder, rules);
  return rules;
}

bool TreeMatcher::matches(std::string_view path) const {
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  } else if (path.starts_with("./")) {
    path.remove_prefix(2);
  }
  // The folders above the path, deepest first; a folder's path ends at its "/".
  std::string_view inner = path;
  if (inner.ends_with('/')) inner.remove_suffix(1);
  // For "a/b/c" the rules of "a/b/" see "c", then those of "a/" see "b/c".
  for (std::size_t slash = inner.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : inner.rfind('/', slash - 1)) {
    const std::string folder(path.substr(0, slash + 1));
    const Matcher rules = folder_rules(folder);
    if (rules.empty()) continue;
    if (std::optional<bool> decided = rules.decision(path.substr(slash + 1))) return *decided;
  }
  return root_.matches(path);
}

}  // namespace gitignore
