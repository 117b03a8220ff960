// Checkpoint creation and the capture of one file before it changes.
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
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

std::string unique_checkpoint_id(const fs::path& folder) {
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string candidate = checkpoint_id_now();
    if (!fs::exists(folder / candidate)) return candidate;
    std::this_thread::sleep_for(kIdRetryDelay);
  }
  throw std::runtime_error("Could not generate a unique checkpoint id");
}

// Removes a directory tree; anything else at `path` is an error, as is a link.
void remove_tree(const fs::path& path) {
  const fs::file_status st = fs::symlink_status(path);
  if (fs::is_symlink(st)) {
    throw fs::filesystem_error("Cannot call rmtree on a symbolic link", path,
                               std::make_error_code(std::errc::operation_not_permitted));
  }
  if (!fs::is_directory(st))
    throw fs::filesystem_error("remove tree", path,
                               std::make_error_code(std::errc::not_a_directory));
  fs::remove_all(path);
}

// An empty checkpoint at `temporary`: files directory and empty manifest.
void prepare_temporary(const fs::path& temporary) {
  try {
    if (fs::exists(fs::symlink_status(temporary))) remove_tree(temporary);
    fs::create_directories(temporary.parent_path());
    if (!fs::create_directory(temporary))
      throw fs::filesystem_error("create directory", temporary,
                                 std::make_error_code(std::errc::file_exists));
    if (!fs::create_directory(temporary / CHECKPOINT_FILES_DIR))
      throw fs::filesystem_error("create directory", temporary / CHECKPOINT_FILES_DIR,
                                 std::make_error_code(std::errc::file_exists));
    files::append_file(temporary / CHECKPOINT_MANIFEST_FILE, "");
  } catch (const std::exception& e) {
    checkpoint_log().error("Failed to create temporary checkpoint directory {}: {}",
                           temporary.string(), e.what());
    throw;
  }
}

void fill_checkpoint(const fs::path& project_root, const fs::path& checkpoint_dir,
                     const std::vector<std::string>& paths) {
  const fs::path files_dir = checkpoint_dir / CHECKPOINT_FILES_DIR;
  const fs::path manifest = checkpoint_dir / CHECKPOINT_MANIFEST_FILE;
  std::set<std::string> handled;
  for (const std::string& path : paths) {
    std::optional<ProjectFilePath> vetted = validate_project_filepath(project_root, path);
    if (!vetted || !handled.insert(vetted->relative).second) continue;
    if (!files::is_regular_file(vetted->resolved)) {
      _append_manifest_entry(manifest, vetted->relative, /*is_new=*/true);
      continue;
    }
    if (_copy_file_to_checkpoint(project_root, files_dir, vetted->relative))
      _append_manifest_entry(manifest, vetted->relative, /*is_new=*/false);
  }
}

void rename_into_place(const fs::path& temporary, const fs::path& final_dir) {
  try {
    fs::rename(temporary, final_dir);
  } catch (const std::exception& e) {
    checkpoint_log().error("Failed to rename temporary checkpoint '{}' to '{}': {}",
                           temporary.string(), final_dir.string(), e.what());
    try {
      if (fs::exists(fs::symlink_status(temporary))) remove_tree(temporary);
    } catch (const std::exception& cleanup) {
      checkpoint_log().error("Failed to clean up temporary checkpoint directory '{}': {}",
                             temporary.string(), cleanup.what());
    }
    throw;
  }
}

// The destination of a copy: inside the files directory, links followed.
fs::path copy_destination(const fs::path& checkpoint_files_dir, const std::string& relative) {
  fs::path files_dir, destination;
  try {
    files_dir = internal::resolve_path(checkpoint_files_dir);
    destination = internal::resolve_path(checkpoint_files_dir / relative);
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.what());
  }
  if (!files::is_within(destination, files_dir) || destination == files_dir)
    throw std::invalid_argument(internal::not_within_reason(destination, files_dir));
  return destination;
}

}  // namespace

namespace {

// Copies the vetted project file into the files folder, refusing what is not a regular file or is
// over kMaxCheckpointFileBytes before anything is copied. Throws CheckpointError naming why.
void copy_into_checkpoint(const fs::path& project_root, const fs::path& checkpoint_files_dir,
                          const ProjectFilePath& vetted) {
  const auto refuse = [&](std::string_view why) {
    return CheckpointError(
        fmt::format("could not save a checkpoint copy of '{}': {}", vetted.relative, why));
  };
  if (!_validate_checkpoint_directory(checkpoint_files_dir, project_root))
    throw refuse("the checkpoint folder is not usable");
  try {
    const files::UniqueFd in = ProjectFile::below(project_root, vetted.relative).open_regular();
    files::regular_file_size(in.get(), vetted.relative, kMaxCheckpointFileBytes);
    const fs::path destination = copy_destination(checkpoint_files_dir, vetted.relative);
    fs::create_directories(destination.parent_path());
    files::UniqueFd out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) throw std::system_error(errno, std::generic_category(), destination.string());
    files::copy_with_metadata(in.get(), std::move(out), vetted.relative, destination,
                              kMaxCheckpointFileBytes);
  } catch (const files::FileTooLargeError&) {
    throw refuse(fmt::format("it is larger than {} MiB", kMaxCheckpointFileBytes >> 20));
  } catch (const CheckpointError&) {
    throw;
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
}

}  // namespace

bool _copy_file_to_checkpoint(const fs::path& project_root, const fs::path& checkpoint_files_dir,
                              const fs::path& relative_filepath) {
  std::optional<ProjectFilePath> vetted =
      validate_project_filepath(project_root, relative_filepath);
  if (!vetted) return false;
  std::error_code ec;
  if (!fs::is_regular_file(vetted->resolved, ec)) return false;
  try {
    copy_into_checkpoint(project_root, checkpoint_files_dir, *vetted);
    return true;
  } catch (const CheckpointError& e) {
    checkpoint_log().error("Error copying file '{}' to checkpoint: {}", vetted->relative, e.what());
  }
  return false;
}

std::string create_new_checkpoint(const std::vector<std::string>& files_to_save) {
  const std::vector<std::string> paths = _unique_filepaths(files_to_save);
  const fs::path project_root = internal::checkpoint_project_root();
  const fs::path folder = internal::checkpoints_root(project_root);
  make_own_folder(project_root, folder.lexically_relative(project_root).generic_string());

  const std::string id = unique_checkpoint_id(folder);
  const fs::path temporary = folder / (id + ".tmp");
  const fs::path final_dir = folder / id;
  const std::shared_ptr<Issue> record = get_workflow_state().issue;
  prepare_temporary(temporary);
  std::shared_ptr<ProjectLock> owner;
  try {
    owner = own_checkpoint(project_root, temporary, record->goal);
  } catch (const std::exception& e) {
    checkpoint_log().error("Failed to own temporary checkpoint {}: {}", temporary.string(),
                           e.what());
    remove_tree(temporary);
    throw;
  }
  fill_checkpoint(project_root, temporary, paths);
  rename_into_place(temporary, final_dir);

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
  const std::string id = get_workflow_state().issue->checkpoint_id.get().value_or("");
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

  std::optional<fs::path> checkpoint_dir = internal::checkpoint_directory(project_root, id);
  if (!checkpoint_dir) throw refuse("the current checkpoint's folder is not usable");
  const fs::path files_dir = *checkpoint_dir / CHECKPOINT_FILES_DIR;
  const fs::path manifest = *checkpoint_dir / CHECKPOINT_MANIFEST_FILE;
  try {
    make_own_folder(project_root, files_dir.lexically_relative(project_root).generic_string());
    if (_manifest_contains_filepath(_read_manifest_entries(manifest), vetted->relative)) {
      checkpoint_log().info("Checkpoint entry for '{}' already exists. Skipping.",
                            vetted->relative);
      return;
    }
    if (existed) {
      copy_into_checkpoint(project_root, files_dir, *vetted);
      checkpoint_log().info("Created checkpoint copy for '{}'.", vetted->relative);
    }
    _append_manifest_entry(manifest, vetted->relative, /*is_new=*/!existed);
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

}  // namespace vilmep
