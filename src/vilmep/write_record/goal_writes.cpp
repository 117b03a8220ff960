#include "vilmep/write_record/goal_writes.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

#include "base/crypto/digest.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/path.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/write_record/command_look.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/project_writes.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

// Files larger than this are not read to compare them.
constexpr std::size_t kLargestDigestedFile = std::size_t{64} << 20;

using Digests = std::map<std::string, std::optional<std::string>>;

logging::Logger& goal_writes_log() {
  return logging::get_logger("vilmep.session");
}

// Whether `path` held in `before` what it held in `start` (or neither held it).
bool as_at_start(const WorkTreeSnapshot& start, const WorkTreeSnapshot& before,
                 const std::string& path) {
  const auto then = start.files().find(path);
  const auto now = before.files().find(path);
  if (then == start.files().end() || now == before.files().end())
    return (then == start.files().end()) == (now == before.files().end());
  return then->second == now->second;
}

// Notes `change` at `path`: as the project's output, or as the goal's with the digest the file
// holds now (none when it is gone).
void note_one_write(Issue& issue, const fs::path& root, const WorkTreeChange& change,
                    const std::string& path, bool projects_output) {
  if (projects_output) {
    issue.project_outputs.update([&](std::set<std::string>& paths) { paths.insert(path); });
    return;
  }
  try {
    std::optional<std::string> now;
    if (change.kind != ChangeKind::kDeleted) now = project_file_digest(root, path);
    issue.written_files.update([&](Digests& files) { files[path] = std::move(now); });
    issue.project_outputs.update([&](std::set<std::string>& paths) { paths.erase(path); });
  } catch (const std::exception& e) {
    goal_writes_log().info("Cannot read {} after the command: {}", path, e.what());
  }
}

// The permission bits (07777) of the regular file `path` below `root`; none when no regular
// file is there.
std::optional<std::uint32_t> file_permissions(const fs::path& root, const std::string& path) {
  struct stat status {};
  if (::lstat((root / path).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status.st_mode & 07777;
}

// Whether `path` is an executable regular file in `snapshot`; none when it holds no such file.
std::optional<bool> executable_in(const WorkTreeSnapshot& snapshot, const std::string& path) {
  const auto entry = snapshot.files().find(path);
  if (entry == snapshot.files().end()) return std::nullopt;
  if (entry->second.mode != "100644" && entry->second.mode != "100755") return std::nullopt;
  return entry->second.mode == "100755";
}

// Notes that the goal's command left `path` with the permission bits `now`.
void note_mode(Issue& issue, const std::string& path, std::uint32_t now) {
  issue.modes_set.update([&](std::map<std::string, std::uint32_t>& modes) { modes[path] = now; });
}

// What the command changed, told by a snapshot of the project's files after it against
// `before`, taken just before it: the changes to files that held then what they held at the
// goal's `start`; the mode before of every changed file. Throws as WorkTreeSnapshot::take does;
// none when the two snapshots cannot be compared.
std::optional<CommandLook::Found> compared_snapshots(const Issue& issue, const fs::path& root,
                                                     const WorkTreeSnapshot& start,
                                                     const WorkTreeSnapshot& before,
                                                     std::stop_token stop) {
  const WorkTreeSnapshot after =
      WorkTreeSnapshot::take(root, issue.list_project_files, &before, std::move(stop));
  const std::optional<std::vector<WorkTreeChange>> changes = before.changes_until(after);
  if (!changes) return std::nullopt;
  CommandLook::Found found;
  for (const WorkTreeChange& change : *changes) {
    if (as_at_start(start, before, change.path)) found.taken.push_back(change);
    if (const std::optional<bool> executable = executable_in(before, change.path))
      found.executable_before[change.path] = *executable;
  }
  return found;
}

}  // namespace

std::optional<std::string> project_file_digest(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos)
    throw std::invalid_argument("embedded null byte");
  const fs::path real_root = files::real_path(fs::absolute(root));
  const fs::path resolved = files::real_path(real_root / relative);
  if (!files::is_within(resolved, real_root) || resolved == real_root) {
    throw std::runtime_error("'" + resolved.string() + "' is not in the subpath of '" +
                             real_root.string() + "'");
  }
  if (!files::is_regular_file(resolved)) return std::nullopt;
  const std::optional<std::string> bytes = files::read_file_at_most(resolved, kLargestDigestedFile);
  if (!bytes)
    throw std::runtime_error("larger than " + std::to_string(kLargestDigestedFile) + " bytes");
  return crypto::sha256(*bytes);
}

std::vector<std::string> note_files_as_left(Issue& issue, const fs::path& root,
                                            const std::vector<std::string>& paths) {
  std::vector<std::string> changed;
  for (const std::string& path : paths) {
    try {
      std::optional<std::string> now = project_file_digest(root, path);
      issue.written_files.update([&](Digests& files) {
        if (files[path] != now) changed.push_back(path);
        files[path] = std::move(now);
      });
    } catch (const std::exception& e) {
      goal_writes_log().info("Cannot read {}: {}", path, e.what());
    }
  }
  return changed;
}

void note_goal_write(Issue& issue, std::string_view path,
                     std::optional<std::string_view> contents) {
  std::optional<std::string> digest;
  if (contents) digest = crypto::sha256(*contents);
  issue.written_files.update(
      [&](Digests& files) { files.insert_or_assign(text::normpath(path), std::move(digest)); });
  note_project_writes({std::string(path)});
}

BeforeCommand look_before_command(const Issue& issue, const fs::path& root, std::stop_token stop,
                                  bool snapshot) {
  BeforeCommand before;
  std::set<std::string> own;
  for (const auto& [path, noted] : issue.written_files.get()) {
    own.insert(path);
    try {
      if (project_file_digest(root, path) == noted) before.goal_files.insert(path);
    } catch (const std::exception& e) {
      goal_writes_log().info("Cannot read {} before the command: {}", path, e.what());
    }
  }
  const std::shared_ptr<const WorkTreeSnapshot> start = issue.start_snapshot;
  if (!start || !snapshot) return before;
  try {
    before.look = CommandLook::before(
        root, {.start = start, .start_stats = issue.start_stats, .own = std::move(own)}, stop);
    if (before.look) return before;
    before.files = std::make_shared<const WorkTreeSnapshot>(
        WorkTreeSnapshot::take(root, issue.list_project_files, start.get(), std::move(stop)));
  } catch (const std::exception& e) {
    goal_writes_log().info("Cannot read the project's files before the command: {}", e.what());
  }
  return before;
}

void note_command_writes(Issue& issue, const fs::path& root, const BeforeCommand& before,
                         CommandOrigin origin, std::stop_token stop) {
  std::vector<std::string> written =
      note_files_as_left(issue, root, {before.goal_files.begin(), before.goal_files.end()});
  std::optional<CommandLook::Found> found;
  try {
    if (before.look) {
      found = before.look->after(std::move(stop));
    } else if (const std::shared_ptr<const WorkTreeSnapshot> start = issue.start_snapshot;
               start && before.files) {
      found = compared_snapshots(issue, root, *start, *before.files, std::move(stop));
    }
  } catch (const std::exception& e) {
    goal_writes_log().info("Cannot read the project's files after the command: {}", e.what());
  }
  if (found) {
    for (const WorkTreeChange& change : found->taken)
      written.push_back(change.path);
  }
  note_project_writes(written);
  if (!found) return;
  const Digests noted = issue.written_files.get();
  for (const WorkTreeChange& change : found->taken) {
    if (noted.contains(change.path)) continue;
    note_one_write(issue, root, change, change.path, origin == CommandOrigin::kProject);
  }
  // A mode the command changed is the goal's where the file is: one the goal wrote that held
  // what it left there, or one the command made the goal's just now.
  const Digests goals = issue.written_files.get();
  for (const auto& [path, executable] : found->executable_before) {
    if (!goals.contains(path) || (noted.contains(path) && !before.goal_files.contains(path)))
      continue;
    const std::optional<std::uint32_t> now = file_permissions(root, path);
    if (now && ((*now & S_IXUSR) != 0) != executable) note_mode(issue, path, *now);
  }
}

void note_modes_before(BeforeCommand& before, const fs::path& root,
                       const std::vector<PendingWrite>& pending) {
  for (const PendingWrite& write : pending) {
    if (!write.existed) continue;
    const std::string path = text::normpath(write.path);
    if (const std::optional<std::uint32_t> mode = file_permissions(root, path))
      before.modes[path] = *mode;
  }
}

void note_report_writes(Issue& issue, const fs::path& root, const BeforeCommand& before,
                        const std::vector<WorkTreeChange>& applied, CommandOrigin origin) {
  for (const WorkTreeChange& change : applied) {
    const std::string path = text::normpath(change.path);
    const bool projects_output =
        origin == CommandOrigin::kProject && !before.goal_files.contains(path);
    note_one_write(issue, root, change, path, projects_output);
    const auto was = before.modes.find(path);
    if (projects_output || was == before.modes.end()) continue;
    if (const std::optional<std::uint32_t> now = file_permissions(root, path);
        now && *now != was->second)
      note_mode(issue, path, *now);
  }
}

std::function<bool(const std::string&)> made_by_goal(const Issue& issue) {
  const std::shared_ptr<const ProjectStats> start = issue.start_stats;
  if (!start) return [](const std::string&) { return false; };
  std::set<std::string> written = issue.project_outputs.get();
  for (const auto& [path, digest] : issue.written_files.get())
    written.insert(path);
  return [start, written = std::move(written)](const std::string& path) {
    if (!written.contains(path)) return false;
    // The nearest of the path and its folders that the start status knows of tells.
    for (std::string_view at = path; !at.empty(); at = parent_folder(at)) {
      if (start->known(at)) return !start->at(at).has_value();
    }
    return false;
  };
}

std::function<bool(const std::string&)> ignored_at_goal_start(const Issue& issue) {
  const std::shared_ptr<const ProjectStats> stats = issue.start_stats;
  const std::shared_ptr<const WorkTreeSnapshot> snapshot = issue.start_snapshot;
  if (!stats || !snapshot) return [](const std::string&) { return false; };
  return [stats, snapshot](const std::string& path) {
    return stats->at(path).has_value() && !snapshot->files().contains(path);
  };
}

std::function<bool(const std::string&)> existed_at_goal_start(const Issue& issue) {
  const std::shared_ptr<const ProjectStats> stats = issue.start_stats;
  if (!stats) return [](const std::string&) { return false; };
  return [stats](const std::string& path) { return stats->at(path).has_value(); };
}

std::string describe_replaced_unseen(const std::vector<UnseenChange>& unseen,
                                     const std::vector<WorkTreeChange>& applied) {
  std::set<std::string> landed;
  for (const WorkTreeChange& change : applied)
    landed.insert(text::normpath(change.path));
  std::vector<std::pair<std::string, std::string>> entries;
  for (const UnseenChange& change : unseen) {
    if (!landed.contains(text::normpath(change.path))) continue;
    entries.emplace_back(change.path, change.kept.empty()
                                          ? std::string(" (what it held could not be kept)")
                                          : " (what it held is kept in " +
                                                text::quote_unprintable_name(change.kept) + ")");
  }
  if (entries.empty()) return {};
  const std::string lines = listed_lines(entries);
  return "The command replaced changes to these files made since the goal last read or wrote "
         "them; the command's versions stand, as it may have read what it replaced:" +
         lines + "\nRead them again before you change them further.";
}

std::vector<std::string> files_rewritten_since_goal(const Issue& issue, const fs::path& root) {
  std::vector<std::string> rewritten;
  for (const auto& [path, noted] : issue.written_files.get()) {
    bool same = false;
    try {
      same = project_file_digest(root, path) == noted;
    } catch (const std::exception&) {
      same = false;
    }
    if (!same) rewritten.push_back(path);
  }
  return rewritten;
}

}  // namespace vilmep
