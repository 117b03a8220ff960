#include "vilmep/ai/tools/save_file.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep::ai::tools {

namespace {

void write_contents(const json::Json& arguments) {
  const std::string& path = file_edit::text_argument(arguments, "filepath");
  const ProjectFile file = ProjectFile::locate(path);
  refuse_protected_write(file);
  add_file_to_checkpoint(path);
  const std::optional<struct stat> status = file.status();
  const std::string previous =
      status && S_ISREG(status->st_mode) ? file_edit::read_project_text(file) : std::string();
  const std::string& contents = file_edit::text_argument(arguments, "contents");
  file_edit::write_project_text(file, contents);
  record_file_change(path, previous, contents);
}

}  // namespace

std::string save_file(const json::Json& arguments) {
  file_edit::check_arguments(arguments, "save_file", {"filepath", "contents"});
  const std::string filepath = file_edit::plain_text(arguments, "filepath");
  logging::Logger& log = logging::get_logger();
  log.info("[TOOL] save_file('{}')", filepath);
  std::string text;
  try {
    write_contents(arguments);
    text = fmt::format("Successfully wrote to file: {}", filepath);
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
