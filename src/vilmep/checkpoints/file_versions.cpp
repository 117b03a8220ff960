// The goal's record of the file versions its tools read and wrote.
#include "vilmep/checkpoints/file_versions.hpp"

#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>

#include <fcntl.h>

#include "base/crypto/digest.hpp"
#include "base/crypto/encoding.hpp"
#include "base/files/files.hpp"
#include "base/text/path.hpp"

#include "vilmep/session/state.hpp"
#include "vilmep/write_record/goal_writes.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep {
namespace {

// Files larger than this are compared by their status, not read.
constexpr std::size_t kLargestHashedFile = 64 << 20;

bool is_absence(const std::system_error& error) {
  const int code = error.code().value();
  return error.code().category() == std::generic_category() && (code == ENOENT || code == ENOTDIR);
}

// Whether `now` is the version `recorded` names (see holds_version).
bool same_version(const FileVersion& recorded, const FileVersion& now) {
  if (!recorded.exists || !now.exists) return recorded.exists == now.exists;
  if (recorded.sha256) return now.sha256 == recorded.sha256;
  return recorded.stamp && now.stamp == recorded.stamp;
}

std::optional<SeenFile> seen_record(const Issue& issue, const std::string& relative) {
  const std::map<std::string, SeenFile> files = issue.seen_files.get();
  const auto it = files.find(relative);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Whether `now` is what a command the goal ran left at `relative` (write_record/goal_writes.hpp).
bool left_by_goals_command(const Issue& issue, const std::string& relative,
                           const FileVersion& now) {
  const auto written = issue.written_files.get();
  const auto left = written.find(text::normpath(relative));
  return now.sha256 && left != written.end() && left->second == now.sha256;
}

// Whether `now` is what `relative` held at the goal's start; none when that is not known (no
// start record, a file it does not hold, a link, content too large or unreadable). The bytes on
// disk decide: the entry is the very one it was then (its status says so), or, without that
// record, its content is the start snapshot's.
std::optional<bool> holds_base(const Issue& issue, const std::string& relative,
                               const FileVersion& now) {
  if (const std::shared_ptr<const ProjectStats> stats = issue.start_stats;
      stats && stats->known(relative)) {
    const std::optional<EntryIdentity> then = stats->at(relative);
    if (!then || !S_ISREG(then->mode)) return std::nullopt;
    const files::UniqueFd root(
        ::open(get_project_state().project_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return root && stats->unchanged(root.get(), relative);
  }
  const std::shared_ptr<const WorkTreeSnapshot> start = issue.start_snapshot;
  if (!start || !now.sha256) return std::nullopt;
  const auto entry = start->files().find(relative);
  if (entry == start->files().end()) return std::nullopt;
  if (!start->through_git()) {
    constexpr std::string_view kDigest = "sha256:";
    if (!entry->second.id.starts_with(kDigest)) return std::nullopt;
    return entry->second.id.substr(kDigest.size()) == crypto::hex_encode(*now.sha256);
  }
  try {
    const std::optional<std::string> bytes = start->content_of(relative, kLargestHashedFile);
    if (!bytes) return std::nullopt;
    return crypto::sha256(*bytes) == *now.sha256;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether nothing was at `relative` at the goal's start (as its start record knows).
bool made_during_goal(const Issue& issue, const std::string& relative) {
  const std::shared_ptr<const ProjectStats> stats = issue.start_stats;
  return stats && stats->known(relative) && !stats->at(relative);
}

}  // namespace

FileVersion version_of_bytes(std::string_view bytes) {
  return FileVersion{.exists = true, .sha256 = crypto::sha256(bytes), .stamp = std::nullopt};
}

FileVersion version_of_status(const struct stat& info) {
  const auto nanos = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileVersion{
      .exists = true,
      .sha256 = std::nullopt,
      .stamp = std::array<std::int64_t, 5>{
          static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size), nanos(info.st_mtim), nanos(info.st_ctim)}};
}

FileVersion current_version(const ProjectFile& file) {
  files::UniqueFd fd;
  try {
    fd = file.open(O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } catch (const std::system_error& error) {
    if (is_absence(error)) return FileVersion{};
    throw;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), file.given());
  FileVersion version = version_of_status(info);
  if (!S_ISREG(info.st_mode)) return version;
  const std::optional<std::string> bytes =
      files::read_file_at_most(fd.get(), file.given(), kLargestHashedFile);
  if (bytes) version.sha256 = crypto::sha256(*bytes);
  return version;
}

bool holds_version(const ProjectFile& file, const FileVersion& version) {
  return same_version(version, current_version(file));
}

void note_file_read(const ProjectFile& file, const FileVersion& version) {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  issue->seen_files.update([&](auto& files) { files[file.relative()].seen = version; });
}

void note_file_written(const ProjectFile& file, const FileVersion& before,
                       const std::optional<FileVersion>& after) {
  const FileVersion written = after.value_or(FileVersion{});
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  issue->seen_files.update([&](auto& files) {
    SeenFile& record = files[file.relative()];
    const bool knew_before = !before.exists || (record.seen && same_version(*record.seen, before));
    if (knew_before) record.seen = written;
    record.written = written;
  });
}

bool would_lose_update(const ProjectFile& file, const FileVersion& now) {
  if (!now.exists) return false;
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const std::optional<SeenFile> record = seen_record(*issue, file.relative());
  const auto known = [&](const std::optional<FileVersion>& version) {
    return version && same_version(*version, now);
  };
  if (record && (known(record->seen) || known(record->written))) return false;
  if (left_by_goals_command(*issue, file.relative(), now)) return false;
  if (const std::optional<bool> as_base = holds_base(*issue, file.relative(), now))
    return !*as_base;
  return record && (record->seen || record->written);
}

ReadNeed read_needed_before_write(const ProjectFile& file, const FileVersion& now) {
  if (!now.exists) return ReadNeed::kNone;
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const std::optional<SeenFile> record = seen_record(*issue, file.relative());
  const auto known = [&](const std::optional<FileVersion>& version) {
    return version && same_version(*version, now);
  };
  // What a command of the goal left there needs reading too, unlike for the edit tools.
  if (record && (record->seen || record->written))
    return known(record->seen) || known(record->written) ? ReadNeed::kNone : ReadNeed::kReadAgain;
  // Never read nor written by the goal's tools: what the file held at the goal's start (given
  // in the goal's context) may be replaced; whatever changed it since, or made it, is unseen.
  if (const std::optional<bool> as_base = holds_base(*issue, file.relative(), now))
    return *as_base ? ReadNeed::kNone : ReadNeed::kReadAgain;
  return made_during_goal(*issue, file.relative()) ? ReadNeed::kReadAgain : ReadNeed::kNone;
}

bool holds_unseen_change(const Issue& issue, const ProjectFile& file) {
  const std::string& relative = file.relative();
  if (issue.project_outputs.get().contains(text::normpath(relative))) return false;
  const std::optional<SeenFile> record = seen_record(issue, relative);
  const bool written_by_command = issue.written_files.get().contains(text::normpath(relative));
  // The file is read only where the goal's record could know its content (a build's outputs
  // are judged by their status alone).
  if (record || written_by_command) {
    const FileVersion now = current_version(file);
    if (!now.exists) return false;
    const auto known = [&](const std::optional<FileVersion>& version) {
      return version && same_version(*version, now);
    };
    if (record && (known(record->seen) || known(record->written))) return false;
    if (left_by_goals_command(issue, relative, now)) return false;
    if (const std::optional<bool> as_base = holds_base(issue, relative, now)) return !*as_base;
    return made_during_goal(issue, relative);
  }
  const FileVersion unread{.exists = true};
  if (const std::optional<bool> as_base = holds_base(issue, relative, unread)) return !*as_base;
  return made_during_goal(issue, relative);
}

bool still_as_written(const Issue& issue, const std::filesystem::path& root,
                      const std::string& relative) {
  const std::optional<SeenFile> record = seen_record(issue, relative);
  try {
    if (record && record->written &&
        holds_version(ProjectFile::below(root, relative), *record->written)) {
      return true;
    }
    // What a command the goal ran (a formatter, a generator) left there since is the goal's too.
    const auto written = issue.written_files.get();
    const auto after_commands = written.find(text::normpath(relative));
    return after_commands != written.end() &&
           project_file_digest(root, relative) == after_commands->second;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vilmep
