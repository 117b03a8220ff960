// The steps of the checkpoint operations (checkpoints.hpp): path vetting, the manifest, file
// copies and restores. Included only by the checkpoint sources and their tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/checkpoints/checkpoints.hpp"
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

// The JSON objects of the manifest in file order; empty when the file is missing or unreadable
// (logged). Lines that are blank or not objects are skipped, invalid ones logged. Throws
// std::runtime_error for text that is not UTF-8.
std::vector<json::Json> _read_manifest_entries(const std::filesystem::path& manifest_path);

// Appends {"filepath": ..., "is_new": ...} and a line feed, creating the file. Throws
// std::system_error.
void _append_manifest_entry(const std::filesystem::path& manifest_path,
                            std::string_view relative_filepath, bool is_new);

// Whether an entry's "filepath" is exactly `relative_filepath`.
bool _manifest_contains_filepath(const std::vector<json::Json>& entries,
                                 std::string_view relative_filepath);

// Copies one project file to checkpoint_files_dir/<relative path> with its mode and times: only a
// regular file of at most kMaxCheckpointFileBytes, opened without blocking, and no more than it
// held when the copy began. False (logged where the reason is not plain absence) when it cannot.
bool _copy_file_to_checkpoint(const std::filesystem::path& project_root,
                              const std::filesystem::path& checkpoint_files_dir,
                              const std::filesystem::path& relative_filepath);

// Starts a checkpoint of the modified files once the line count reached the threshold.
void _create_automatic_checkpoint_if_due(Issue& issue);

// Restores one entry of a checkpoint's files directory into the project (directories skipped),
// when `issue` allows it (see revert_to_checkpoint); records what it did in `outcome`.
void _restore_checkpoint_file(const std::filesystem::path& item,
                              const std::filesystem::path& checkpoint_files_dir,
                              const std::filesystem::path& project_root, const Issue& issue,
                              RevertOutcome& outcome);

// Deletes the regular files that manifest entries with "is_new" exactly true name, when `issue`
// allows it; records what it did in `outcome`.
void _delete_new_manifest_files(const std::vector<json::Json>& entries,
                                const std::filesystem::path& project_root, const Issue& issue,
                                RevertOutcome& outcome);

}  // namespace vilmep
