#include "vilmep/goal_pipeline/commit_intent.hpp"

#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/crypto/digest.hpp"
#include "base/git/git.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep::goal_pipeline {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStopped = "\nvilmep was stopped during the goal's commit";

logging::Logger& intent_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

std::string file_name() {
  return std::string(kCommitIntentFile.substr(VILMEP_DIR.size() + 1));
}

// The staging area's entries of the paths `made` changed from `parent`, where they still hold
// what `parent` had, set to what `made` holds.
void stage_what_was_committed(const git::Repository& repo, const std::optional<std::string>& parent,
                              const std::string& made) {
  const git::Entries before = parent ? repo.tree_entries(*parent) : git::Entries{};
  const git::Entries after = repo.tree_entries(made);
  const git::Entries staged = repo.staged_entries();
  const auto entry_in = [](const git::Entries& entries,
                           const std::string& path) -> std::optional<git::Entry> {
    const auto found = entries.find(path);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  };
  std::set<std::string> paths;
  for (const git::Entries* entries : {&before, &after})
    for (const auto& [path, entry] : *entries)
      paths.insert(path);
  std::map<std::string, std::optional<git::Entry>> changes;
  for (const std::string& path : paths) {
    const std::optional<git::Entry> was = entry_in(before, path);
    const std::optional<git::Entry> is = entry_in(after, path);
    if (was != is && entry_in(staged, path) == was) changes.emplace(path, is);
  }
  if (!changes.empty()) repo.stage_entries(changes);
}

// What the note says, once read: the commit that was HEAD and the message's digest.
std::string resolve(const fs::path& root, const json::Json& note) {
  const auto parent_member = note.find("parent");
  const auto digest_member = note.find("message_sha256");
  if (parent_member == note.end() || digest_member == note.end() || !digest_member->is_string() ||
      !(parent_member->is_string() || parent_member->is_null())) {
    return std::string(kStopped) +
           "; whether the commit was made cannot be told: its note in .vilmep is damaged.";
  }
  const std::optional<std::string> parent =
      parent_member->is_string() ? std::optional(parent_member->get<std::string>()) : std::nullopt;
  const git::Repository repo = git::Repository::open(root);
  const std::optional<std::string> head = repo.head_commit();
  if (head == parent) {
    return std::string(kStopped) +
           ", before the commit was made: the goal's changes are in your work tree, not "
           "committed.";
  }
  const bool made =
      head && repo.first_parent(*head) == parent &&
      crypto::sha256_hex(repo.commit_message(*head)) == digest_member->get<std::string>();
  if (!made) {
    return std::string(kStopped) +
           ", and HEAD has moved since: whether the commit was made cannot be told (see git log).";
  }
  std::string said =
      std::string(kStopped) + ", after the commit was made (" + head->substr(0, 12) + ")";
  try {
    stage_what_was_committed(repo, parent, *head);
  } catch (const git::CommandError& e) {
    return said +
           "; git's staging area still shows the committed files' earlier content: " + e.what();
  }
  return said + ": git's staging area now shows it too.";
}

}  // namespace

void record_commit_intent(const fs::path& root, const std::optional<std::string>& parent,
                          std::string_view message) {
  const json::Json note{{"parent", parent ? json::Json(*parent) : json::Json(nullptr)},
                        {"message_sha256", crypto::sha256_hex(message)}};
  write_own_file(root, kCommitIntentFile, note.dump());
}

void clear_commit_intent(const fs::path& root) {
  try {
    const files::UniqueFd folder = open_own_folder(root, VILMEP_DIR, /*create=*/false);
    if (::unlinkat(folder.get(), file_name().c_str(), 0) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "cannot remove the note");
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory)
      intent_log().warning("Cannot remove {}: {}", kCommitIntentFile, e.what());
  } catch (const std::exception& e) {
    intent_log().warning("Cannot remove {}: {}", kCommitIntentFile, e.what());
  }
}

std::optional<std::string> resolve_commit_intent(const fs::path& root) {
  std::string text;
  try {
    text = read_settings_file(root, kCommitIntentFile);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::string(kStopped) + "; whether the commit was made cannot be told: " + e.what() +
           ".";
  } catch (const std::exception& e) {
    return std::string(kStopped) + "; whether the commit was made cannot be told: " + e.what();
  }
  std::string said;
  try {
    const std::optional<json::Json> note = json::try_parse(text);
    said = note && note->is_object()
               ? resolve(root, *note)
               : std::string(kStopped) +
                     "; whether the commit was made cannot be told: its note in .vilmep is "
                     "damaged.";
  } catch (const std::exception& e) {
    said = std::string(kStopped) + "; whether the commit was made cannot be told: " + e.what();
  }
  clear_commit_intent(root);
  return said;
}

}  // namespace vilmep::goal_pipeline
