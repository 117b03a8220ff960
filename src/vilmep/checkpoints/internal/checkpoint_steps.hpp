// The steps of the checkpoint operations (checkpoints.hpp): path vetting, the manifest, file
// copies and restores. Included only by the checkpoint sources and their tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep {

// Whether `checkpoint_path`, resolved, lies at or below the resolved root (else a warning).
bool _validate_checkpoint_location(const std::filesystem::path& checkpoint_path,
                                   const std::filesystem::path& project_root);

// As _validate_checkpoint_location, and the path is an existing directory (silently false if not).
bool _validate_checkpoint_directory(const std::filesystem::path& checkpoint_files_dir,
                                    const std::filesystem::path& project_root);

// The resolved `source_path` when it lies at or below the resolved files directory, else none
// after the warning "Skipping unsafe checkpoint source '<path>': <reason>".
std::optional<std::filesystem::path> _validate_checkpoint_source(
    const std::filesystem::path& checkpoint_files_dir, const std::filesystem::path& source_path);

// The elements without exact repeats, first occurrence first.
std::vector<std::string> _unique_filepaths(const std::vector<std::string>& filepaths);

// The largest manifest read: 64 MiB.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;

// The JSON objects of the manifest in file order; empty when the file is missing, not a regular
// file, larger than kMaxManifestBytes or unreadable (logged). Lines that are blank or not objects
// are skipped, invalid ones logged. Throws std::runtime_error for text that is not UTF-8.
std::vector<json::Json> _read_manifest_entries(const std::filesystem::path& manifest_path);
// The same for the entry `name` of the open folder `folder_fd` (reached through no link);
// `shown` names it in messages.
std::vector<json::Json> _read_manifest_entries(int folder_fd, const std::string& name,
                                               const std::filesystem::path& shown);

// Appends {"filepath": ..., "is_new": ...} and a line feed, creating the file. Throws
// std::system_error.
void _append_manifest_entry(const std::filesystem::path& manifest_path,
                            std::string_view relative_filepath, bool is_new);
// The same for the entry `name` of the open folder `folder_fd`, following no link.
void _append_manifest_entry(int folder_fd, const std::string& name,
                            std::string_view relative_filepath, bool is_new);

// Where a revert keeps what the files it replaces or deletes held: "replaced-<n>" in the
// checkpoint's folder (the first number free), made at the first use, the files below it by their
// project paths.
class KeptContents {
 public:
  KeptContents(int checkpoint_fd, std::string id)
      : checkpoint_fd_(checkpoint_fd), id_(std::move(id)) {}
  // Saves `bytes` as what `relative` held. Throws std::system_error.
  void keep(const std::string& relative, std::string_view bytes);
  // ".vilmep/checkpoints/<id>/replaced-<n>", or "" when nothing was kept (a keep that failed
  // keeps nothing).
  std::string shown_folder() const;

 private:
  int checkpoint_fd_;
  std::string id_;
  std::string folder_name_;  // "" until the first keep
  bool kept_any_ = false;
};

// The copy of the project file `relative` in the files folder `files_fd` of checkpoint `id`,
// written from `in` (a regular file of at most kMaxCheckpointFileBytes, read from where it
// stands; its mode and times kept) and recorded in `issue` with its digest, size and mode. Whatever
// stood at the copy's place is removed first, so that a link planted there never receives it.
// Throws std::system_error, files::NotRegularFileError, files::FileTooLargeError.
void _write_checkpoint_copy(const Issue& issue, const std::string& id, int files_fd,
                            const std::string& relative, int in);
// The same from `bytes` (the copy gets mode 0600 and times now), recording `mode` as the file's.
void _write_checkpoint_copy(const Issue& issue, const std::string& id, int files_fd,
                            const std::string& relative, std::string_view bytes,
                            std::optional<std::uint32_t> mode);

// Whether an entry's "filepath" is exactly `relative_filepath`.
bool _manifest_contains_filepath(const std::vector<json::Json>& entries,
                                 std::string_view relative_filepath);

// Starts a checkpoint of the modified files once the line count reached the threshold.
void _create_automatic_checkpoint_if_due(Issue& issue);

// Restores the recorded copy `relative` of the checkpoint `id` open at `checkpoint_fd` into the
// project when `issue` allows it (see revert_to_checkpoint), or, where the goal's `edits` in that
// checkpoint are known and someone else changed the file too, takes them out of it (adding it to
// `no_longer_goals` when those were all the goal's edits of it); records what it did in
// `outcome`, and keeps what the file held before in `kept` (see KeptContents).
void _restore_checkpoint_file(const std::string& relative, const CheckpointCopy& copy,
                              int checkpoint_fd, const std::filesystem::path& project_root,
                              const Issue& issue, const GoalEditLog& edits, const std::string& id,
                              KeptContents& kept, RevertOutcome& outcome,
                              std::set<std::string>& no_longer_goals);

// Deletes the regular files that manifest entries with "is_new" exactly true name, when `issue`
// allows it (or taking the goal's `edits` in checkpoint `id` out of the file leaves nothing),
// keeping what they held in `kept`; records what it did in `outcome`.
void _delete_new_manifest_files(const std::vector<json::Json>& entries,
                                const std::filesystem::path& project_root, const Issue& issue,
                                const GoalEditLog& edits, const std::string& id, KeptContents& kept,
                                RevertOutcome& outcome);

}  // namespace vilmep
