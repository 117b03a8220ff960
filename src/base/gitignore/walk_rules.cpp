/*
 * Judges the entries of a folder walk, with one immutable object for each folder entered. The
 * lists shared by the whole walk stand before and after a chain of levels, which leads from the
 * deepest folder with patterns up to the root. The first list that decides an entry wins. Entering
 * a folder links a new level to the parent's chain, so sibling folders share what lies above them.
 */
#include <algorithm>
#include <utility>

#include "base/gitignore/gitignore.hpp"

namespace gitignore {

namespace {

// Counts on the folder's path ending in "/": "a/b/" gives 2, an empty path 0.
std::size_t names_in(std::string_view folder) {
  return static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/'));
}

}  // namespace

std::shared_ptr<const WalkRules> WalkRules::root(std::vector<Matcher> first, Matcher root_file,
                                                 std::vector<Outer> last, Reading reading) {
  auto shared = std::make_shared<Shared>();
  shared->reading = reading;
  shared->first = std::move(first);
  // Counted before the move below empties the list; decision() reads both by the same index.
  for (const Outer& outer : last)
    shared->last_depths.push_back(names_in(outer.prefix));
  shared->last = std::move(last);
  std::shared_ptr<const Level> level;
  if (!root_file.empty()) level = std::make_shared<const Level>(Level{std::move(root_file)});
  return std::shared_ptr<const WalkRules>(new WalkRules(std::move(shared), std::move(level), 0));
}

std::shared_ptr<const WalkRules> WalkRules::enter(std::string_view folder,
                                                  const std::vector<std::string>& own) const {
  const std::size_t depth = names_in(folder);
  std::shared_ptr<const Level> level = level_;
  if (!own.empty()) {
    Matcher rules(own, shared_->reading);
    if (!rules.empty())
      level = std::make_shared<const Level>(Level{std::move(rules), folder.size(), depth, level_});
  }
  return std::shared_ptr<const WalkRules>(new WalkRules(shared_, std::move(level), depth));
}

std::optional<bool> WalkRules::decision(std::string_view path, WalkCost* cost) const {
  // The path must name an entry directly inside this folder, since its names are not counted here.
  const std::size_t elements = depth_ + 1;
  for (const Matcher& list : shared_->first) {
    if (std::optional<bool> decided = list.walk_decision(path, elements, cost)) return decided;
  }
  // For "a/b/c" judged from "a/b/", elements is 3; the level of "a/" cuts 2 bytes and 1 name, so
  // its rules see "b/c" with 2.
  for (const Level* level = level_.get(); level != nullptr; level = level->above.get()) {
    if (std::optional<bool> decided =
            level->rules.walk_decision(path.substr(level->prefix), elements - level->depth, cost))
      return decided;
  }
  for (std::size_t i = 0; i < shared_->last.size(); ++i) {
    const Outer& outer = shared_->last[i];
    const std::optional<bool> decided =
        outer.prefix.empty() ? outer.rules.walk_decision(path, elements, cost)
                             : outer.rules.walk_decision(outer.prefix + std::string(path),
                                                         elements + shared_->last_depths[i], cost);
    if (decided) return decided;
  }
  return std::nullopt;
}

}  // namespace gitignore
