// Path helpers shared by the checkpoint sources (checkpoints*.cpp): resolution, the checkpoint id
// form, and the location of the current checkpoint. Not for use outside the checkpoint module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Why R/.vilmep/checkpoints may not be listed or cleaned (a link on the way, or it resolves
// outside the root), or empty when it may.
std::string checkpoints_folder_refusal(const std::filesystem::path& project_root);

// Whether the project file at `relative` holds exactly the bytes of the checkpoint copy `copy`
// (false when either cannot be read).
bool project_file_holds_copy(const std::filesystem::path& project_root, const std::string& relative,
                             const std::filesystem::path& copy);

}  // namespace vilmep::internal
