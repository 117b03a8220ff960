#include "vilmep/ai/tools/save_file.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/checkpoints.hpp"
#include "vilmep/utils.hpp"

namespace vilmep::ai::tools {

namespace {

void write_contents(const json::Json& arguments) {
  const std::string& path = file_edit::text_argument(arguments, "filepath");
  add_file_to_checkpoint(path);
  const std::filesystem::path absolute = resolve_abs_path(path);
  const std::string previous =
      files::is_regular_file(absolute) ? file_edit::read_project_text(absolute) : std::string();
  const std::string& contents = file_edit::text_argument(arguments, "contents");
  std::filesystem::create_directories(absolute.parent_path());
  file_edit::write_project_text(absolute, contents);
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
