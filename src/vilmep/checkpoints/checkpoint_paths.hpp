// Path helpers shared by the checkpoint sources (checkpoints*.cpp): resolution, the checkpoint id
// form, and the location of the current checkpoint. Not for use outside the checkpoint module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"

namespace vilmep::internal {

// The root logger, where every checkpoint message goes.
logging::Logger& checkpoint_log();

// `path` made absolute (against the current directory) and resolved by files::real_path: links
// followed, dangling ones too; missing components stay as written. Throws std::system_error (a
// link loop) and std::invalid_argument for an embedded NUL.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The reason given when `path` does not lie within `base`.
std::string not_within_reason(const std::filesystem::path& path, const std::filesystem::path& base);

// The resolved `path` when it lies at or below the resolved `base`; otherwise none after the
// warning "Skipping unsafe checkpoint <kind> '<path>': <reason>".
std::optional<std::filesystem::path> resolved_within(const std::filesystem::path& path,
                                                     const std::filesystem::path& base,
                                                     std::string_view kind);

// The session's project root, or the current directory when it is empty.
std::filesystem::path checkpoint_project_root();

// R/.vilmep/checkpoints.
std::filesystem::path checkpoints_root(const std::filesystem::path& project_root);

// Whether `id` has the generated form YYYY-MM-DD_HH.MM.SS.hh.
bool is_checkpoint_id(std::string_view id);

// The directory of checkpoint `id`: refused (a warning, then none) unless the id has the
// generated form and the directory resolves inside the checkpoints folder within the root.
std::optional<std::filesystem::path> checkpoint_directory(const std::filesystem::path& project_root,
                                                          std::string_view id);

// R/.vilmep/checkpoints opened through no link (made first with `create`), `.vilmep` checked as
// open_own_folder does. Every creation, copy, rename and removal in the checkpoints starts from
// such a descriptor. Throws OwnFileError, std::system_error (ENOENT without `create`).
files::UniqueFd open_checkpoints_folder(const std::filesystem::path& project_root, bool create);

// The folder `name` (a checkpoint id, or "<id>.tmp" while it is built) of the checkpoints folder,
// opened through no link (made first with `create`). Throws as open_checkpoints_folder does;
// ELOOP for a link.
files::UniqueFd open_checkpoint_folder(const std::filesystem::path& project_root,
                                       std::string_view name, bool create = false);

// ".vilmep/checkpoints/<id>/<below>", as the user reads it in a message.
std::string shown_checkpoint_path(std::string_view id, std::string_view below);

// Why R/.vilmep/checkpoints may not be listed or cleaned (a link on the way, or it resolves
// outside the root), or empty when it may.
std::string checkpoints_folder_refusal(const std::filesystem::path& project_root);

// Whether the project file at `relative` holds exactly the bytes of its copy in checkpoint `id`
// (false when either cannot be read, or the copy is not a regular file reached through no link).
bool project_file_holds_copy(const std::filesystem::path& project_root, const std::string& relative,
                             const std::string& id);

}  // namespace vilmep::internal
