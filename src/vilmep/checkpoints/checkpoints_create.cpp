// Checkpoint creation and the capture of one file before it changes. Everything below the
// checkpoints folder is made, copied, renamed and removed from open folder descriptors reached
// through no link, so that a `.vilmep` or `checkpoints` swapped for a link never leads out.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/digest.hpp"
#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/renames.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

using internal::checkpoint_log;

namespace {

constexpr int kIdAttempts = 5;
constexpr std::chrono::milliseconds kIdRetryDelay{10};

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The local time as YYYY-MM-DD_HH.MM.SS.hh (hundredths cut, not rounded).
std::string checkpoint_id_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H.%M.%S", &local);
  return fmt::format("{}.{:02d}", buf, micros / 10000);
}

// An id that names no entry of the open checkpoints folder yet.
std::string unique_checkpoint_id(int folder_fd) {
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string candidate = checkpoint_id_now();
    struct stat st {};
    if (::fstatat(folder_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return candidate;
    std::this_thread::sleep_for(kIdRetryDelay);
  }
  throw std::runtime_error("Could not generate a unique checkpoint id");
}

// An empty checkpoint `name` in the open checkpoints folder (what stood there removed first): its
// files folder and an empty manifest. Answers the checkpoint's open folder.
files::UniqueFd prepare_temporary(int folder_fd, const std::string& name, const fs::path& shown) {
  try {
    files::remove_tree_at(folder_fd, name);
    if (::mkdirat(folder_fd, name.c_str(), 0777) != 0) fail(errno, shown.string());
    files::UniqueFd checkpoint = files::open_beneath(folder_fd, name, O_RDONLY | O_DIRECTORY);
    if (::mkdirat(checkpoint.get(), std::string(CHECKPOINT_FILES_DIR).c_str(), 0777) != 0)
      fail(errno, (shown / CHECKPOINT_FILES_DIR).string());
    files::open_beneath(checkpoint.get(), CHECKPOINT_MANIFEST_FILE, O_WRONLY | O_CREAT | O_EXCL,
                        0666);
    return checkpoint;
  } catch (const std::exception& e) {
    checkpoint_log().error("Failed to create temporary checkpoint directory {}: {}", shown.string(),
                           e.what());
    throw;
  }
}

// Removes the half-built checkpoint `name` after a failure; a failure of that is logged.
void discard_temporary(int folder_fd, const std::string& name, const fs::path& shown) {
  try {
    files::remove_tree_at(folder_fd, name);
  } catch (const std::exception& cleanup) {
    checkpoint_log().error("Failed to clean up temporary checkpoint directory '{}': {}",
                           shown.string(), cleanup.what());
  }
}

// The SHA-256 and size of what the open file `fd` holds, read from its start.
CheckpointCopy digest_of(int fd, const std::string& shown) {
  if (::lseek(fd, 0, SEEK_SET) != 0) fail(errno, shown);
  crypto::Sha256 digest;
  CheckpointCopy copy;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, shown);
    if (n == 0) break;
    digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    copy.size += static_cast<std::uint64_t>(n);
  }
  copy.sha256 = digest.finish();
  return copy;
}

void record_copy(const Issue& issue, const std::string& id, const std::string& relative,
                 CheckpointCopy copy) {
  issue.checkpoint_copies.update(
      [&](auto& copies) { copies.insert_or_assign(id + "/" + relative, std::move(copy)); });
}

// The open folder where the copy `relative` goes below `files_fd` (made), and its name there,
// with whatever stood at that name removed.
files::UniqueFd copy_folder(int files_fd, const std::string& relative, std::string* name) {
  const std::size_t slash = relative.rfind('/');
  *name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  files::UniqueFd folder = files::make_folders_beneath(
      files_fd, slash == std::string::npos ? std::string_view()
                                           : std::string_view(relative).substr(0, slash));
  files::remove_tree_at(folder.get(), *name);
  return folder;
}

// Copies the vetted project file into the files folder of checkpoint `id`, refusing what is not
// a regular file or is over kMaxCheckpointFileBytes before anything is copied. Throws
// CheckpointError naming why.
void copy_into_checkpoint(const Issue& issue, const std::string& id, const fs::path& project_root,
                          int files_fd, const ProjectFilePath& vetted) {
  try {
    const files::UniqueFd in = ProjectFile::below(project_root, vetted.relative).open_regular();
    files::regular_file_size(in.get(), vetted.relative, kMaxCheckpointFileBytes);
    _write_checkpoint_copy(issue, id, files_fd, vetted.relative, in.get());
  } catch (const files::FileTooLargeError&) {
    throw CheckpointError(
        fmt::format("could not save a checkpoint copy of '{}': it is larger than {} MiB",
                    vetted.relative, kMaxCheckpointFileBytes >> 20));
  } catch (const std::exception& e) {
    throw CheckpointError(
        fmt::format("could not save a checkpoint copy of '{}': {}", vetted.relative, e.what()));
  }
}

void fill_checkpoint(const Issue& issue, const std::string& id, const fs::path& project_root,
                     int checkpoint_fd, const std::vector<std::string>& paths) {
  const files::UniqueFd files_fd =
      files::open_beneath(checkpoint_fd, CHECKPOINT_FILES_DIR, O_RDONLY | O_DIRECTORY);
  const std::string manifest(CHECKPOINT_MANIFEST_FILE);
  std::set<std::string> handled;
  for (const std::string& path : paths) {
    std::optional<ProjectFilePath> vetted = validate_project_filepath(project_root, path);
    if (!vetted || !handled.insert(vetted->relative).second) continue;
    const std::optional<struct stat> status =
        ProjectFile::below(project_root, vetted->relative).status();
    if (!status || !S_ISREG(status->st_mode)) {
      _append_manifest_entry(checkpoint_fd, manifest, vetted->relative, /*is_new=*/true);
      continue;
    }
    try {
      copy_into_checkpoint(issue, id, project_root, files_fd.get(), *vetted);
    } catch (const CheckpointError& e) {
      checkpoint_log().error("Error copying file '{}' to checkpoint: {}", vetted->relative,
                             e.what());
      continue;
    }
    _append_manifest_entry(checkpoint_fd, manifest, vetted->relative, /*is_new=*/false);
  }
}

// Renames the half-built checkpoint `temporary` to `id` in the open checkpoints folder, never
// over an entry of that name; on failure the half-built one is removed.
void rename_into_place(int folder_fd, const std::string& temporary, const std::string& id,
                       const fs::path& shown_temporary, const fs::path& shown_final) {
  if (files::rename_noreplace(folder_fd, temporary.c_str(), folder_fd, id.c_str()) == 0) return;
  const std::system_error error(errno, std::generic_category(), shown_temporary.string());
  checkpoint_log().error("Failed to rename temporary checkpoint '{}' to '{}': {}",
                         shown_temporary.string(), shown_final.string(), error.what());
  discard_temporary(folder_fd, temporary, shown_temporary);
  throw error;
}

}  // namespace

void _write_checkpoint_copy(const Issue& issue, const std::string& id, int files_fd,
                            const std::string& relative, int in) {
  std::string name;
  const files::UniqueFd folder = copy_folder(files_fd, relative, &name);
  files::UniqueFd out(::openat(folder.get(), name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail(errno, relative);
  const files::UniqueFd written(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!written) fail(errno, relative);
  struct stat source {};
  if (::fstat(in, &source) != 0) fail(errno, relative);
  files::copy_with_metadata(in, std::move(out), relative, relative, kMaxCheckpointFileBytes);
  CheckpointCopy copy = digest_of(written.get(), relative);
  copy.mode = source.st_mode & 07777;
  record_copy(issue, id, relative, std::move(copy));
}

void _write_checkpoint_copy(const Issue& issue, const std::string& id, int files_fd,
                            const std::string& relative, std::string_view bytes,
                            std::optional<std::uint32_t> mode) {
  std::string name;
  const files::UniqueFd folder = copy_folder(files_fd, relative, &name);
  files::write_atomic_at(folder.get(), name, bytes, {.new_file_mode = 0600});
  record_copy(
      issue, id, relative,
      CheckpointCopy{crypto::sha256(bytes), static_cast<std::uint64_t>(bytes.size()), mode});
}

std::string create_new_checkpoint(const std::vector<std::string>& files_to_save) {
  const std::vector<std::string> paths = _unique_filepaths(files_to_save);
  const fs::path project_root = internal::checkpoint_project_root();
  const fs::path folder = internal::checkpoints_root(project_root);
  const files::UniqueFd folder_fd =
      internal::open_checkpoints_folder(project_root, /*create=*/true);

  const std::string id = unique_checkpoint_id(folder_fd.get());
  const std::string temporary_name = id + ".tmp";
  const fs::path temporary = folder / temporary_name;
  const fs::path final_dir = folder / id;
  const std::shared_ptr<Issue> record = get_workflow_state().issue;
  const files::UniqueFd checkpoint_fd =
      prepare_temporary(folder_fd.get(), temporary_name, temporary);
  std::shared_ptr<ProjectLock> owner;
  try {
    owner = own_checkpoint(project_root, temporary, record->goal);
  } catch (const std::exception& e) {
    checkpoint_log().error("Failed to own temporary checkpoint {}: {}", temporary.string(),
                           e.what());
    discard_temporary(folder_fd.get(), temporary_name, temporary);
    throw;
  }
  try {
    // The goal's first checkpoint names the goal, by which expired copies are told.
    const auto locks = record->checkpoint_locks.get();
    const std::string goal = locks.empty() ? id : locks.begin()->first;
    files::write_atomic_at(checkpoint_fd.get(), std::string(CHECKPOINT_GOAL_FILE), goal,
                           {.new_file_mode = 0600});
    fill_checkpoint(*record, id, project_root, checkpoint_fd.get(), paths);
  } catch (const std::exception& e) {
    checkpoint_log().error("Failed to fill temporary checkpoint {}: {}", temporary.string(),
                           e.what());
    discard_temporary(folder_fd.get(), temporary_name, temporary);
    throw;
  }
  rename_into_place(folder_fd.get(), temporary_name, id, temporary, final_dir);

  Issue& issue = *record;
  issue.checkpoint_locks.update([&](auto& locks) { locks[id] = owner; });
  issue.checkpoint_id.set(id);
  issue.line_change_count.set(0);
  checkpoint_log().info("Created new checkpoint '{}' at '{}' (copied {} files).", id,
                        final_dir.string(), paths.size());
  return id;
}

void add_file_to_checkpoint(std::string_view relative_filepath) {
  remember_original_file(relative_filepath);
  const fs::path project_root = internal::checkpoint_project_root();
  const std::shared_ptr<Issue> record = get_workflow_state().issue;
  const std::string id = record->checkpoint_id.get().value_or("");
  if (id.empty()) {
    checkpoint_log().warning(
        "Cannot create checkpoint for {}: 'checkpoint_id' not found in app.issue.",
        relative_filepath);
    return;
  }
  const auto refuse = [&](std::string_view why) {
    return CheckpointError(
        fmt::format("could not save a checkpoint copy of '{}': {}", relative_filepath, why));
  };
  std::optional<ProjectFilePath> vetted =
      validate_project_filepath(project_root, fs::path(relative_filepath));
  if (!vetted) throw refuse("the path is not a file inside the project");
  // Only a regular file is copied; anything else there is recorded as new (the revert deletes
  // only regular files, so it is left alone).
  const std::optional<struct stat> status =
      ProjectFile::below(project_root, vetted->relative).status();
  const bool existed = status && S_ISREG(status->st_mode);

  if (!internal::checkpoint_directory(project_root, id))
    throw refuse("the current checkpoint's folder is not usable");
  const std::string manifest(CHECKPOINT_MANIFEST_FILE);
  try {
    const files::UniqueFd checkpoint_fd =
        internal::open_checkpoint_folder(project_root, id, /*create=*/true);
    const files::UniqueFd files_fd =
        files::make_folders_beneath(checkpoint_fd.get(), CHECKPOINT_FILES_DIR);
    const std::vector<json::Json> entries = _read_manifest_entries(
        checkpoint_fd.get(), manifest, internal::checkpoints_root(project_root) / id / manifest);
    if (_manifest_contains_filepath(entries, vetted->relative)) {
      checkpoint_log().info("Checkpoint entry for '{}' already exists. Skipping.",
                            vetted->relative);
      return;
    }
    if (existed) {
      copy_into_checkpoint(*record, id, project_root, files_fd.get(), *vetted);
      checkpoint_log().info("Created checkpoint copy for '{}'.", vetted->relative);
    }
    _append_manifest_entry(checkpoint_fd.get(), manifest, vetted->relative, /*is_new=*/!existed);
  } catch (const CheckpointError& e) {
    checkpoint_log().error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}",
                           vetted->relative, id, e.what());
    throw;
  } catch (const std::exception& e) {
    checkpoint_log().error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}",
                           vetted->relative, id, e.what());
    throw refuse(e.what());
  }
}

namespace {

// When the regular file `file` holds a change the goal never saw, keeps a copy of it in `kept`
// and answers it (the copy's path "" when none could be kept); else none.
std::optional<UnseenChange> keep_unseen_change(const Issue& issue, const ProjectFile& file,
                                               KeptContents& kept) {
  try {
    if (!holds_unseen_change(issue, file)) return std::nullopt;
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot tell whether the goal saw '{}': {}", file.relative(),
                             e.what());
    return std::nullopt;
  }
  UnseenChange unseen{file.relative(), ""};
  try {
    kept.keep(file.relative(), file.read(kMaxCheckpointFileBytes));
    unseen.kept = kept.shown_folder() + "/" + file.relative();
  } catch (const std::exception& e) {
    checkpoint_log().error("Cannot keep what '{}' held before a command replaced it: {}",
                           file.relative(), e.what());
  }
  return unseen;
}

}  // namespace

std::vector<UnseenChange> keep_before_report(const std::vector<PendingWrite>& pending) {
  const std::shared_ptr<Issue> record = get_workflow_state().issue;
  const std::string id = record->checkpoint_id.get().value_or("");
  if (id.empty() || pending.empty()) return {};
  const fs::path project_root = internal::checkpoint_project_root();
  if (!internal::checkpoint_directory(project_root, id)) return {};
  const std::string manifest(CHECKPOINT_MANIFEST_FILE);
  files::UniqueFd checkpoint_fd;
  files::UniqueFd files_fd;
  std::vector<json::Json> entries;
  try {
    checkpoint_fd = internal::open_checkpoint_folder(project_root, id, /*create=*/true);
    files_fd = files::make_folders_beneath(checkpoint_fd.get(), CHECKPOINT_FILES_DIR);
    entries = _read_manifest_entries(checkpoint_fd.get(), manifest,
                                     internal::checkpoints_root(project_root) / id / manifest);
  } catch (const std::exception& e) {
    checkpoint_log().error("Cannot keep what a command's writes replace in checkpoint '{}': {}", id,
                           e.what());
    return {};
  }
  std::set<std::string> recorded;
  for (const json::Json& entry : entries) {
    const auto path = entry.find("filepath");
    if (path != entry.end() && path->is_string()) recorded.insert(path->get<std::string>());
  }
  std::vector<UnseenChange> unseen;
  KeptContents kept(checkpoint_fd.get(), id);
  for (const PendingWrite& write : pending) {
    const std::optional<ProjectFilePath> vetted =
        validate_project_filepath(project_root, fs::path(write.path));
    if (!vetted) continue;
    const ProjectFile file = ProjectFile::below(project_root, vetted->relative);
    const std::optional<struct stat> status = file.status();
    const bool existed = write.existed && status && S_ISREG(status->st_mode);
    if (existed) {
      if (std::optional<UnseenChange> change = keep_unseen_change(*record, file, kept))
        unseen.push_back(std::move(*change));
    }
    if (!recorded.insert(vetted->relative).second) continue;
    try {
      if (existed) copy_into_checkpoint(*record, id, project_root, files_fd.get(), *vetted);
      _append_manifest_entry(checkpoint_fd.get(), manifest, vetted->relative, !existed);
    } catch (const std::exception& e) {
      // The write itself keeps what it replaces (write_report.hpp); the revert cannot undo it.
      checkpoint_log().error("Error keeping '{}' in checkpoint '{}': {}", vetted->relative, id,
                             e.what());
    }
  }
  keep_report_befores(*record, pending, unseen);
  return unseen;
}

}  // namespace vilmep
