#include "vilmep/ai/tools/save_file.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep::ai::tools {

namespace {

// Writes the file; the answer when the write was refused (none: written).
std::optional<std::string> write_contents(const json::Json& arguments,
                                          const std::string& filepath) {
  const std::string& path = file_edit::text_argument(arguments, "filepath");
  const ProjectFile file = ProjectFile::locate(path);
  refuse_protected_write(file);
  // An existing file is read within the edit limit, before its checkpoint copy is taken.
  const std::optional<files::UniqueFd> fd = file_edit::open_for_edit(file);
  if (fd && files::regular_file_size(fd->get(), file.given()) > file_edit::kMaxEditFileBytes)
    return file_edit::too_large_answer(filepath, /*result=*/false);
  add_file_to_checkpoint(path);
  const std::string previous = fd ? file_edit::read_project_text(*fd, file) : std::string();
  const std::string& contents = file_edit::text_argument(arguments, "contents");
  file_edit::write_project_text(file, contents);
  record_file_change(path, previous, contents);
  return std::nullopt;
}

}  // namespace

std::string save_file(const json::Json& arguments) {
  file_edit::check_arguments(arguments, "save_file", {"filepath", "contents"});
  const std::string filepath = file_edit::plain_text(arguments, "filepath");
  logging::Logger& log = logging::get_logger();
  log.info("[TOOL] save_file('{}')", filepath);
  std::string text;
  try {
    std::optional<std::string> refused = write_contents(arguments, filepath);
    text = refused ? std::move(*refused) : fmt::format("Successfully wrote to file: {}", filepath);
  } catch (const files::FileTooLargeError&) {
    text = file_edit::too_large_answer(filepath, /*result=*/false);  // grew since the look
  } catch (const std::exception& error) {
    aio::rethrow_if_cancelled();
    text = fmt::format("Error writing to file '{}': {}", filepath, error.what());
  }
  log.info("[TOOL] save_file : {}", text);
  return text;
}

Tool save_file_tool() {
  return Tool{"save_file", SyncToolFunction([](const json::Json& arguments, const RequestContext&) {
                return save_file(arguments);
              })};
}

}  // namespace vilmep::ai::tools
