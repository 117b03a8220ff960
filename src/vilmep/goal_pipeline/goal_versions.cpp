// The goal's versions of its files for the commit, from its kept edits and HEAD.
#include "vilmep/goal_pipeline/goal_versions.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

#include "base/crypto/digest.hpp"
#include "base/log/logging.hpp"
#include "base/text/path.hpp"

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep::goal_pipeline {
namespace {

namespace fs = std::filesystem;

logging::Logger& goal_versions_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

// What the regular file `path` below `root` holds; none when no file is there. Throws when it
// cannot be read, is not a regular file or is too large to keep its edits.
FileContent content_now(const fs::path& root, const std::string& path) {
  const ProjectFile file = ProjectFile::below(root, path);
  const std::optional<struct stat> status = file.status();
  if (!status) return std::nullopt;
  if (!S_ISREG(status->st_mode)) throw std::runtime_error("not a regular file");
  return file.read(kMaxCheckpointFileBytes);
}

// The SHA-256 of `content`; none for no file.
std::optional<std::string> digest_of(const FileContent& content) {
  return content ? std::optional<std::string>(crypto::sha256(*content)) : std::nullopt;
}

}  // namespace

std::map<std::string, GoalVersion> goal_versions(const git::Repository& repo, const Issue& issue,
                                                 const std::vector<WorkTreeChange>& changed,
                                                 const WorkTreeSnapshot& now, const fs::path& root,
                                                 std::stop_token stop) {
  std::map<std::string, GoalVersion> versions;
  const GoalEditLog log(root, goal_checkpoint_ids(issue));
  const auto written = issue.written_files.get();
  for (const WorkTreeChange& change : changed) {
    const std::optional<FileEdits> edits = log.of(change.path);
    if (!edits || edits->whole || edits->edits.empty()) continue;
    try {
      const FileContent here = content_now(root, change.path);
      std::optional<FileContent> commands_left;
      const auto left = written.find(text::normpath(change.path));
      if (left != written.end() && left->second != digest_of(edits->edits.back().after)) {
        if (digest_of(here) != left->second) continue;
        commands_left = here;
      }
      FileContent head;
      if (const auto entry = now.committed().find(change.path); entry != now.committed().end()) {
        if (entry->second.mode != "100644" && entry->second.mode != "100755") continue;
        head = repo.blob_content(entry->second.id, change.path, kMaxCheckpointFileBytes, stop);
      }
      const Merged merged = apply_goal_edits(edits->edits, head, commands_left, stop);
      // The goal's version where the work tree holds none, or none where it holds one: someone
      // else made or removed the file since.
      // A command's version over a change the goal never saw stands whole (it may have read
      // what it replaced).
      const bool replaced_unseen =
          std::any_of(edits->edits.begin(), edits->edits.end(),
                      [](const GoalEdit& edit) { return edit.replaced_unseen; });
      if (!merged.applies && replaced_unseen) continue;
      if (!merged.applies || merged.content.has_value() != here.has_value()) {
        versions[change.path] = GoalVersion{};
        continue;
      }
      // The commit holds no line the work tree no longer has: where someone changed the goal's
      // lines since it wrote them, the file is left out.
      const Standing standing = goal_version_standing(head, merged.content, here, stop);
      if (standing != Standing::kStands) {
        versions[change.path] = GoalVersion{.unless = standing == Standing::kWholeChanged
                                                          ? LeftOutReason::kOtherWriter
                                                          : LeftOutReason::kEditsOverlap};
        continue;
      }
      GoalVersion version{.applies = true};
      if (merged.content) version.blob = repo.write_blob(change.path, *merged.content, stop);
      versions[change.path] = std::move(version);
    } catch (const git::StoppedError&) {
      throw;
    } catch (const std::exception& e) {
      goal_versions_log().info("The goal's edits of {} are judged whole: {}", change.path,
                               e.what());
    }
  }
  return versions;
}

}  // namespace vilmep::goal_pipeline
