#include "vilmep/goal_pipeline/gone_changes.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/crypto/digest.hpp"
#include "base/git/git.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/write_record/goal_writes.hpp"
#include "vilmep/write_record/path_lines.hpp"

namespace vilmep::goal_pipeline {
namespace {

// The stashes looked in, newest first.
constexpr int kStashesLooked = 10;
// The largest version read back from a stash.
constexpr std::size_t kLargestStashed = std::size_t{64} << 20;

logging::Logger& gone_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

// For each of `wanted` (a path and the SHA-256 the goal left there), the newest stash that holds
// that version of it.
std::map<std::string, std::string> find_in_stashes(
    const std::filesystem::path& root, const std::map<std::string, std::string>& wanted) {
  std::map<std::string, std::string> found;
  if (wanted.empty()) return found;
  try {
    const git::Repository repo = git::Repository::open(root);
    for (int n = 0; n < kStashesLooked && found.size() < wanted.size(); ++n) {
      const std::string stash = "stash@{" + std::to_string(n) + "}";
      git::Entries entries;
      try {
        entries = repo.tree_entries(stash);
      } catch (const git::CommandError&) {
        break;  // no more stashes
      }
      for (const auto& [path, digest] : wanted) {
        const auto entry = entries.find(path);
        if (found.contains(path) || entry == entries.end()) continue;
        if (crypto::sha256(repo.blob_content(entry->second.id, path, kLargestStashed)) == digest)
          found.emplace(path, stash);
      }
    }
  } catch (...) {
    aio::rethrow_if_cancelled();
    gone_log().info("Cannot look for the goal's changes in the stashes: {}",
                    aio::error_message(std::current_exception()));
  }
  return found;
}

}  // namespace

std::vector<GoneChange> gone_changes(const Issue& issue, const GoalChanges& changes,
                                     const std::filesystem::path& root) {
  std::set<std::string> still;
  for (const WorkTreeChange& change : changes.changed)
    still.insert(change.path);
  const auto written = issue.written_files.get();
  std::vector<GoneChange> gone;
  // The goal's versions to look for, by path.
  std::map<std::string, std::string> versions;
  for (const std::string& path : files_rewritten_since_goal(issue, root)) {
    if (still.contains(path)) continue;
    gone.push_back({path, "", ""});
    const auto noted = written.find(path);
    if (noted != written.end() && noted->second) versions.emplace(path, *noted->second);
  }
  if (gone.empty()) return gone;
  const std::map<std::string, std::string> stashed = find_in_stashes(root, versions);
  // A file made by another hand since the goal began that holds the goal's version: moved there.
  std::map<std::string, std::string> moved;
  for (const WorkTreeChange& other : changes.others) {
    if (versions.empty()) break;
    if (other.kind == ChangeKind::kDeleted) continue;
    std::optional<std::string> digest;
    try {
      digest = project_file_digest(root, other.path);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& [path, version] : versions)
      if (digest == version && !moved.contains(path)) moved.emplace(path, other.path);
  }
  for (GoneChange& change : gone) {
    if (const auto it = stashed.find(change.path); it != stashed.end())
      change.in_stash = it->second;
    if (const auto it = moved.find(change.path); it != moved.end()) change.moved_to = it->second;
  }
  return gone;
}

std::string describe_gone(const std::vector<GoneChange>& gone) {
  if (gone.empty()) return {};
  std::vector<std::pair<std::string, std::string>> entries;
  for (const GoneChange& change : gone) {
    std::string note;
    if (!change.moved_to.empty())
      note = " (moved to " + text::quote_unprintable_name(change.moved_to) + ")";
    if (!change.in_stash.empty()) note = " (its version is in your stash: " + change.in_stash + ")";
    entries.emplace_back(change.path, std::move(note));
  }
  return "\nThe goal's changes to these files are no longer in the work tree (stashed, reset or "
         "moved since the goal wrote them):" +
         listed_lines(entries);
}

}  // namespace vilmep::goal_pipeline
