#include "vilmep/ai/tools/remove_file.hpp"

#include <exception>
#include <system_error>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/path.hpp"

#include "vilmep/ai/tools/tool_arguments.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/project_writes.hpp"

namespace vilmep::ai::tools {

namespace {

namespace fs = std::filesystem;

bool deletion_is_authorized(const RequestContext& context, const std::string& relative) {
  const auto& gate = context.goal_delete_authorization;
  return !gate || gate->contains(relative);
}

std::string remove_checked(const std::string& filepath, const RequestContext& context) {
  const fs::path root = get_project_state().project_root;
  const bool is_link = requested_project_path_is_symlink(root, filepath);
  const std::optional<ProjectFilePath> validated = validate_project_filepath(root, filepath);
  if (!validated || is_link) {
    return "Error deleting file '" + filepath +
           (is_link ? "': symlinks cannot be deleted."
                    : "': path is outside the project root or unsafe.");
  }
  const ProjectFile file = ProjectFile::below(root, validated->relative, filepath);
  refuse_protected_write(file, /*deleting=*/true);
  if (!deletion_is_authorized(context, validated->relative)) {
    return std::string(kUnauthorizedDeleteMessage);
  }
  const FileVersion before = current_version(file);
  if (would_lose_update(file, before)) {
    return "Error deleting file '" + filepath +
           "': the file changed since you last read it (someone else saved it meanwhile); read "
           "it again with view_file before you delete it. Nothing was deleted.";
  }
  add_file_to_checkpoint(validated->relative);
  if (!files::is_regular_file(validated->resolved)) {
    return "Error: File not found at '" + filepath + "'";
  }
  std::optional<std::string> bytes;
  try {
    bytes = file.read(kMaxCheckpointFileBytes);
  } catch (const std::exception& e) {
    logging::get_logger().warning("[TOOL] remove_file : cannot keep what '{}' held: {}", filepath,
                                  e.what());
  }
  before_project_writes({validated->relative});
  file.remove();
  if (bytes) record_goal_edit(file, *bytes, std::nullopt);
  note_file_written(file, before, std::nullopt);
  record_file_removal(validated->relative);
  const std::string result = "Successfully deleted file: " + filepath;
  logging::get_logger().info("[TOOL] remove_file : {}", result);
  return result;
}

}  // namespace

std::string remove_file(const json::Json& arguments, const RequestContext& context) {
  check_tool_arguments(arguments, "remove_file", {"filepath"});
  const std::string filepath = text_argument(arguments, "filepath");
  logging::get_logger().info("[TOOL] remove_file('{}')", filepath);
  try {
    return remove_checked(filepath, context);
  } catch (const std::exception& e) {
    const std::string result = "Error deleting file '" + filepath + "': " + e.what();
    logging::get_logger().error("[TOOL] remove_file : {}", result);
    return result;
  }
}

Tool remove_file_tool() {
  return Tool{"remove_file",
              SyncToolFunction([](const json::Json& arguments, const RequestContext& context) {
                return remove_file(arguments, context);
              })};
}

std::optional<std::set<std::string>> goal_deletion_authorization(
    const std::optional<std::vector<std::string>>& filepaths) {
  if (!filepaths) return std::nullopt;
  return normalize_authorized_paths(*filepaths, get_project_state().project_root);
}

std::set<std::string> normalize_authorized_paths(const std::vector<std::string>& filepaths,
                                                 const fs::path& project_root) {
  std::set<std::string> paths;
  for (const std::string& filepath : filepaths) {
    if (std::optional<ProjectFilePath> validated =
            validate_project_filepath(project_root, filepath)) {
      paths.insert(std::move(validated->relative));
    }
  }
  return paths;
}

bool requested_project_path_is_symlink(const fs::path& project_root, std::string_view filepath) {
  try {
    if (fs::path(filepath).is_absolute()) return false;
    const fs::path root = files::real_path(fs::absolute(project_root));
    const fs::path candidate(text::normpath((root / fs::path(filepath)).string()));
    if (!files::is_within(candidate, root)) return false;
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(candidate, ec));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vilmep::ai::tools
