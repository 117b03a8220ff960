// Reverting the project to the current checkpoint. The checkpoint is read from its open folder
// (reached through no link); a copy is used only while it matches what was recorded when it was
// taken, what a file holds is kept before it is replaced or deleted, and a restore writes a
// temporary file that it renames over the file.
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/aio/thread.hpp"
#include "base/crypto/digest.hpp"
#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/text/path.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/goal_writes.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/path_lines.hpp"

namespace vilmep {

namespace fs = std::filesystem;

using internal::checkpoint_log;

namespace {

constexpr int kMostKeptFolders = 1000;
constexpr std::string_view kKeptFolderPrefix = "replaced-";

// Why a file the revert would change is left as it is, or empty when the revert may change it:
// it must still hold what the goal's tools last wrote there.
std::string revert_refusal(const Issue& issue, const fs::path& project_root,
                           const std::string& relative) {
  if (still_as_written(issue, project_root, relative)) return {};
  const std::map<std::string, SeenFile> seen = issue.seen_files.get();
  const auto it = seen.find(relative);
  if (it != seen.end() && it->second.written) return "changed since the goal wrote it";
  return "not written by the goal's file tools";
}

// Why the entry at `target` is not a file a revert may replace or delete: it became a link, a
// folder or another kind of entry, or a folder on its way became a link; "" when it is a regular
// file or absent.
std::string kind_refusal(const ProjectFile& target) {
  std::optional<struct stat> status;
  try {
    status = target.status();
  } catch (const std::exception&) {
    return "a folder on its way is now a symbolic link";
  }
  if (!status || S_ISREG(status->st_mode)) return {};
  return "it is now " + std::string(files::file_type_name(status->st_mode));
}

// Why the recorded `relative`, which held no link when it was recorded, no longer leads to its
// own entry (`vetted` is where it leads now): the entry itself or a folder on its way became a
// symbolic link; "" when it still does.
std::string link_refusal(const fs::path& project_root, const std::string& relative,
                         const ProjectFilePath& vetted) {
  if (vetted.relative == fs::path(relative).lexically_normal().generic_string()) return {};
  struct stat status {};
  if (::lstat((project_root / relative).c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    return "it is now a symbolic link";
  return "a folder on its way is now a symbolic link";
}

// Why the recorded `relative` that validate_project_filepath refused leads out of the project:
// it, or a folder on its way, became a symbolic link that leads out (not followed); "" when the
// path itself is not one of the project's (absolute, or leaving it by "..").
std::string leads_out_refusal(const fs::path& project_root, const std::string& relative) {
  const fs::path path = fs::path(relative).lexically_normal();
  if (path.empty() || path.is_absolute() || *path.begin() == "..") return {};
  fs::path walked = project_root;
  for (const fs::path& name : path) {
    walked /= name;
    struct stat status {};
    if (::lstat(walked.c_str(), &status) != 0) return {};
    if (S_ISLNK(status.st_mode)) {
      return walked == project_root / path
                 ? "it is now a symbolic link that leads out of the project, not followed"
                 : "a folder on its way is now a symbolic link that leads out of the project, "
                   "not followed";
    }
  }
  return {};
}

// The project paths, in order, whose copies the goal's record holds for checkpoint `id`.
std::vector<std::string> copied_paths(const Issue& issue, const std::string& id) {
  std::vector<std::string> paths;
  const std::string prefix = id + "/";
  for (const auto& [key, copy] : issue.checkpoint_copies.get()) {
    if (key.starts_with(prefix)) paths.push_back(key.substr(prefix.size()));
  }
  return paths;
}

// The reverted files whose staging-area entry holds what the goal left there (`written`, before
// the revert); empty outside a repository or when git cannot tell.
std::vector<std::string> staged_goal_versions(
    const fs::path& project_root, const std::vector<std::string>& reverted,
    const std::map<std::string, std::optional<std::string>>& written) {
  std::vector<std::string> staged;
  try {
    const git::Repository repo = git::Repository::open(project_root);
    const git::Entries entries = repo.staged_entries_of(reverted);
    const git::Entries head = repo.head_entries_of(reverted);
    for (const std::string& path : reverted) {
      const auto goal = written.find(path);
      const auto entry = entries.find(path);
      if (goal == written.end() || !goal->second || entry == entries.end()) continue;
      // What HEAD holds is no change of the goal's (its change was the mode alone, say).
      const auto committed = head.find(path);
      if (committed != head.end() && committed->second.id == entry->second.id) continue;
      const std::string bytes = repo.blob_content(entry->second.id, path, kMaxCheckpointFileBytes);
      if (crypto::sha256(bytes) == *goal->second) staged.push_back(path);
    }
  } catch (const std::exception& e) {
    checkpoint_log().debug("Cannot tell what the staging area holds of the reverted files: {}",
                           e.what());
  }
  return staged;
}

// The reason of a failed file-system step, without the path the error names.
std::string reason_of(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return system->code().message();
  return error.what();
}

// A checkpoint copy as it may be used: its bytes and its status.
struct UsableCopy {
  std::string bytes;
  struct stat status {};
};

// The copy `relative` of the open checkpoint when it is a regular file with no other link that
// still holds what was recorded when it was taken; else why not (in `why`).
std::optional<UsableCopy> usable_copy(int checkpoint_fd, const std::string& relative,
                                      const CheckpointCopy& recorded, std::string* why) {
  const std::string path = std::string(CHECKPOINT_FILES_DIR) + "/" + relative;
  files::UniqueFd fd;
  try {
    fd = files::open_beneath(checkpoint_fd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    *why = code == ENOENT || code == ENOTDIR ? "its checkpoint copy is missing"
           : code == ELOOP || code == EXDEV
               ? "its checkpoint copy is a symbolic link"
               : "its checkpoint copy cannot be read: " + e.code().message();
    return std::nullopt;
  }
  UsableCopy copy;
  if (::fstat(fd.get(), &copy.status) != 0) {
    *why = "its checkpoint copy cannot be read: " +
           std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  if (!S_ISREG(copy.status.st_mode)) {
    *why = fmt::format("its checkpoint copy is {}, not a regular file",
                       files::file_type_name(copy.status.st_mode));
    return std::nullopt;
  }
  if (copy.status.st_nlink > 1) {
    *why = fmt::format("its checkpoint copy has {} hard links, so it may be another file's",
                       copy.status.st_nlink);
    return std::nullopt;
  }
  constexpr std::string_view kChanged = "its checkpoint copy changed after it was taken";
  if (static_cast<std::uint64_t>(copy.status.st_size) != recorded.size) {
    *why = kChanged;
    return std::nullopt;
  }
  try {
    copy.bytes = files::read_regular_file(fd.get(), path, kMaxCheckpointFileBytes);
  } catch (const std::exception& e) {
    *why = "its checkpoint copy cannot be read: " + reason_of(e);
    return std::nullopt;
  }
  if (copy.bytes.size() != recorded.size || crypto::sha256(copy.bytes) != recorded.sha256) {
    *why = kChanged;
    return std::nullopt;
  }
  return copy;
}

// The path of an entry of a set of paths or of a map keyed by them.
const std::string& entry_path(const std::string& path) {
  return path;
}
template <class Value>
const std::string& entry_path(const std::pair<const std::string, Value>& entry) {
  return entry.first;
}

// What taking the goal's edits kept in a checkpoint out of a file makes of it.
struct Undo {
  enum Kind {
    kWhole,   // they do not tell (no complete record of them in that checkpoint, a file that
              // cannot be read, a command of the goal whose change since is not known): the file
              // is judged whole
    kDone,    // an earlier revert took them all out and the file holds what it left: nothing is
              // left to undo
    kMerged,  // `merged` says
  } kind = kWhole;
  Merged merged;
  bool all = false;  // they are all the goal's edits of the file: none is left once they are out
};

// What the file at `relative` holds once the goal's edits kept in checkpoint `id` are taken out
// of what it holds now (goal_edits.hpp).
Undo undone_by_edits(const GoalEditLog& log, const Issue& issue, const fs::path& project_root,
                     const std::string& relative, const std::string& id) {
  const std::optional<FileEdits> edits = log.of(relative);
  if (!edits || edits->whole) return {};
  std::vector<GoalEdit> ours;
  for (const GoalEdit& edit : edits->edits)
    if (edit.checkpoint_id == id) ours.push_back(edit);
  if (ours.empty() && edits->reverted_in.contains(id)) {
    // Nothing is left to undo while the file holds what that revert left there.
    try {
      const auto edited = issue.edited_files.get();
      const auto left = edited.find(text::normpath(relative));
      if (left != edited.end() && project_file_digest(project_root, relative) == left->second)
        return {.kind = Undo::kDone};
    } catch (const std::exception& e) {
      checkpoint_log().info("Cannot read '{}' before the revert: {}", relative, e.what());
    }
    return {};
  }
  if (ours.empty() || ours.front().goals_gap) return {};
  try {
    const ProjectFile file = ProjectFile::below(project_root, relative);
    const std::optional<struct stat> status = file.status();
    if (status && !S_ISREG(status->st_mode)) return {};
    const FileContent now =
        status ? FileContent(file.read(kMaxCheckpointFileBytes)) : FileContent();
    const auto digest = [](const FileContent& content) {
      return content ? std::optional<std::string>(crypto::sha256(*content)) : std::nullopt;
    };
    std::optional<FileContent> commands_left;
    const auto written = issue.written_files.get();
    const auto left = written.find(text::normpath(relative));
    if (left != written.end() && left->second != digest(ours.back().after)) {
      if (digest(now) != left->second) return {};
      commands_left = now;
    }
    return {.kind = Undo::kMerged,
            .merged = undo_goal_edits(ours, now, commands_left),
            .all = ours.size() == edits->edits.size()};
  } catch (const std::exception& e) {
    checkpoint_log().info("The goal's edits of '{}' are judged whole: {}", relative, e.what());
    return {};
  }
}

// The permission bits a restored file gets: those it has now (a chmod of yours stays), unless
// it still has those the goal's own command left, the file is gone, or the goal's start was not
// taken (its commands' mode changes are then not known): then those of its copy.
mode_t restored_mode(const Issue& issue, const ProjectFile& target, mode_t copy_mode) {
  const std::optional<struct stat> status = target.status();
  if (!status || !S_ISREG(status->st_mode) || !issue.start_snapshot) return copy_mode;
  const mode_t now = status->st_mode & 07777;
  const auto modes = issue.modes_set.get();
  const auto set = modes.find(text::normpath(target.relative()));
  return set != modes.end() && set->second == now ? copy_mode : now;
}

// Notes in `outcome` the mode a revert puts back on `target` (`mode`), where it has another now.
void note_mode_put_back(const ProjectFile& target, mode_t mode, RevertOutcome& outcome) {
  const std::optional<struct stat> status = target.status();
  if (status && S_ISREG(status->st_mode) && (status->st_mode & 07777) != mode)
    outcome.modes_put_back[target.relative()] = {status->st_mode & 07777, mode};
}

// Keeps what the regular file `target` holds now, unless that is `unless` (nothing would be
// lost). Throws what reading or keeping throws.
void keep_current(const ProjectFile& target, KeptContents& kept,
                  const std::optional<std::string_view>& unless) {
  const std::optional<struct stat> status = target.status();
  if (!status || !S_ISREG(status->st_mode)) return;
  const std::string current = target.read(kMaxCheckpointFileBytes);
  if (unless && current == *unless) return;
  kept.keep(target.relative(), current);
}

// The lines of files and why each is named.
std::string with_causes(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [path, why] : files)
    entries.emplace_back(path, " (" + why + ")");
  return listed_lines(entries);
}

}  // namespace

void KeptContents::keep(const std::string& relative, std::string_view bytes) {
  for (int n = 1; folder_name_.empty(); ++n) {
    if (n > kMostKeptFolders) throw std::system_error(EEXIST, std::generic_category(), id_);
    const std::string name = std::string(kKeptFolderPrefix) + std::to_string(n);
    if (::mkdirat(checkpoint_fd_, name.c_str(), 0700) == 0) {
      folder_name_ = name;
    } else if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), name);
    }
  }
  const files::UniqueFd base =
      files::open_beneath(checkpoint_fd_, folder_name_, O_RDONLY | O_DIRECTORY);
  const std::size_t slash = relative.rfind('/');
  const files::UniqueFd folder = files::make_folders_beneath(
      base.get(), slash == std::string::npos ? std::string_view()
                                             : std::string_view(relative).substr(0, slash));
  files::write_atomic_at(folder.get(),
                         slash == std::string::npos ? relative : relative.substr(slash + 1), bytes,
                         {.new_file_mode = 0600});
  kept_any_ = true;
}

std::string KeptContents::shown_folder() const {
  if (!kept_any_) return {};
  return internal::shown_checkpoint_path(id_, folder_name_);
}

std::string describe_revert(const RevertOutcome& outcome) {
  std::string lines;
  if (!outcome.reverted.empty()) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& path : outcome.reverted) {
      const auto mode = outcome.modes_put_back.find(path);
      entries.emplace_back(path, mode == outcome.modes_put_back.end()
                                     ? std::string()
                                     : fmt::format(" (its mode {:o} back to {:o})",
                                                   mode->second.first, mode->second.second));
    }
    lines += "\nUndid the goal step's changes to:" + listed_lines(entries);
  }
  if (!outcome.kept_in.empty()) {
    lines += "\nWhat the files held before this undo is kept in " + outcome.kept_in + " (" +
             std::string(kKeptTerm) + ").";
  }
  if (!outcome.left_alone.empty()) {
    lines += "\nLeft as they are, so that no one else's change is lost:" +
             with_causes(outcome.left_alone);
  }
  if (!outcome.failed.empty()) {
    lines += "\nCould not undo the goal step's changes to (left as they are):" +
             with_causes(outcome.failed);
  }
  if (!outcome.still_staged.empty()) {
    lines +=
        "\nYour staging area still holds the goal's change to these files (git restore "
        "--staged <file> drops it there):" +
        listed_lines(outcome.still_staged);
  }
  if (!outcome.unused_checkpoint.empty()) {
    lines += "\nNothing was restored: " + text::strip_control_sequences(outcome.unused_checkpoint) +
             (outcome.unused_checkpoint.ends_with('.') ? "" : ".");
    if (!outcome.stays.empty())
      lines += "\nThe goal step's changes to these files stay:" + listed_lines(outcome.stays);
  }
  return lines;
}

void _restore_checkpoint_file(const std::string& relative, const CheckpointCopy& recorded,
                              int checkpoint_fd, const fs::path& project_root, const Issue& issue,
                              const GoalEditLog& edits, const std::string& id, KeptContents& kept,
                              RevertOutcome& outcome, std::set<std::string>& no_longer_goals) {
  const std::optional<ProjectFilePath> destination =
      validate_project_filepath(project_root, relative);
  if (!destination) {
    if (const std::string why = leads_out_refusal(project_root, relative); !why.empty())
      outcome.left_alone.emplace_back(relative, why);
    return;
  }
  if (const std::string why = link_refusal(project_root, relative, *destination); !why.empty()) {
    checkpoint_log().warning("Not restoring '{}': {}.", relative, why);
    outcome.left_alone.emplace_back(relative, why);
    return;
  }
  const auto fail = [&](const std::string& why) {
    checkpoint_log().error("Unable to restore '{}': {}", destination->relative, why);
    outcome.failed.emplace_back(destination->relative, why);
  };
  std::string why;
  const std::optional<UsableCopy> copy = usable_copy(checkpoint_fd, relative, recorded, &why);
  if (!copy) return fail(why);
  const ProjectFile target = ProjectFile::below(project_root, destination->relative);
  if (why = kind_refusal(target); !why.empty()) {
    checkpoint_log().warning("Not restoring '{}': {}.", destination->relative, why);
    outcome.left_alone.emplace_back(destination->relative, why);
    return;
  }
  const Undo undo = undone_by_edits(edits, issue, project_root, destination->relative, id);
  if (undo.kind == Undo::kDone) return;
  const std::optional<Merged> undone =
      undo.kind == Undo::kMerged ? std::optional<Merged>(undo.merged) : std::nullopt;
  if (undone && undone->applies && undone->content && *undone->content != copy->bytes) {
    // The goal's edits taken out of a file someone else changed too: their change stays.
    try {
      keep_current(target, kept, *undone->content);
    } catch (const std::exception& e) {
      return fail("what it holds now could not be kept: " + reason_of(e));
    }
    try {
      if (!holds_version(target, version_of_bytes(*undone->content))) {
        files::AtomicWriteOptions options;
        options.mode = restored_mode(issue, target, recorded.mode.value_or(0644));
        note_mode_put_back(target, *options.mode, outcome);
        target.write_atomic(*undone->content, /*create_folders=*/true, options);
      } else {
        why = "changed since the goal wrote it";
        checkpoint_log().warning("Not restoring '{}': {}.", destination->relative, why);
        outcome.left_alone.emplace_back(destination->relative, why);
        return;
      }
    } catch (const std::exception& e) {
      return fail("the restore failed: " + reason_of(e));
    }
    checkpoint_log().info("Took the goal's edits out of '{}'.", destination->relative);
    outcome.reverted.push_back(destination->relative);
    if (undo.all) no_longer_goals.insert(destination->relative);
    return;
  }
  if (undone && (!undone->applies || !undone->content)) {
    why = "changed since the goal wrote it";
    checkpoint_log().warning("Not restoring '{}': {}.", destination->relative, why);
    outcome.left_alone.emplace_back(destination->relative, why);
    return;
  }
  if (why = undone ? "" : revert_refusal(issue, project_root, destination->relative);
      !why.empty()) {
    try {
      if (holds_version(target, version_of_bytes(copy->bytes))) return;
    } catch (const std::exception&) {
      // unreadable: left alone below
    }
    checkpoint_log().warning("Not restoring '{}': {}.", destination->relative, why);
    outcome.left_alone.emplace_back(destination->relative, why);
    return;
  }
  const mode_t copy_mode = recorded.mode.value_or(copy->status.st_mode & 07777);
  mode_t mode = copy_mode;
  try {
    mode = restored_mode(issue, target, copy_mode);
  } catch (const std::exception& e) {
    return fail("what it holds now could not be kept: " + reason_of(e));
  }
  // A file that holds the copy, with its mode, has nothing to undo (an earlier revert did it).
  try {
    const std::optional<struct stat> status = target.status();
    if (status && (status->st_mode & 07777) == mode &&
        holds_version(target, version_of_bytes(copy->bytes))) {
      return;
    }
  } catch (const std::exception&) {
    // unreadable: restored below
  }
  try {
    keep_current(target, kept, copy->bytes);
  } catch (const std::exception& e) {
    return fail("what it holds now could not be kept: " + reason_of(e));
  }
  try {
    files::AtomicWriteOptions options;
    options.mode = mode;
    options.times = std::array<struct timespec, 2>{copy->status.st_atim, copy->status.st_mtim};
    note_mode_put_back(target, mode, outcome);
    target.write_atomic(copy->bytes, /*create_folders=*/true, options);
  } catch (const std::exception& e) {
    return fail("the restore failed: " + reason_of(e));
  }
  checkpoint_log().info("Restored '{}' from checkpoint.", destination->relative);
  outcome.reverted.push_back(destination->relative);
  // What differs from the copy now is another's mode alone.
  if (undo.kind == Undo::kMerged && undo.all && mode != copy_mode)
    no_longer_goals.insert(destination->relative);
}

void _delete_new_manifest_files(const std::vector<json::Json>& entries,
                                const fs::path& project_root, const Issue& issue,
                                const GoalEditLog& edits, const std::string& id, KeptContents& kept,
                                RevertOutcome& outcome) {
  for (const json::Json& entry : entries) {
    auto is_new = entry.find("is_new");
    auto filepath = entry.find("filepath");
    if (is_new == entry.end() || !is_new->is_boolean() || !is_new->get<bool>()) continue;
    if (filepath == entry.end() || !filepath->is_string()) continue;
    const std::optional<ProjectFilePath> target =
        validate_project_filepath(project_root, filepath->get<std::string>());
    if (!target) {
      if (const std::string why = leads_out_refusal(project_root, filepath->get<std::string>());
          !why.empty())
        outcome.left_alone.emplace_back(filepath->get<std::string>(), why);
      continue;
    }
    if (const std::string why = link_refusal(project_root, filepath->get<std::string>(), *target);
        !why.empty()) {
      checkpoint_log().warning("Not deleting new file '{}': {}.", filepath->get<std::string>(),
                               why);
      outcome.left_alone.emplace_back(filepath->get<std::string>(), why);
      continue;
    }
    try {
      const ProjectFile file = ProjectFile::below(project_root, target->relative);
      if (const std::string why = kind_refusal(file); !why.empty()) {
        checkpoint_log().warning("Not deleting new file '{}': {}.", target->relative, why);
        outcome.left_alone.emplace_back(target->relative, why);
        continue;
      }
      const std::optional<struct stat> status = file.status();
      if (!status) continue;
      const Undo undo = undone_by_edits(edits, issue, project_root, target->relative, id);
      if (undo.kind == Undo::kDone) continue;
      const std::string why =
          undo.kind == Undo::kWhole ? revert_refusal(issue, project_root, target->relative)
          : undo.merged.applies && !undo.merged.content ? ""
                                                        : "changed since the goal wrote it";
      if (!why.empty()) {
        checkpoint_log().warning("Not deleting new file '{}': {}.", target->relative, why);
        outcome.left_alone.emplace_back(target->relative, why);
        continue;
      }
      try {
        keep_current(file, kept, std::nullopt);
      } catch (const std::exception& e) {
        const std::string why = "what it holds now could not be kept: " + reason_of(e);
        checkpoint_log().error("Unable to delete new file '{}': {}", target->relative, why);
        outcome.failed.emplace_back(target->relative, why);
        continue;
      }
      file.remove();
      checkpoint_log().info("Deleted new file '{}' during reversion.", target->relative);
      outcome.reverted.push_back(target->relative);
    } catch (const std::runtime_error& e) {  // OutsideProjectRootError: swapped for a link
      checkpoint_log().error("Unable to delete new file '{}': {}", target->relative, e.what());
      outcome.failed.emplace_back(target->relative, "the delete failed: " + reason_of(e));
    }
  }
}

RevertOutcome revert_to_checkpoint_at(const fs::path& project_root, Issue& issue) {
  RevertOutcome outcome;
  const std::string id = issue.checkpoint_id.get().value_or("");
  if (id.empty()) {
    checkpoint_log().warning(
        "Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.");
    return outcome;
  }
  const std::optional<fs::path> checkpoint_path = internal::checkpoint_directory(project_root, id);
  const std::string shown = internal::shown_checkpoint_path(id, "");
  const auto unused = [&](std::string why) {
    outcome.unused_checkpoint = std::move(why);
    outcome.stays = copied_paths(issue, id);
    return outcome;
  };
  // An id of another form was never one of vilmep's: nothing to say of it.
  if (!checkpoint_path && !internal::is_checkpoint_id(id)) return outcome;
  if (!checkpoint_path || !_validate_checkpoint_location(*checkpoint_path, project_root))
    return unused("the checkpoint " + shown +
                  " leads out of the project through a symbolic link, not followed");
  files::UniqueFd checkpoint_fd;
  try {
    checkpoint_fd = internal::open_checkpoint_folder(project_root, id);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) {
      checkpoint_log().info(
          "No checkpoint directory found for checkpoint_id '{}' at '{}'. No reversion performed.",
          id, checkpoint_path->string());
      return unused("the checkpoint " + shown + " was removed");
    }
    checkpoint_log().warning("Skipping unsafe checkpoint path '{}': {}", checkpoint_path->string(),
                             e.what());
    return unused(e.code().value() == ELOOP
                      ? "the checkpoint " + shown + " is a symbolic link, not followed"
                      : "the checkpoint " + shown + " cannot be opened: " + e.code().message());
  } catch (const OwnFileError& e) {
    checkpoint_log().warning("Skipping unsafe checkpoint path '{}': {}", checkpoint_path->string(),
                             e.what());
    return unused(e.what());
  }
  checkpoint_log().info("Reverting to checkpoint for checkpoint_id '{}' from '{}'", id,
                        checkpoint_path->string());
  const std::string manifest(CHECKPOINT_MANIFEST_FILE);
  const std::vector<json::Json> entries =
      _read_manifest_entries(checkpoint_fd.get(), manifest, *checkpoint_path / manifest);
  KeptContents kept(checkpoint_fd.get(), id);
  const auto written = issue.written_files.get();
  const GoalEditLog edits(project_root, goal_checkpoint_ids(issue));
  _delete_new_manifest_files(entries, project_root, issue, edits, id, kept, outcome);
  const std::string prefix = id + "/";
  std::set<std::string> no_longer_goals;
  for (const auto& [key, copy] : issue.checkpoint_copies.get()) {
    if (!key.starts_with(prefix)) continue;
    _restore_checkpoint_file(key.substr(prefix.size()), copy, checkpoint_fd.get(), project_root,
                             issue, edits, id, kept, outcome, no_longer_goals);
  }
  note_edits_reverted(project_root, id, outcome.reverted);
  // A file the goal's edits were all taken out of holds only others' changes: no longer the
  // goal's.
  const auto forget = [&no_longer_goals](auto& paths) {
    std::erase_if(paths, [&no_longer_goals](const auto& entry) {
      return no_longer_goals.contains(text::normpath(entry_path(entry)));
    });
  };
  issue.written_files.update(forget);
  issue.modified_files.update(forget);
  // The next edit of a reverted file follows what the revert left there.
  for (const std::string& path : outcome.reverted) {
    try {
      std::optional<std::string> now = project_file_digest(project_root, path);
      issue.edited_files.update([&](auto& files) { files[text::normpath(path)] = std::move(now); });
    } catch (const std::exception& e) {
      checkpoint_log().info("Cannot read '{}' after the revert: {}", path, e.what());
    }
  }
  outcome.kept_in = kept.shown_folder();
  if (!outcome.reverted.empty())
    outcome.still_staged = staged_goal_versions(project_root, outcome.reverted, written);
  issue.line_change_count.set(0);
  // What the reverted files that are still the goal's hold now is what the goal left there: not a
  // change since.
  std::vector<std::string> still_goals;
  for (const std::string& path : outcome.reverted)
    if (!no_longer_goals.contains(text::normpath(path))) still_goals.push_back(path);
  note_files_as_left(issue, project_root, still_goals);
  // What the goal read or wrote of the reverted files is gone: its model reads them again.
  issue.seen_files.update([&](auto& seen) {
    for (const std::string& path : outcome.reverted)
      seen.erase(path);
  });
  checkpoint_log().info("Successfully reverted codebase to checkpoint for checkpoint_id '{}'.", id);
  return outcome;
}

aio::Awaitable<RevertOutcome> revert_to_checkpoint() {
  // The goal record is shared with the worker so that it outlives a cancelled wait. (g++ 12
  // mishandles a capturing lambda built inside a co_await expression: it is built first.)
  auto work = [project_root = get_project_state().project_root,
               issue = get_workflow_state().issue] {
    return revert_to_checkpoint_at(project_root, *issue);
  };
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  RevertOutcome outcome = co_await aio::to_thread(work);
  // Every failed model call of every step reverts: a file left as it is, and why, is said once.
  RevertOutcome news = outcome;
  const auto untold = [&issue](std::vector<std::pair<std::string, std::string>>& entries) {
    std::erase_if(entries, [&issue](const auto& entry) {
      const std::string key = entry.first + "\n" + entry.second;
      return !issue->revert_told.update(
          [&](std::set<std::string>& told) { return told.insert(key).second; });
    });
  };
  untold(news.left_alone);
  untold(news.failed);
  if (!news.unused_checkpoint.empty() &&
      !issue->revert_told.update([&](std::set<std::string>& told) {
        return told.insert("checkpoint\n" + news.unused_checkpoint).second;
      })) {
    news.unused_checkpoint.clear();
    news.stays.clear();
  }
  if (const std::string lines = describe_revert(news); !lines.empty()) cout(lines, "yellow");
  co_return outcome;
}

}  // namespace vilmep
